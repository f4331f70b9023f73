#pragma once

// NET-COUNTRY-001 and NET-ASN-001: an application with an established
// history in the flow list starts to reach a country (or autonomous system)
// it never reached before. One rule type, two instances that differ in their
// parameters. Holds only its parameters.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/risk/risk_rule.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

struct FirstSeenParameters {
  std::string id;
  std::string evidence_key;
  // Names the destination attribute of a flow; nothing when it lacks one.
  std::function<std::optional<std::string>(const nolt_schema::domain::NetworkFlow&)> describe;
  // The same attribute as a number read from the flow's summary: equal for
  // two flows exactly when `describe` gives them equal texts, so that the
  // walk over a long history compares numbers, not texts. Required.
  std::optional<std::uint64_t> (*attribute)(const FlowSummary&, const FlowTable&) = nullptr;
  std::size_t minimum_prior_flows = 20;
  std::int64_t minimum_baseline_age_ms = 3'600'000;
  float confidence = 0.5f;
};

// The two instances of the default rule table.
FirstSeenParameters country_first_seen_parameters();
FirstSeenParameters asn_first_seen_parameters();

using AttributeSet = DenseIndex<std::uint64_t, nolt_shared::SeededHash>;

class FirstSeenDestinationRule final : public RiskRule {
 public:
  explicit FirstSeenDestinationRule(FirstSeenParameters parameters) : parameters_(std::move(parameters)) {}

  std::string_view id() const override { return parameters_.id; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<RulePass> start(const FlowTable& table) const override;
  bool sees_outbound_public_only() const override { return true; }

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::network_metadata,
                                               nolt_schema::domain::Capability::application_attribution,
                                               nolt_schema::domain::Capability::destination_enrichment};

  // Returns the finding of one application from its outbound flows to public
  // addresses in time order.
  // `seen` is scratch space, emptied here, reused so that its hash key is
  // drawn once per evaluation rather than once per group.
  std::optional<nolt_schema::domain::SecurityFinding> group_step(std::string_view application_id,
                                                                 const SummaryRefs& time_order, const FlowTable& table,
                                                                 AttributeSet& seen) const;

  FirstSeenParameters parameters_;
};

}  // namespace nolt_risk
