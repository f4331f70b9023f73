#include "core/risk/network_rules_first_seen.h"

#include <set>
#include <unordered_set>
#include <utility>

#include "core/risk/finding_builder.h"
#include "shared/base/saturating.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

FirstSeenParameters country_first_seen_parameters() {
  FirstSeenParameters p;
  p.id = "NET-COUNTRY-001";
  p.evidence_key = "network.new_destination_countries";
  p.describe = [](const NetworkFlow& flow) { return flow.destination.country_code; };
  p.confidence = 0.5f;
  return p;
}

FirstSeenParameters asn_first_seen_parameters() {
  FirstSeenParameters p;
  p.id = "NET-ASN-001";
  p.evidence_key = "network.new_destination_asns";
  p.describe = [](const NetworkFlow& flow) -> std::optional<std::string> {
    if (!flow.destination.autonomous_system_number) return std::nullopt;
    return "AS" + std::to_string(*flow.destination.autonomous_system_number);
  };
  p.confidence = 0.4f;
  return p;
}

std::vector<SecurityFinding> FirstSeenDestinationRule::evaluate_table(const FlowTable& table) const {
  std::vector<SecurityFinding> findings;
  for (std::size_t g = 0; g < table.groups().size(); ++g) {
    auto finding = group_step(table.groups()[g].key, table.outbound_public_by_first_seen(g), table);
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

std::optional<SecurityFinding> FirstSeenDestinationRule::group_step(std::string_view application_id,
                                                                    const FlowRefs& time_order,
                                                                    const FlowTable& table) const {
  const CapabilityMask need = capability_mask(capabilities());
  // (attribute text, flow) in time order; flows without an application never count.
  std::vector<std::pair<std::string, const NetworkFlow*>> pairs;
  for (const NetworkFlow* flow : time_order) {
    if (!flow->application || !table.carries(*flow, need)) continue;
    std::optional<std::string> text = parameters_.describe(*flow);
    if (text) pairs.emplace_back(std::move(*text), flow);
  }
  if (pairs.empty()) return std::nullopt;

  const std::int64_t baseline_start = pairs.front().second->first_seen_unix_ms;
  std::unordered_set<std::string_view, nolt_shared::SeededHash, nolt_shared::TextEqual> seen;
  std::set<std::string_view> fresh;
  std::optional<std::size_t> first_new_index;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [text, flow] = pairs[i];
    // Restored flows may carry any signed time, so the age saturates.
    const bool established =
        i >= parameters_.minimum_prior_flows &&
        nolt_shared::saturating_sub(flow->first_seen_unix_ms, baseline_start) >= parameters_.minimum_baseline_age_ms;
    if (established && !seen.contains(text)) {
      fresh.insert(text);
      if (!first_new_index) first_new_index = i;
    }
    seen.insert(text);
  }
  if (fresh.empty()) return std::nullopt;

  FlowRefs related;
  std::vector<std::string> destinations;
  for (const auto& [text, flow] : pairs) {
    if (!fresh.contains(text)) continue;
    related.push_back(flow);
    destinations.push_back(destination_text(flow->destination));
  }
  std::vector<std::string_view> fresh_texts(fresh.begin(), fresh.end());
  std::vector evidence = {
      make_evidence(parameters_.evidence_key, join_distinct(std::move(fresh_texts)), EvidenceQuality::inferred,
                    "destination_enrichment"),
      make_evidence("network.destinations",
                    join_distinct(std::vector<std::string_view>(destinations.begin(), destinations.end())),
                    EvidenceQuality::exact, "flow"),
      make_evidence("baseline.prior_enriched_flow_count", std::to_string(*first_new_index), EvidenceQuality::exact,
                    "risk_engine")};
  return make_finding(parameters_.id, Severity::low, application_id, parameters_.confidence, related,
                      std::move(evidence));
}

}  // namespace nolt_risk
