/*
 * Turns one application's time-ordered outbound flows into at most one finding about destinations
 * it reached for the first time. A parameter set decides which attribute is compared and how it is
 * worded; the rule itself is the same for both sets. The pass made by start() hands each group to
 * group_step(), which keeps the usable flows, numbers their attributes, marks those that first
 * appear after enough history, and then walks the flows again to collect the evidence. One set of
 * seen attributes serves all groups of a pass and is emptied for each.
 */
#include "core/risk/network_rules_first_seen.h"

#include <utility>

#include "core/risk/finding_builder.h"
#include "core/risk/rule_factories.h"
#include "shared/base/saturating.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

// Leaves the prior-flow and baseline-age limits at their defaults of 20 flows and 3'600'000 ms.
FirstSeenParameters country_first_seen_parameters() {
  FirstSeenParameters p;
  p.id = "NET-COUNTRY-001";
  p.evidence_key = "network.new_destination_countries";
  p.describe = [](const NetworkFlow& flow) { return flow.destination.country_code; };
  // Interned texts are equal exactly when their indexes are.
  p.attribute = [](const FlowSummary& flow, const FlowTable&) -> std::optional<std::uint64_t> {
    // Without this check kNoText would pass for a country, and flows lacking one would count
    // towards the history.
    if (flow.country_code == kNoText) return std::nullopt;
    return flow.country_code;
  };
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
  // Decimal texts are equal exactly when their numbers are.
  p.attribute = [](const FlowSummary& flow, const FlowTable& table) -> std::optional<std::uint64_t> {
    // The number in the destination record has a meaning only when this flag is set.
    if (!flow.has_autonomous_system) return std::nullopt;
    return table.destination(flow).autonomous_system_number;
  };
  p.confidence = 0.4f;
  return p;
}

// The step keeps the rule and the table by pointer and reference, so both must outlive the
// returned pass.
std::unique_ptr<RulePass> FirstSeenDestinationRule::start(const FlowTable& table) const {
  return per_group(
      [this, &table, seen = AttributeSet()](std::size_t g, std::vector<SecurityFinding>& findings) mutable {
        auto finding = group_step(table.groups()[g].key, table.outbound_public_by_first_seen(g), table, seen);
        if (finding) findings.push_back(std::move(*finding));
      });
}

// Returns nothing when no flow qualifies or no attribute is new after the baseline.
std::optional<SecurityFinding> FirstSeenDestinationRule::group_step(std::string_view application_id,
                                                                    const SummaryRefs& time_order,
                                                                    const FlowTable& table, AttributeSet& seen) const {
  const CapabilityMask need = capability_mask(capabilities());
  // (attribute, flow) in time order; flows without an application never count.
  std::vector<std::pair<std::uint64_t, const FlowSummary*>> pairs;
  for (const FlowSummary* flow : time_order) {
    if (!flow->has_application || !flow->carries(need)) continue;
    if (const auto attribute = parameters_.attribute(*flow, table)) pairs.emplace_back(*attribute, flow);
  }
  if (pairs.empty()) return std::nullopt;

  // The input is in time order, so the first kept flow is the oldest and starts the baseline.
  const std::int64_t baseline_start = pairs.front().second->first_seen_unix_ms;
  seen.reset();
  // Indexed by the attributes' dense identifiers in `seen`, which replace
  // the attributes in `pairs`.
  std::vector<bool> fresh;
  std::vector<std::string> fresh_texts;
  std::optional<std::size_t> first_new_index;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto& [attribute, flow] = pairs[i];
    const auto [dense, unseen] = seen.insert(attribute);
    attribute = dense;
    if (!unseen) continue;
    // Identifiers are handed out as 0, 1, 2, so one entry per unseen attribute, pushed before
    // either early exit, keeps fresh[dense] in range.
    fresh.push_back(false);
    // Here i is the number of kept flows that came before: 19 is too few, 20 is enough. An
    // attribute skipped here or by the age check stays in `seen`, so meeting it again later never
    // makes it new.
    if (i < parameters_.minimum_prior_flows) continue;
    // Restored flows may carry any signed time, so the age saturates.
    if (nolt_shared::saturating_sub(flow->first_seen_unix_ms, baseline_start) < parameters_.minimum_baseline_age_ms) {
      continue;
    }
    fresh[dense] = true;
    fresh_texts.push_back(parameters_.describe(table.flow(*flow)).value_or(std::string()));
    if (!first_new_index) first_new_index = i;
  }
  if (!first_new_index) return std::nullopt;

  SummaryRefs related;
  std::vector<std::string> destinations;
  // A second walk is needed to include the later flows to a new destination as well as the first.
  for (const auto& [dense, flow] : pairs) {
    if (!fresh[dense]) continue;
    related.push_back(flow);
    destinations.push_back(destination_text(table.flow(*flow).destination));
  }
  std::vector evidence = {
      make_evidence(parameters_.evidence_key,
                    join_distinct(std::vector<std::string_view>(fresh_texts.begin(), fresh_texts.end())),
                    EvidenceQuality::inferred, "destination_enrichment"),
      make_evidence("network.destinations",
                    join_distinct(std::vector<std::string_view>(destinations.begin(), destinations.end())),
                    EvidenceQuality::exact, "flow"),
      make_evidence("baseline.prior_enriched_flow_count", std::to_string(*first_new_index), EvidenceQuality::exact,
                    "risk_engine")};
  return make_finding(parameters_.id, Severity::low, application_id, parameters_.confidence, recency_of(related),
                      std::move(evidence));
}

}  // namespace nolt_risk

namespace nolt_risk::rules {
MadeRule make_country_first_seen_rule(Catalog) {
  return std::make_unique<FirstSeenDestinationRule>(country_first_seen_parameters());
}
MadeRule make_asn_first_seen_rule(Catalog) {
  return std::make_unique<FirstSeenDestinationRule>(asn_first_seen_parameters());
}
}  // namespace nolt_risk::rules
