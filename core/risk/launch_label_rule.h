#pragma once

// APP-LABEL-001: a launch item whose label claims a known application while
// its program is signed by another developer team. Reads the reference
// catalog, which is fixed when the rule is made and read-only afterwards.

#include <string_view>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/host_rule.h"

namespace nolt_risk::catalog_rules {

class LaunchLabelRule final : public host::HostRule {
 public:
  static constexpr std::string_view kId = "APP-LABEL-001";

  // `catalog` is null when the catalog could not be loaded; the rule is then
  // unavailable. A non-null catalog must outlive the rule.
  explicit LaunchLabelRule(const nolt_catalog::PublicCatalog* catalog) : catalog_(catalog) {}

  std::string_view id() const override { return kId; }
  nolt_schema::host::InventoryKind inventory_kind() const override {
    return nolt_schema::host::InventoryKind::launch_items;
  }
  // Returns the reported items in inventory order.
  std::vector<host::HostDetection> evaluate(const host::HostRuleContext& context) const override;
  bool available() const override { return catalog_ != nullptr; }
  bool needs_previous_inventory() const override { return false; }

 private:
  const nolt_catalog::PublicCatalog* catalog_;
};

}  // namespace nolt_risk::catalog_rules
