#pragma once

// The interface of one host rule, what it receives for one inventory and what
// it returns per finding. Rules are stateless; the host rule engine calls them
// on the core's one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/finding.h"
#include "core/schema/host.h"
#include "shared/base/ip_address.h"

namespace nolt_risk::host {

// Team identifiers whose trusted signatures raise no concern.
using TrustedTeams = std::set<std::string, std::less<>>;
// DNS servers seen per network key (see nolt_schema::host::network_key).
using KnownDnsServers = std::map<std::string, std::set<nolt_shared::IpAddress>>;

// One finding as a rule sees it: the subject within the rule, its evidence and
// how sure and how serious it is.
struct HostDetection {
  std::string key;
  std::vector<nolt_schema::domain::FindingEvidence> evidence;
  float confidence = 0.0f;
  nolt_schema::domain::Severity severity = nolt_schema::domain::Severity::low;

  friend bool operator==(const HostDetection&, const HostDetection&) = default;
};

// What a rule's evaluate() reads; every member refers to data that outlives
// the call.
struct HostRuleContext {
  // Present exactly when `previous` is, and then equal to its time.
  std::optional<std::int64_t> previous_observed_at_unix_ms;
  const nolt_schema::host::HostInventory& inventory;
  const TrustedTeams& trusted_teams;
  // As it stood before this inventory was taken in.
  const KnownDnsServers& known_dns_servers;
  // The comparable previous inventory of the same kind, or null.
  const nolt_schema::host::StoredInventory* previous = nullptr;
  std::int64_t observed_at_unix_ms = 0;
  bool exact_byte_counters = false;
};

class HostRule {
 public:
  virtual ~HostRule() = default;

  // The rule identifier, such as "PERSIST-LAUNCHD-001".
  virtual std::string_view id() const = 0;
  // The kind of inventory the rule judges.
  virtual nolt_schema::host::InventoryKind inventory_kind() const = 0;
  // Returns the detections for one inventory, in the rule's own order; none
  // when the inventory is of another kind or lacks what the rule needs.
  virtual std::vector<HostDetection> evaluate(const HostRuleContext& context) const = 0;
  // Whether the rule can run at all.
  virtual bool available() const { return true; }
  // Whether an inventory of the rule's kind carries the facts the rule reads;
  // when the collector cannot give them the rule is skipped for missing data.
  virtual bool has_facts(const nolt_schema::host::HostInventory&) const { return true; }
  // Whether a stored finding of higher severity outlives a weaker repeat.
  virtual bool keeps_higher_severity() const { return false; }
  // Whether the rule compares with the previous inventory of its kind, so
  // that inventories of that kind must survive a restart.
  virtual bool needs_previous_inventory() const = 0;
};

// Returns the section of type T when the inventory holds that kind, else null.
template <typename T>
const T* section_of(const nolt_schema::host::HostInventory& inventory) {
  return std::get_if<T>(&inventory.data);
}

// Returns the section of type T of the context's previous inventory, or null
// when there is none or it is of another kind.
template <typename T>
const T* previous_section_of(const HostRuleContext& context) {
  return context.previous == nullptr ? nullptr : section_of<T>(context.previous->inventory);
}

}  // namespace nolt_risk::host
