/*
 * Answers the core's calls to its rule engines with fixed lists of rule ids and empty evaluations.
 * The network engine holds no state. The host engine keeps the last inventory observed of each
 * kind and derives capability flags from that state. persistent_state hands out a copy of it,
 * which the explicit constructor can take back to start a new engine where the old one stood.
 */
#pragma once

// Temporary stand-ins for the network and host rule engines, with the
// interface the core calls; replaced by the real engines once they join the
// tree. They run no rule.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/risk/risk_evaluation.h"
#include "core/schema/domain.h"

namespace nolt_core {

class NetworkRuleEngine {
 public:
  std::vector<std::string> rule_ids() const {
    return {"APP-SIGN-001",   "APP-PATH-001",    "NET-PORT-001",    "NET-UPLOAD-001", "NET-BEACON-001",
            "NET-INBOUND-001", "NET-COUNTRY-001", "NET-ASN-001", "NET-SERVICE-001", "FILE-NET-001"};
  }
  nolt_risk::RiskEvaluation evaluate_with_context(const std::vector<nolt_schema::domain::NetworkFlow>&,
                                                  const std::vector<nolt_schema::domain::FileFlowCorrelation>&,
                                                  const nolt_schema::domain::CollectorCapabilities&) const {
    return {};
  }
};

class HostRuleEngine {
 public:
  HostRuleEngine() = default;
  explicit HostRuleEngine(nolt_schema::host::HostState state) : state_(std::move(state)) {}

  std::vector<std::string> rule_ids() const {
    return {"PERSIST-LAUNCHD-001", "PERSIST-LOGIN-001", "PERSIST-SCHED-001", "APP-MASQ-001",
            "APP-SIGN-002",        "APP-QUAR-001",      "APP-ENT-001",       "PROC-TREE-001",
            "PROC-SETUID-001",     "NET-LISTEN-001",    "NET-PROCBYTES-001", "NET-DNSCFG-001",
            "SYS-POSTURE-001",     "SYS-EXT-001",       "SYS-PROFILE-001",   "APP-LABEL-001"};
  }
  // Replaces the stored inventory of the same kind without comparing times, so the last call wins
  // even if its t is older.
  void observe(nolt_schema::host::HostInventory inventory, std::int64_t t, bool) {
    // The kind is read before the move. Inside the subscript it would be read after the right side
    // had already moved the inventory away.
    const auto kind = inventory.kind();
    state_.inventories[kind] = {t, std::move(inventory)};
  }
  const std::map<nolt_schema::host::InventoryKind, nolt_schema::host::StoredInventory>& inventories() const {
    return state_.inventories;
  }
  nolt_risk::RiskEvaluation evaluation() const { return {}; }
  // Maps inventory kind i to the capability i places after launch_item_inventory, so both enums
  // must list the inventories in the same order without gaps. Each of these flags is overwritten,
  // to false as well as to true.
  void apply_capabilities(nolt_schema::domain::CollectorCapabilities& capabilities) const {
    for (std::size_t i = 0; i < nolt_schema::host::kInventoryKindCount; ++i) {
      capabilities.set(static_cast<nolt_schema::domain::Capability>(
                           static_cast<std::size_t>(nolt_schema::domain::Capability::launch_item_inventory) + i),
                       state_.supports(static_cast<nolt_schema::host::InventoryKind>(i)));
    }
  }
  void set_disabled_rules(std::set<std::string> rules) { disabled_ = std::move(rules); }
  nolt_schema::host::HostState persistent_state() const { return state_; }
  bool prune_before(std::int64_t) { return false; }
  // Empties the inventories and the rest of the host state; the set of disabled rules stays.
  void clear() { state_ = {}; }

 private:
  nolt_schema::host::HostState state_;
  std::set<std::string> disabled_;
};

}  // namespace nolt_core
