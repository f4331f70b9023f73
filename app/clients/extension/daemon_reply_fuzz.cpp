// The daemon's file-read replies and enforcement reports: the first byte
// picks which, the rest is the message as it would arrive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/clients/extension/real_network_flow_provider.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (auto batch = nolt_app::checkFileBatch(bytes, 64)) {
      if (batch->observations.size() > 64 || batch->dropped < 0) std::abort();
    }
  } else {
    auto report = nolt_wire::decode_bounded<nolt::macos::v1::EnforcementReport>(bytes, nolt_wire::kMaxMessageBytes);
    if (report) {
      const auto r = nolt_app::blockedFlowReportOf(*report);
      if (r.programs.contains("") || r.actions.size() != static_cast<std::size_t>(report->actions_size())) std::abort();
    }
  }
  return 0;
}
