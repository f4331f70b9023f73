// Builds flows and file-flow correlations from arbitrary bytes (any times,
// counters, addresses, flags, NaN confidences), runs them through two network
// risk engines and traps when the two disagree or the result breaks its
// invariants. Undefined behaviour (such as a wrapped time difference) is
// caught by the sanitizers.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/risk/finding_builder.h"
#include "core/risk/risk_engine.h"

namespace {

namespace domain = nolt_schema::domain;

// Upper bounds on the lists one input can build. Identifiers come from 41 values, so a list of
// more than 41 flows must repeat some of them.
constexpr std::size_t kMaxFlows = 96;
constexpr std::size_t kMaxCorrelations = 24;

// Varies the last byte alone, which gives 41 possible identifiers. Flows and correlations draw
// from the same set, so a correlation can name one flow, a repeated one or none.
nolt_shared::Uuid small_id(FuzzedDataProvider& data) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = data.ConsumeIntegralInRange<std::uint8_t>(0, 40);  // few ids, so repeats and matches
  return nolt_shared::Uuid(bytes);
}

// Mixes the two extremes, times within about 2 hours 13 minutes after zero, and arbitrary values.
// Callers draw each time on its own, so last seen can lie before first seen, and a plain maximum
// minus minimum would overflow.
std::int64_t time_value(FuzzedDataProvider& data) {
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::numeric_limits<std::int64_t>::min();
    case 1: return std::numeric_limits<std::int64_t>::max();
    case 2: return data.ConsumeIntegralInRange<std::int64_t>(0, 8'000'000);
    default: return data.ConsumeIntegral<std::int64_t>();
  }
}

nolt_shared::IpAddress address(FuzzedDataProvider& data) {
  if (data.ConsumeBool()) {
    std::array<std::uint8_t, 4> octets{};
    for (auto& o : octets) o = data.ConsumeIntegral<std::uint8_t>();
    // The braced list is built before the assignment, so octets[3] still holds the drawn byte: 203
    // % 4 gives 8.8.8.3. With just four such addresses, flows come to share a destination, which
    // random octets rarely do.
    if (data.ConsumeBool()) octets = {8, 8, 8, static_cast<std::uint8_t>(octets[3] % 4)};
    return nolt_shared::IpAddress::v4(octets);
  }
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = data.ConsumeIntegral<std::uint8_t>();
  return nolt_shared::IpAddress::v6(bytes);
}

domain::CollectorCapabilities flags(FuzzedDataProvider& data) {
  domain::CollectorCapabilities out;
  const auto bits = data.ConsumeIntegral<std::uint32_t>();
  // Bit 0 clear sets every capability; otherwise capability k follows bit k + 1. With bits = 5,
  // capability 0 reads bit 1 and is off, while capability 1 reads bit 2 and is on. The shift needs
  // kCapabilityCount to stay below 32.
  for (std::size_t k = 0; k < domain::kCapabilityCount; ++k) {
    // Mostly everything set, so the rules run.
    out.set(static_cast<domain::Capability>(k), (bits & 1u) == 0 || ((bits >> (k + 1)) & 1u) != 0);
  }
  return out;
}

// The draws share one provider, so adding or reordering one changes what a stored input means.
// Once the bytes run out the provider yields the low end of each range, so a flow is still built,
// without an application and with both times at the minimum.
domain::NetworkFlow flow(FuzzedDataProvider& data) {
  static const char* const kApps[] = {"a", "b", "unknown-application", "c|d"};
  static const char* const kHosts[] = {"x.ngrok.io", "pastebin.com", "evilngrok.io", "", "A.B"};
  static const char* const kPaths[] = {"/tmp/x", "/Users/u/Downloads/y", "C:\\Windows\\Temp\\z", "/usr/bin/q"};
  domain::NetworkFlow f;
  f.id = small_id(data);
  f.first_seen_unix_ms = time_value(data);
  f.last_seen_unix_ms = time_value(data);
  if (data.ConsumeBool()) {
    domain::ApplicationIdentity app;
    app.stable_id = kApps[data.ConsumeIntegralInRange<std::size_t>(0, 3)];
    app.signing_status = static_cast<domain::SigningStatus>(data.ConsumeIntegralInRange<int>(0, 3));
    if (data.ConsumeBool()) app.executable_path = kPaths[data.ConsumeIntegralInRange<std::size_t>(0, 3)];
    if (data.ConsumeBool()) app.bundle_id = data.ConsumeRandomLengthString(12);
    if (data.ConsumeBool()) app.team_identifier = data.ConsumeRandomLengthString(12);
    f.application = std::move(app);
  }
  f.destination.ip_address = address(data);
  f.destination.port = data.ConsumeIntegral<std::uint16_t>();
  if (data.ConsumeBool()) f.destination.hostname = kHosts[data.ConsumeIntegralInRange<std::size_t>(0, 4)];
  if (data.ConsumeBool()) f.destination.country_code = data.ConsumeRandomLengthString(3);
  if (data.ConsumeBool()) f.destination.autonomous_system_number = data.ConsumeIntegral<std::uint64_t>();
  f.direction = data.ConsumeBool() ? domain::FlowDirection::outbound : domain::FlowDirection::inbound;
  // The arbitrary branch reaches counts whose sum wraps in 64 bits. The other stays within
  // 30,000,000, which lets flows fall on both sides of the file rule's minimum of 1,000,000 bytes.
  f.bytes_sent = data.ConsumeBool() ? data.ConsumeIntegral<std::uint64_t>()
                                    : data.ConsumeIntegralInRange<std::uint64_t>(0, 30'000'000);
  f.platform = static_cast<domain::Platform>(data.ConsumeIntegralInRange<int>(0, 3));
  f.capabilities = flags(data);
  f.application_quality = static_cast<domain::EvidenceQuality>(data.ConsumeIntegralInRange<int>(0, 3));
  f.hostname_quality = static_cast<domain::EvidenceQuality>(data.ConsumeIntegralInRange<int>(0, 3));
  if (data.ConsumeBool()) f.bytes_sent_changed_unix_ms = time_value(data);
  if (data.ConsumeBool()) f.bytes_sent_increased_after_unix_ms = time_value(data);
  return f;
}

