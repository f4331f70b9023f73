/*
 * Turns incoming inventories into findings and keeps the state they rest on. observe finds a
 * comparable stored inventory of the same kind, runs the fitting rules and merges their detections
 * into state_.findings by id. Only then does it record the DNS servers and store the inventory, so
 * the rules see the state as it was before. index_ holds positions in state_.findings, so whatever
 * removes findings must rebuild or clear it.
 */
#include "core/risk/host_rule_engine.h"

#include <algorithm>
#include <utility>

#include "core/risk/host_evidence.h"
#include "core/risk/rule_factories.h"

#ifndef NOLT_TRUSTED_TEAM_ID
#define NOLT_TRUSTED_TEAM_ID ""
#endif

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::Capability;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::host::HostInventory;
using nolt_schema::host::HostState;
using nolt_schema::host::InventoryKind;
using nolt_schema::host::InventoryStatus;
using nolt_schema::host::StoredInventory;

constexpr std::string_view kTrustedTeamId = NOLT_TRUSTED_TEAM_ID;
constexpr std::string_view kCoverageKey = "host.inventory_coverage";
constexpr std::string_view kPartialCoverage = "partial";

// The capability of each inventory kind, in kind order.
constexpr Capability kKindCapabilities[] = {
    Capability::launch_item_inventory,      Capability::application_inventory,      Capability::process_inventory,
    Capability::listening_socket_inventory, Capability::process_traffic_counters,   Capability::network_configuration,
    Capability::security_posture,           Capability::system_extension_inventory, Capability::device_management,
};
// The array takes its length from its entries, so a kind added without a capability fails to
// compile here instead of sending capability_of past the end.
static_assert(std::size(kKindCapabilities) == nolt_schema::host::kInventoryKindCount);

const nolt_catalog::PublicCatalog* bundled_catalog() {
  // A catalog that is not ok becomes null, which the constructor hands to rules::host_rules as it
  // is.
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  return catalog.ok() ? &*catalog : nullptr;
}

// A stored complete inventory compares with any new one; a stored partial one
// only with a partial one of the same detail.
bool comparable(const HostInventory& stored, const HostInventory& next) {
  // Something absent from a partial inventory may just not have been collected. A stored partial
  // one is therefore not compared with a complete one, where such items would look new.
  if (stored.status == InventoryStatus::complete) return true;
  return stored.status == InventoryStatus::partial && next.status == InventoryStatus::partial &&
         stored.status_detail == next.status_detail;
}

SecurityFinding finding_of(std::string_view rule_id, HostDetection detection, std::int64_t observed_at_unix_ms) {
  SecurityFinding finding;
  // The id is the rule and the key, as in "PERSIST-LAUNCHD-001|key". Two detections of one rule
  // with the same key thus share one finding, while equal keys of different rules stay apart.
  finding.id = std::string(rule_id) + "|" + detection.key;
  finding.rule_id = std::string(rule_id);
  finding.severity = detection.severity;
  finding.title_key = "finding." + finding.rule_id + ".title";
  finding.summary_key = "finding." + finding.rule_id + ".summary";
  finding.remediation_key = "finding." + finding.rule_id + ".remediation";
  finding.evidence = std::move(detection.evidence);
  finding.confidence = detection.confidence;
  finding.detected_at_unix_ms = observed_at_unix_ms;
  return finding;
}

// Adds a network configuration's DNS servers under its network key.
void record_dns_servers(const HostInventory& inventory, KnownDnsServers& known) {
  const auto* configuration = section_of<nolt_schema::host::NetworkConfiguration>(inventory);
  if (configuration == nullptr || !configuration->primary_interface) return;
  // The entry is created on first use and servers are only added, so the set grows to all servers
  // seen on that network.
  auto& servers = known[nolt_schema::host::network_key(*configuration->primary_interface, configuration->router)];
  servers.insert(configuration->dns_servers.begin(), configuration->dns_servers.end());
}

}  // namespace

TrustedTeams build_trusted_teams() {
  TrustedTeams teams;
  // An empty setting must add no team, or a signature with an empty team text would pass
  // signed_by_trusted_team.
  if (!kTrustedTeamId.empty()) teams.emplace(kTrustedTeamId);
  return teams;
}

Capability capability_of(InventoryKind kind) { return kKindCapabilities[static_cast<std::size_t>(kind)]; }

