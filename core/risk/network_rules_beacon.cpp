#include "core/risk/network_rules_beacon.h"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>

#include "core/risk/finding_builder.h"
#include "shared/base/saturating.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;
using nolt_shared::saturating_sub;

namespace {

constexpr float kBeaconingConfidence = 0.8f;

// One kept flow, with what gathering and ordering by destination compares.
struct DestinationKey {
  std::uint64_t address_high;
  std::uint64_t address_low;
  bool address_v6;
  std::uint16_t port;
  std::int64_t first_seen;
  std::uint32_t position;
  const FlowSummary* flow;

  bool same_destination(const DestinationKey& other) const {
    return address_high == other.address_high && address_low == other.address_low &&
           address_v6 == other.address_v6 && port == other.port;
  }
  friend bool operator<(const DestinationKey& a, const DestinationKey& b) {
    return std::tie(a.address_v6, a.address_high, a.address_low, a.port, a.first_seen, a.position) <
           std::tie(b.address_v6, b.address_high, b.address_low, b.port, b.first_seen, b.position);
  }
};

}  // namespace

std::vector<SecurityFinding> BeaconingRule::evaluate_table(const FlowTable& table) const {
  std::vector<SecurityFinding> findings;
  const CapabilityMask need = capability_mask(capabilities());
  std::vector<DestinationKey> keys;
  SummaryRefs group;
  for (const SummaryGroup& application : table.groups()) {
    keys.clear();
    for (const FlowSummary& flow : application.flows) {
      // No group for flows without an application, even under the unknown key.
      if (!flow.has_application || !flow.carries(need) || !flow.outbound || !flow.public_address) continue;
      keys.push_back(DestinationKey{flow.address_high, flow.address_low, flow.address_v6, flow.port,
                                    flow.first_seen_unix_ms, flow.position, &flow});
    }
    if (keys.size() < parameters_.minimum_flows) continue;
    // One sort gathers each destination and orders its flows by time, equal
    // times in list order.
    std::sort(keys.begin(), keys.end());
    // Findings of one application come out by address text, then port; only
    // the destinations that beacon need their text.
    std::vector<std::pair<std::pair<std::string, std::uint16_t>, SecurityFinding>> found;
    for (std::size_t begin = 0, end = 0; begin < keys.size(); begin = end) {
      end = begin + 1;
      while (end < keys.size() && keys[end].same_destination(keys[begin])) ++end;
      if (end - begin < parameters_.minimum_flows) continue;
      group.clear();
      for (std::size_t i = begin; i < end; ++i) group.push_back(keys[i].flow);
      const auto range = interval_range(group);
      if (!range) continue;
      std::string address = keys[begin].flow->flow->destination.ip_address.to_string();
      SecurityFinding finding = group_finding(application.key, address, keys[begin].port, group, *range);
      found.emplace_back(std::pair(std::move(address), keys[begin].port), std::move(finding));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, finding] : found) findings.push_back(std::move(finding));
  }
  return findings;
}

std::optional<std::pair<std::int64_t, std::int64_t>> BeaconingRule::interval_range(const SummaryRefs& flows) const {
  // Without two flows there is no interval to judge.
  if (flows.size() < parameters_.minimum_flows || flows.size() < 2) return std::nullopt;
  // Restored flows may carry any signed time, so differences saturate.
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 1; i < flows.size(); ++i) {
    const std::int64_t interval = saturating_sub(flows[i]->first_seen_unix_ms, flows[i - 1]->first_seen_unix_ms);
    smallest = std::min(smallest, interval);
    largest = std::max(largest, interval);
  }
  if (smallest < 1 || largest > parameters_.maximum_gap_ms ||
      saturating_sub(largest, smallest) > parameters_.maximum_spread_ms) {
    return std::nullopt;
  }
  return std::pair(smallest, largest);
}

SecurityFinding BeaconingRule::group_finding(std::string_view application_id, const std::string& address_text,
                                             std::uint16_t port, const SummaryRefs& flows,
                                             std::pair<std::int64_t, std::int64_t> range) const {
  const auto [smallest, largest] = range;
  const std::string port_text = std::to_string(port);
  std::vector evidence = {
      make_evidence("network.destination", address_text + ":" + port_text, EvidenceQuality::exact, "flow"),
      make_evidence("network.interval_range_ms", std::to_string(smallest) + "-" + std::to_string(largest),
                    EvidenceQuality::correlated, "risk_engine")};
  SecurityFinding finding = make_finding(id(), Severity::high, application_id, kBeaconingConfidence,
                                         recency_of(flows), std::move(evidence));
  finding.id.append("|").append(address_text).append("|").append(port_text);
  return finding;
}

}  // namespace nolt_risk
