#pragma once

// NET-SERVICE-001: an application that talks to services the reference
// catalog classifies as paste, file transfer, tunnel or webhook services.
// Unavailable without a catalog. Holds no state; called on the core's thread.

#include <array>

#include "core/catalog/public_catalog.h"
#include "core/risk/risk_rule.h"

namespace nolt_risk::catalog_rules {

class ServicePurposeRule final : public FlowByFlowRule {
 public:
  // `catalog` may be null (the catalog failed to load); it must outlive the rule.
  explicit ServicePurposeRule(const nolt_catalog::PublicCatalog* catalog) : catalog_(catalog) {}

  std::string_view id() const override { return "NET-SERVICE-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  bool available() const override { return catalog_ != nullptr; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::network_metadata,
                                               nolt_schema::domain::Capability::application_attribution,
                                               nolt_schema::domain::Capability::domain_attribution};

  const nolt_catalog::PublicCatalog* catalog_;
};

}  // namespace nolt_risk::catalog_rules
