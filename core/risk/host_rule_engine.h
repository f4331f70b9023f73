#pragma once

// The host rule engine: keeps the host state (the last inventory of each kind,
// the kinds that could not be collected, the DNS servers seen per network and
// the host findings with their first and last observation), runs the host
// rules (the rule list's host rows) on each new inventory against the
// comparable previous one and merges their detections into the stored
// findings. Holds no lock: the core owns one engine and calls it only from
// its own thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/host_helpers.h"
#include "core/risk/host_position_index.h"
#include "core/risk/host_rule.h"
#include "core/risk/risk_evaluation.h"
#include "core/schema/enums.h"
#include "core/schema/host.h"

namespace nolt_risk::host {

// Returns the trusted-team set of this build: the product's own team
// identifier when the build names one, else empty (never a set holding "").
TrustedTeams build_trusted_teams();

// Returns the collector capability that stands for an inventory kind.
nolt_schema::domain::Capability capability_of(nolt_schema::host::InventoryKind kind);

class HostRuleEngine {
 public:
  // An engine with an empty state.
  HostRuleEngine();
  // An engine that takes over a stored state, with the build's trusted teams
  // and the bundled catalog (APP-LABEL-001 is unavailable when it failed).
  explicit HostRuleEngine(nolt_schema::host::HostState state);
  // As above with the trusted teams and the catalog given; `catalog` may be
  // null and must otherwise outlive the engine.
  HostRuleEngine(nolt_schema::host::HostState state, TrustedTeams trusted_teams,
                 const nolt_catalog::PublicCatalog* catalog);

  HostRuleEngine(HostRuleEngine&&) = default;
  HostRuleEngine& operator=(HostRuleEngine&&) = default;

  // Takes in one inventory observed at `observed_at_unix_ms`: an inventory
  // that could not be collected only marks its kind unavailable; any other
  // runs the enabled, available rules of its kind, merges their findings and
  // becomes the stored inventory of its kind.
  void observe(nolt_schema::host::HostInventory inventory, std::int64_t observed_at_unix_ms, bool exact_byte_counters);

  // Returns copies of the stored findings in stored order and the enabled
  // rules that cannot run, in registration order.
  RiskEvaluation evaluation() const;

  // Returns copies of the stored findings in stored order.
  std::vector<nolt_schema::domain::SecurityFinding> findings() const;

  // Returns the held inventory of a kind, or nullptr when none is held.
  const nolt_schema::host::HostInventory* held_inventory(nolt_schema::host::InventoryKind kind) const;

  // Removes the findings last observed before the cutoff (strictly); returns
  // true when at least one was removed.
  bool prune_before(std::int64_t cutoff_unix_ms);

  // Returns the state to store: all of it but the inventories of kinds that
  // no rule compares with a previous one.
  nolt_schema::host::HostState persistent_state() const;

  // Sets the nine inventory capability flags to whether their kind is
  // supported now; leaves the other flags as they are.
  void apply_capabilities(nolt_schema::domain::CollectorCapabilities& capabilities) const;

  // Removes the findings of the newly disabled rules and replaces the
  // disabled set.
  void set_disabled_rules(std::set<std::string> rule_ids);

  // Empties the state; rules, trusted teams and the disabled set stay.
  void clear();

  // Returns the rule identifiers in the order of the rule list's host rows.
  std::vector<std::string> rule_ids() const;

 private:
  void merge(const HostRule& rule, HostDetection detection, std::int64_t observed_at_unix_ms);
  void rebuild_index();

  struct FindingId {
    std::string_view operator()(const nolt_schema::host::HostFindingRecord& record) const { return record.finding.id; }
  };

  std::vector<std::unique_ptr<HostRule>> rules_;
  nolt_schema::host::HostState state_;
  TrustedTeams trusted_teams_;
  std::set<std::string> disabled_rules_;
  // Finding id to the position of the first record with that id, in step
  // with state_.findings.
  PositionIndex<nolt_schema::host::HostFindingRecord, FindingId> index_;
};

}  // namespace nolt_risk::host
