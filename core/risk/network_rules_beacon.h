#pragma once

// NET-BEACON-001: an application that opens connection after connection to
// one public address and port at nearly constant intervals. One finding per
// application, address and port. Holds only its parameters.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/risk/risk_rule.h"

namespace nolt_risk {

struct BeaconingParameters {
  std::size_t minimum_flows = 4;
  std::int64_t maximum_gap_ms = 120'000;
  std::int64_t maximum_spread_ms = 2'000;
};

class BeaconingRule final : public RiskRule {
 public:
  explicit BeaconingRule(BeaconingParameters parameters) : parameters_(parameters) {}

  std::string_view id() const override { return "NET-BEACON-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<RulePass> start(const FlowTable& table) const override;
  bool sees_outbound_public_only() const override { return true; }

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::network_metadata,
                                               nolt_schema::domain::Capability::application_attribution};

  // Returns the smallest and largest interval between the starts of a
  // destination group's flows (ordered by first-seen time, equal times in
  // list order) when they beacon, or nothing.
  std::optional<std::pair<std::int64_t, std::int64_t>> interval_range(const SummaryRefs& flows) const;
  // Returns the finding of a destination group that beacons.
  nolt_schema::domain::SecurityFinding group_finding(std::string_view application_id, const std::string& address_text,
                                                     std::uint16_t port, const SummaryRefs& flows,
                                                     std::pair<std::int64_t, std::int64_t> range) const;

  BeaconingParameters parameters_;
};

}  // namespace nolt_risk