HostRuleEngine::HostRuleEngine() : HostRuleEngine(HostState{}) {}

HostRuleEngine::HostRuleEngine(HostState state)
    : HostRuleEngine(std::move(state), build_trusted_teams(), bundled_catalog()) {}

HostRuleEngine::HostRuleEngine(HostState state, TrustedTeams trusted_teams, const nolt_catalog::PublicCatalog* catalog)
    : rules_(rules::host_rules(catalog)), state_(std::move(state)), trusted_teams_(std::move(trusted_teams)) {
  // A restored state brings its findings along. Without this, merge would not find their ids and
  // would append second records for them.
  rebuild_index();
}

void HostRuleEngine::observe(HostInventory inventory, std::int64_t observed_at_unix_ms, bool exact_byte_counters) {
  const InventoryKind kind = inventory.kind();
  // The stored inventory and the findings stay untouched, so the next usable inventory is still
  // compared with the last one that could be read.
  if (inventory.status == InventoryStatus::unavailable || inventory.status == InventoryStatus::permission_denied) {
    state_.unavailable[kind] = {inventory.status, std::move(inventory.status_detail)};
    return;
  }
  state_.unavailable.erase(kind);

  // Points into state_.inventories and is valid until the assignment at the end of this function
  // replaces that entry.
  const StoredInventory* previous = nullptr;
  if (auto stored = state_.inventories.find(kind);
      stored != state_.inventories.end() && comparable(stored->second.inventory, inventory)) {
    previous = &stored->second;
  }
  const HostRuleContext context{
      previous ? std::optional<std::int64_t>(previous->observed_at_unix_ms) : std::nullopt,
      inventory,
      trusted_teams_,
      state_.known_dns_servers,
      previous,
      observed_at_unix_ms,
      exact_byte_counters,
  };
  const bool partial = inventory.status == InventoryStatus::partial;
  for (const auto& rule : rules_) {
    // A rule whose facts the collector cannot give is skipped, never run on
    // the absence of them.
    if (rule->inventory_kind() != kind || disabled_rules_.contains(std::string(rule->id())) || !rule->available() ||
        !rule->has_facts(inventory)) {
      continue;
    }
    for (HostDetection& detection : rule->evaluate(context)) {
      // Added before the merge, so the stored finding itself shows that it rests on a partial
      // inventory.
      if (partial) detection.evidence.push_back(host_evidence(kCoverageKey, std::string(kPartialCoverage)));
      merge(*rule, std::move(detection), observed_at_unix_ms);
    }
  }

  // Has to follow the rules: the context refers to this same collection, and recording first would
  // make every server of this inventory look known already.
  record_dns_servers(inventory, state_.known_dns_servers);
  // Comes last because it overwrites what previous may point to and moves from the inventory that
  // the context refers to.
  state_.inventories[kind] = StoredInventory{observed_at_unix_ms, std::move(inventory)};
}

// Keeps one record per finding id: a new id is appended and indexed, a known one is updated in its
// place. A detection that stops appearing removes nothing; its record stays until prune_before,
// set_disabled_rules or clear takes it out.
void HostRuleEngine::merge(const HostRule& rule, HostDetection detection, std::int64_t observed_at_unix_ms) {
  SecurityFinding finding = finding_of(rule.id(), std::move(detection), observed_at_unix_ms);
  const auto found = index_.find(state_.findings, std::string_view(finding.id));
  if (!found) {
    state_.findings.push_back({std::move(finding), observed_at_unix_ms, observed_at_unix_ms});
    // The index reads the key from the element at that position, so the record has to be in the
    // vector first.
    index_.add(state_.findings, state_.findings.size() - 1);
    return;
  }
  auto& record = state_.findings[*found];
  // Set even when the weaker repeat is dropped below, so that prune_before sees the finding as
  // still current.
  record.last_observed_unix_ms = observed_at_unix_ms;
  // The stronger finding keeps its severity, evidence and confidence; only its detection time
  // moves on.
  if (rule.keeps_higher_severity() && record.finding.severity > finding.severity) {
    record.finding.detected_at_unix_ms = observed_at_unix_ms;
    return;
  }
  // The new finding has the same id and position, so the index stays valid.
  record.finding = std::move(finding);
}

