// The host inventory road and its two small services: the host rule
// refresh and the capability refresh.

#include <set>

#include "core/engine/core.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

using nolt_shared::err;

}  // namespace

CoreResult<void> Core::observe_host_inventory(nolt_schema::host::HostInventory inventory, std::int64_t t) {
  // The count is taken out and zeroed first, so the inventory handed on carries none and the tally
  // lives in the diagnostics.
  const std::uint32_t rejected = inventory.rejected_items;
  inventory.rejected_items = 0;
  if (rejected != 0) {
    diagnostics_.rejected_inventory_items =
        nolt_shared::saturating_add<std::uint64_t>(diagnostics_.rejected_inventory_items, rejected);
    diagnostics_.last_rejected_unix_ms = t;
  }
  // Must come before the move below gives the inventory away. A failure here leaves the rejected
  // count recorded but the host rules without this inventory.
  if (auto collected = collect_host_candidates(inventory, t); !collected) return collected;
  host_rules_.observe(std::move(inventory), t, capabilities_.exact_byte_counters);
  if (auto saved = store_.save_host_state(host_rules_.persistent_state()); !saved) {
    return err(CoreError::store(saved.error()));
  }
  host_rules_.apply_capabilities(capabilities_);
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

CoreResult<void> Core::save_host_rules() {
  std::set<std::string> disabled;
  for (const auto& [id, setting] : rule_settings_.rules) {
    if (!setting.enabled) disabled.insert(id);
  }
  // Replaces the whole set, so a rule enabled again drops out of it. If the save then fails, the
  // new set is already in force in memory.
  host_rules_.set_disabled_rules(std::move(disabled));
  if (auto saved = store_.save_host_state(host_rules_.persistent_state()); !saved) {
    return err(CoreError::store(saved.error()));
  }
  return {};
}

void Core::apply_host_capabilities() {
  // Either source is enough. This sets the flag alone; passing it on to the host rules is a
  // separate step.
  capabilities_.destination_enrichment = geoip_.has_value() || !enrichment_cache_.empty();
}

}  // namespace nolt_core
