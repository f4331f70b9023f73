// Feeds outside bytes to the bridge's readers: the core's error string, a
// snapshot answer decoded and projected (whole, and split with the flows
// earlier answers left), and a captured flow event converted
// both ways, and the core's answer to an address lookup. The first byte picks
// the reader.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/bridge/app_error.h"
#include "app/bridge/core_client_api.h"
#include "app/bridge/flow_conversion.h"
#include "app/bridge/flow_projection_cache.h"
#include "app/bridge/snapshot_projection.h"
#include "schema/wire_codec.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

void splitErrorString(std::string_view input) {
  const auto failure = nolt_app::splitCoreErrorString(input);
  if (failure.code == "core.unstructured") {
    if (failure.detail != input && input.rfind("core.unstructured: ", 0) != 0) __builtin_trap();
    return;
  }
  // A split string is its code, ": " and its detail.
  if (failure.code.empty() || failure.code.find(' ') != std::string::npos) __builtin_trap();
  if (failure.code + ": " + failure.detail != input) __builtin_trap();
}

void project(std::string_view input) {
  auto response = nolt_wire::decode_bounded<nolt::v1::SnapshotResponse>(input, kMaxInput);
  // The flows held from earlier inputs change nothing: split, the same
  // bytes give what they give whole.
  static nolt_app::FlowProjectionCache held;
  nolt::v1::SnapshotResponse rest;
  auto split = held.decode(input, kMaxInput, rest);
  if (!response) {
    if (split && !input.empty()) __builtin_trap();
    return;
  }
  if (!split) __builtin_trap();
  auto projection = nolt_app::CoreSnapshotProjection::fromResponse(*response);
  auto heldProjection = held.project(rest);
  if (heldProjection.ok() != projection.ok()) __builtin_trap();
  if (!projection) {
    if (projection.error().kind() != nolt_app::NoltCoreClientError::Kind::invalidSnapshot) __builtin_trap();
    if (!(heldProjection.error() == projection.error())) __builtin_trap();
    return;
  }
  if (!(*heldProjection == *projection)) __builtin_trap();
  if (projection->flows.size() != static_cast<std::size_t>(response->flows_size())) __builtin_trap();
}

void convert(std::string_view input) {
  auto event = nolt_wire::decode_bounded<nolt::macos::v1::CapturedFlowEvent>(input, kMaxInput);
  if (!event) return;
  auto flow = nolt_app::networkFlowFromCapturedEvent(*event, nolt_app::ApplicationIdentity{});
  if (!flow) return;
  const auto envelope = nolt_app::observationEnvelope(*flow, nolt_shared::Uuid{}, 0);
  if (!envelope.has_network()) __builtin_trap();
}

void locate(std::string_view input) {
  auto location = nolt_wire::decode_bounded<nolt::v1::IpLocation>(input, kMaxInput);
  if (!location) return;
  const auto record = nolt_app::ipGeolocationFromLocation("192.0.2.1", *location);
  if (record.autonomousSystemNumber.has_value() != location->has_autonomous_system_number()) __builtin_trap();
  (void)record.placeSummary();
  (void)record.networkSummary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: splitErrorString(input); break;
    case 1: project(input); break;
    case 2: convert(input); break;
    case 3: locate(input); break;
  }
  return 0;
}
