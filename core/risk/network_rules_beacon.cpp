#include "core/risk/network_rules_beacon.h"

#include <algorithm>
#include <limits>
#include <string>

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

// The flows of one application to one address and port.
struct DestinationGroup {
  std::string address_text;
  std::uint16_t port = 0;
  FlowRefs flows;  // in list order
};

// Returns the destination groups of one application's kept flows, in
// ascending order of address text, then port.
std::vector<DestinationGroup> group_by_destination(FlowRefs flows) {
  // Equal destinations sit together after a stable sort by address and port;
  // each run keeps list order.
  std::stable_sort(flows.begin(), flows.end(), [](const NetworkFlow* a, const NetworkFlow* b) {
    if (a->destination.ip_address != b->destination.ip_address) {
      return a->destination.ip_address < b->destination.ip_address;
    }
    return a->destination.port < b->destination.port;
  });
  std::vector<DestinationGroup> groups;
  for (const NetworkFlow* flow : flows) {
    if (groups.empty() || groups.back().flows.front()->destination.ip_address != flow->destination.ip_address ||
        groups.back().port != flow->destination.port) {
      groups.push_back(DestinationGroup{flow->destination.ip_address.to_string(), flow->destination.port, {}});
    }
    groups.back().flows.push_back(flow);
  }
  std::sort(groups.begin(), groups.end(), [](const DestinationGroup& a, const DestinationGroup& b) {
    if (a.address_text != b.address_text) return a.address_text < b.address_text;
    return a.port < b.port;
  });
  return groups;
}

}  // namespace

std::vector<SecurityFinding> BeaconingRule::evaluate_table(const FlowTable& table) const {
  std::vector<SecurityFinding> findings;
  const CapabilityMask need = capability_mask(capabilities());
  for (const FlowGroup& application : table.groups()) {
    FlowRefs kept;
    for (const NetworkFlow* flow : application.flows) {
      // No group for flows without an application, even under the unknown key.
      if (!flow->application || !table.carries(*flow, need)) continue;
      if (flow->direction != FlowDirection::outbound || !table.is_public(*flow)) continue;
      kept.push_back(flow);
    }
    if (kept.size() < parameters_.minimum_flows) continue;
    for (DestinationGroup& group : group_by_destination(std::move(kept))) {
      auto finding = group_step(application.key, group.address_text, group.port, std::move(group.flows));
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

std::optional<SecurityFinding> BeaconingRule::group_step(std::string_view application_id,
                                                         const std::string& address_text, std::uint16_t port,
                                                         FlowRefs flows) const {
  // Without two flows there is no interval to judge.
  if (flows.size() < parameters_.minimum_flows || flows.size() < 2) return std::nullopt;
  std::stable_sort(flows.begin(), flows.end(), [](const NetworkFlow* a, const NetworkFlow* b) {
    return a->first_seen_unix_ms < b->first_seen_unix_ms;
  });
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

  const std::string port_text = std::to_string(port);
  std::vector evidence = {
      make_evidence("network.destination", address_text + ":" + port_text, EvidenceQuality::exact, "flow"),
      make_evidence("network.interval_range_ms", std::to_string(smallest) + "-" + std::to_string(largest),
                    EvidenceQuality::correlated, "risk_engine")};
  SecurityFinding finding =
      make_finding(id(), Severity::high, application_id, kBeaconingConfidence, flows, std::move(evidence));
  finding.id.append("|").append(address_text).append("|").append(port_text);
  return finding;
}

}  // namespace nolt_risk