domain::FileFlowCorrelation correlation(FuzzedDataProvider& data) {
  domain::FileFlowCorrelation c;
  c.flow_id = small_id(data);
  // Kinds and paths get separate lengths, for example 2 kinds and 9 paths, so code that pairs them
  // by index has to cope with either list being the shorter.
  const std::size_t kinds = data.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < kinds; ++i) {
    c.file_event_kinds.push_back(static_cast<domain::FileEventKind>(data.ConsumeIntegralInRange<int>(0, 6)));
  }
  const std::size_t paths = data.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < paths; ++i) c.paths.push_back(data.ConsumeRandomLengthString(24));
  c.quality = static_cast<domain::EvidenceQuality>(data.ConsumeIntegralInRange<int>(0, 3));
  // Besides NaN this spans the finite float range, so negative values and values far above 1 reach
  // the engine too.
  c.confidence = data.ConsumeBool() ? std::numeric_limits<float>::quiet_NaN() : data.ConsumeFloatingPoint<float>();
  if (data.ConsumeBool()) c.earliest_read_unix_ms = time_value(data);
  return c;
}

// Requires severity to fall or stay level and, within one severity, the newest detection first.
// Checking neighbours is enough because the order is transitive. High at 5 ms then high at 9 ms
// fails; high at 5 ms then medium at 9 ms passes. Full ties are accepted.
bool ordered(const std::vector<domain::SecurityFinding>& findings) {
  for (std::size_t i = 1; i < findings.size(); ++i) {
    const auto& a = findings[i - 1];
    const auto& b = findings[i];
    if (a.severity < b.severity) return false;
    if (a.severity == b.severity && a.detected_at_unix_ms < b.detected_at_unix_ms) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Both engines are built on the first call and reused for later inputs, so state left over from
  // an earlier evaluation would be carried along.
  static const nolt_risk::RiskEngine first;
  static const nolt_risk::RiskEngine second;
  FuzzedDataProvider data(bytes, size);
  // Drawn apart from the flags of the flows, so the two can contradict each other.
  const domain::CollectorCapabilities given = flags(data);
  std::vector<domain::NetworkFlow> flows(data.ConsumeIntegralInRange<std::size_t>(0, kMaxFlows));
  for (auto& f : flows) f = flow(data);
  std::vector<domain::FileFlowCorrelation> correlations(data.ConsumeIntegralInRange<std::size_t>(0, kMaxCorrelations));
  for (auto& c : correlations) c = correlation(data);

  const auto a = first.evaluate_with_context(flows, correlations, given);
  const auto b = second.evaluate_with_context(flows, correlations, given);
  // Sizes have to match before the loop, which indexes b.findings by the count of a. Unlike
  // assert, std::abort still works in builds that define NDEBUG.
  if (a.skipped_rules != b.skipped_rules || a.findings.size() != b.findings.size()) std::abort();
  for (std::size_t i = 0; i < a.findings.size(); ++i) {
    // NaN confidences never reach a finding, so equality is exact.
    if (!(a.findings[i] == b.findings[i])) std::abort();
    if (a.findings[i].related_flow_ids.size() > nolt_risk::kMaxRelatedFlowIds) std::abort();
  }
  if (!ordered(a.findings)) std::abort();
  return 0;
}