// Starts from an empty table, since removing records shifts the positions of those behind them.
// Example: 100 findings reserve room for 125, which needs 250 slots and gives a table of 256.
void HostRuleEngine::rebuild_index() {
  index_.clear();
  // Some room before the table grows: a restored engine goes on observing.
  index_.reserve(state_.findings.size() + state_.findings.size() / 4);
  for (std::size_t i = 0; i < state_.findings.size(); ++i) index_.add(state_.findings, i);  // the first id counts
}

RiskEvaluation HostRuleEngine::evaluation() const {
  RiskEvaluation evaluation;
  evaluation.findings = findings();
  for (const auto& rule : rules_) {
    // A disabled rule is left out altogether and not listed as skipped.
    if (disabled_rules_.contains(std::string(rule->id()))) continue;
    const bool supported = state_.supports(rule->inventory_kind());
    // The order matters: the inventory is looked up only for a supported kind, and has_facts needs
    // one to read.
    if (supported && rule->available() && rule->has_facts(state_.inventories.at(rule->inventory_kind()).inventory)) {
      continue;
    }
    SkippedRule skipped{std::string(rule->id()), {}};
    // An empty list therefore means that the kind is supported but the rule is unavailable or its
    // facts are missing.
    if (!supported) skipped.missing_capabilities.push_back(capability_of(rule->inventory_kind()));
    evaluation.skipped_rules.push_back(std::move(skipped));
  }
  return evaluation;
}

std::vector<SecurityFinding> HostRuleEngine::findings() const {
  std::vector<SecurityFinding> out;
  out.reserve(state_.findings.size());
  for (const auto& record : state_.findings) out.push_back(record.finding);
  return out;
}

bool HostRuleEngine::prune_before(std::int64_t cutoff_unix_ms) {
  const auto removed =
      std::erase_if(state_.findings, [&](const auto& record) { return record.last_observed_unix_ms < cutoff_unix_ms; });
  if (removed == 0) return false;
  rebuild_index();
  return true;
}

// The pointer reaches into the engine's state: the next observe of this kind may replace what it
// shows, and clear ends it. An inventory is returned even if the kind has since become
// unavailable.
const nolt_schema::host::HostInventory* HostRuleEngine::held_inventory(nolt_schema::host::InventoryKind kind) const {
  const auto found = state_.inventories.find(kind);
  return found == state_.inventories.end() ? nullptr : &found->second.inventory;
}

HostState HostRuleEngine::persistent_state() const {
  HostState out;
  for (const auto& [kind, stored] : state_.inventories) {
    // Disabled rules count here too, so enabling one after a restart still finds its previous
    // inventory. Other kinds are dropped, though their findings are kept.
    const bool kept = std::any_of(rules_.begin(), rules_.end(), [kind = kind](const auto& rule) {
      return rule->inventory_kind() == kind && rule->needs_previous_inventory();
    });
    if (kept) out.inventories.emplace(kind, stored);
  }
  out.unavailable = state_.unavailable;
  out.known_dns_servers = state_.known_dns_servers;
  out.findings = state_.findings;
  return out;
}

void HostRuleEngine::apply_capabilities(nolt_schema::domain::CollectorCapabilities& capabilities) const {
  for (std::size_t k = 0; k < nolt_schema::host::kInventoryKindCount; ++k) {
    const auto kind = static_cast<InventoryKind>(k);
    // Written for every kind, with false as well as true, so a capability set earlier is also
    // withdrawn.
    capabilities.set(capability_of(kind), state_.supports(kind));
  }
}

void HostRuleEngine::set_disabled_rules(std::set<std::string> rule_ids) {
  // Must run before the move below, which takes the set the lambda reads. Enabling a rule again
  // does not bring its findings back; they return when an inventory raises them anew.
  const auto removed =
      std::erase_if(state_.findings, [&](const auto& record) { return rule_ids.contains(record.finding.rule_id); });
  disabled_rules_ = std::move(rule_ids);
  if (removed != 0) rebuild_index();
}

void HostRuleEngine::clear() {
  // Only the observed state goes; the rules, the trusted teams and the set of disabled rules
  // remain in force.
  state_ = HostState{};
  index_.clear();
}

std::vector<std::string> HostRuleEngine::rule_ids() const {
  std::vector<std::string> ids;
  ids.reserve(rules_.size());
  for (const auto& rule : rules_) ids.emplace_back(rule->id());
  return ids;
}

}  // namespace nolt_risk::host
