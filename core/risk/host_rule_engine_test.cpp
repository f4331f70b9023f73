/*
 * Feeds small hand-made inventories to an engine and checks what it stores, reports and skips.
 * Each test or table row starts its own engine, so nothing carries over between them except where
 * a test hands a persistent state to a second engine. Time is whatever number a test passes to
 * observe. The order of the calls matters: for rules that look for a change, the first inventory
 * of a kind only sets the base, and a later one is judged against it. Results are read through
 * findings, evaluation and persistent_state, the last being the one that shows both observation
 * times of a record.
 */
#include "core/risk/host_rule_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "core/risk/host_test_support.h"
#include "shared/rules/rule_table.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::host::DeviceManagement;
using nolt_schema::host::HostFindingRecord;
using nolt_schema::host::HostState;
using nolt_schema::host::InstalledApplication;
using nolt_schema::host::InventoryKind;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::ListeningSocket;
using nolt_schema::host::NetworkConfiguration;
using nolt_schema::host::ProcessRecord;
using nolt_schema::host::SecurityControl;
using nolt_schema::host::SecurityControlKind;
using nolt_schema::host::SecurityControlState;

// In milliseconds, like every time passed to observe.
constexpr std::int64_t kMinute = 60'000;

// The trusted teams are given here, so results do not depend on the team identifier of the build.
// The null catalog keeps APP-LABEL-001 from running, which is why it stays among the skipped rules
// even when launch items are held.
HostRuleEngine engine_with(HostState state = {}) {
  return HostRuleEngine(std::move(state), TrustedTeams{kOurTeam}, nullptr);
}

// The signature names team "OTHER", while engine_with trusts only kOurTeam. The identifier becomes
// the last part of the finding id, so two agents with the same identifier share one finding even
// if their programs differ.
LaunchItem agent(std::string identifier, std::string path) {
  LaunchItem item;
  item.identifier = std::move(identifier);
  item.run_at_load = true;
  item.program = executable(std::move(path), trusted("OTHER"));
  return item;
}

// A launch-items inventory; with `tmp_agent` it also holds an agent that
// PERSIST-LAUNCHD-001 reports when it is new.
HostInventory launch_items(bool tmp_agent, InventoryStatus status = InventoryStatus::complete,
                           std::optional<std::string> detail = std::nullopt) {
  // The first agent is in both variants, so going from false to true changes nothing but the /tmp
  // agent, and a finding can only come from that one.
  std::vector<LaunchItem> items{agent("org.example.safe", "/opt/example/safe")};
  if (tmp_agent) items.push_back(agent("org.example.tmp", "/tmp/agent"));
  return inventory(std::move(items), status, std::move(detail));
}

// Path and team stay the same whatever the status, so two of these inventories describe one
// application whose signing status changed. The path is also the key in the finding id, as in
// APP-SIGN-002|/Applications/Example.app.
HostInventory applications(SigningStatus status) {
  InstalledApplication app;
  app.bundle_path = "/Applications/Example.app";
  app.signature = signature(status, "TEAM1");
  return inventory(std::vector<InstalledApplication>{app});
}

// A disabled control is reported from the first inventory on, without a previous one. Tests that
// just need some stored finding use this as the shortest way to get it.
HostInventory posture(SecurityControlState filevault) {
  return inventory(std::vector<SecurityControl>{{SecurityControlKind::filevault, filevault}});
}

// Keeps the stored order, so comparing the result with a literal list also checks which finding
// was stored first.
std::vector<std::string> finding_ids(const HostRuleEngine& engine) {
  std::vector<std::string> ids;
  for (const auto& f : engine.findings()) ids.push_back(f.id);
  return ids;
}

// Returns the one stored record (an empty one, after a failure, when there
// is not exactly one).
HostFindingRecord only_record(const HostRuleEngine& engine) {
  // Goes through the persistent state because findings() returns the findings without their first
  // and last observation. The size is tested a second time for the return value, since EXPECT_EQ
  // lets the function run on and an ASSERT cannot be used in a function that returns a value.
  const auto state = engine.persistent_state();
  EXPECT_EQ(state.findings.size(), 1u);
  return state.findings.size() == 1 ? state.findings[0] : HostFindingRecord{};
}

// A complete base serves both a complete and a partial successor. A partial base serves only a
// partial one with the same detail, because an item it lacks may just have been outside its
// coverage: after partial "a", an agent seen in partial "b" is not known to be new. Unavailable
// and denied inventories never become the base, so the complete one before them still counts.
TEST(HostRuleEngine, ComparesOnlyWithAComparablePreviousInventory) {
  struct Step {
    InventoryStatus status;
    std::optional<std::string> detail;
  };
  using S = InventoryStatus;
  struct Case {
    const char* name;
    std::vector<Step> before;  // observed without the new agent
    Step last;                 // observed with it
    // Whether the agent that is only in the last inventory must give a finding.
    bool reported;
  };
  const Case cases[] = {
      {"complete, complete", {{S::complete, {}}}, {S::complete, {}}, true},
      {"complete, partial", {{S::complete, {}}}, {S::partial, "a"}, true},
      {"partial a, partial a", {{S::partial, "a"}}, {S::partial, "a"}, true},
      {"partial, partial without details", {{S::partial, {}}}, {S::partial, {}}, true},
      {"partial a, partial b", {{S::partial, "a"}}, {S::partial, "b"}, false},
      {"partial a, partial without detail", {{S::partial, "a"}}, {S::partial, {}}, false},
      {"partial, complete", {{S::partial, {}}}, {S::complete, {}}, false},
      {"unavailable between completes", {{S::complete, {}}, {S::unavailable, "off"}}, {S::complete, {}}, true},
      {"denied between completes", {{S::complete, {}}, {S::permission_denied, {}}}, {S::complete, {}}, true},
      {"nothing stored before", {}, {S::complete, {}}, false},
      {"only unavailable before", {{S::unavailable, {}}}, {S::complete, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_with();
    // The increment takes effect before the call, so a row with one earlier step observes at
    // 120'000 and then at 180'000.
    std::int64_t t = kMinute;
    for (const auto& step : c.before)
      engine.observe(launch_items(false, step.status, step.detail), t += kMinute, false);
    // In a row without earlier steps this is the first inventory the engine sees, so it only
    // becomes the base and the agent goes unreported.
    engine.observe(launch_items(true, c.last.status, c.last.detail), t += kMinute, false);
    EXPECT_EQ(engine.findings().size(), c.reported ? 1u : 0u);
  }
}

TEST(HostRuleEngine, FirstInventoryIsABaselineAndTheNextMakesAFinding) {
  auto engine = engine_with();
  // The /tmp agent is already present here, yet nothing is reported, since there is no earlier
  // inventory in which it was absent.
  engine.observe(launch_items(true), 1000, false);
  EXPECT_TRUE(engine.findings().empty());
  // This inventory replaces the base with one that lacks the agent. Without it the agent would be
  // in both the old and the new inventory at 3000 and would not count as new.
  engine.observe(launch_items(false), 2000, false);
  engine.observe(launch_items(true), 3000, false);
  const auto findings = engine.findings();
  ASSERT_EQ(findings.size(), 1u);
  const SecurityFinding& f = findings[0];
  // A finding id is the rule id, a bar and the key of the detected thing. Merging goes by this id,
  // so a change to its form would cut stored findings off from their new detections.
  EXPECT_EQ(f.id, "PERSIST-LAUNCHD-001|org.example.tmp");
  EXPECT_EQ(f.rule_id, "PERSIST-LAUNCHD-001");
  EXPECT_EQ(f.title_key, "finding.PERSIST-LAUNCHD-001.title");
  EXPECT_EQ(f.summary_key, "finding.PERSIST-LAUNCHD-001.summary");
  EXPECT_EQ(f.remediation_key, "finding.PERSIST-LAUNCHD-001.remediation");
  EXPECT_EQ(f.detected_at_unix_ms, 3000);
  EXPECT_EQ(f.severity, Severity::medium);
  EXPECT_FALSE(f.application_id.has_value());
  EXPECT_TRUE(f.related_flow_ids.empty());
  EXPECT_EQ(f.related_flow_count, 0u);
  EXPECT_FALSE(f.blockable_executable_path.has_value());
  EXPECT_FALSE(f.trust_subject.has_value());
  const auto record = only_record(engine);
  EXPECT_EQ(record.first_observed_unix_ms, 3000);
  EXPECT_EQ(record.last_observed_unix_ms, 3000);
}

TEST(HostRuleEngine, RestoredStateIsTheComparisonBase) {
  auto first = engine_with();
  first.observe(launch_items(false), 1000, false);
  auto restored = engine_with(first.persistent_state());
  // This is the first inventory the second engine observes. It can only give a finding because the
  // one from 1000 came along in the restored state.
  restored.observe(launch_items(true), 2000, false);
  EXPECT_EQ(finding_ids(restored), std::vector<std::string>{"PERSIST-LAUNCHD-001|org.example.tmp"});
}

TEST(HostRuleEngine, UncollectableInventoryKeepsStateAndSkipsItsRules) {
  auto engine = engine_with();
  engine.observe(applications(SigningStatus::trusted), 1000, false);
  // Puts a finding in the state, so that the later check for unchanged findings does not merely
  // compare two empty lists.
  engine.observe(posture(SecurityControlState::disabled), 1000, false);
  const auto before = engine.persistent_state();
  ASSERT_EQ(before.findings.size(), 1u);

  // The denied inventory carries an empty application list. If it were stored, the application
  // seen at 1000 would be gone from the base and its changed signature at 3000 could not be
  // noticed.
  engine.observe(inventory(std::vector<InstalledApplication>{}, InventoryStatus::permission_denied, "denied"), 2000,
                 false);
  const auto after = engine.persistent_state();
  EXPECT_EQ(after.inventories, before.inventories);
  EXPECT_EQ(after.findings, before.findings);
  EXPECT_EQ(after.unavailable.at(InventoryKind::applications),
            (nolt_schema::host::UnavailableEntry{InventoryStatus::permission_denied, "denied"}));
  // The inventory from 1000 is still held, but the rule counts as unable to run: the mark left by
  // the denied attempt decides, not the presence of an older inventory.
  const auto skipped = engine.evaluation().skipped_rules;
  const auto sign =
      std::find_if(skipped.begin(), skipped.end(), [](const auto& s) { return s.rule_id == "APP-SIGN-002"; });
  ASSERT_NE(sign, skipped.end());
  EXPECT_EQ(sign->missing_capabilities, std::vector<Capability>{Capability::application_inventory});

  // The next complete inventory is compared with the one stored before.
  engine.observe(applications(SigningStatus::invalid), 3000, false);
  // A successful inventory clears the mark of its kind. The posture finding comes first below
  // because it was stored first.
  EXPECT_TRUE(engine.persistent_state().unavailable.empty());
  EXPECT_EQ(finding_ids(engine),
            (std::vector<std::string>{"SYS-POSTURE-001|filevault", "APP-SIGN-002|/Applications/Example.app"}));
}

TEST(HostRuleEngine, PartialInventoryFindingsEndWithTheirCoverage) {
  auto engine = engine_with();
  engine.observe(launch_items(false, InventoryStatus::partial, "x"), 1000, false);
  auto items = launch_items(true, InventoryStatus::partial, "x");
  // The /tmp agent was added last, so back() is that agent. The interval gives it a second way to
  // start, and each way makes a finding of its own.
  std::get<std::vector<LaunchItem>>(items.data).back().start_interval_seconds = 60;
  engine.observe(std::move(items), 2000, false);
  const auto findings = engine.findings();
  ASSERT_EQ(findings.size(), 2u);  // at load and on a schedule
  for (const auto& f : findings) {
    SCOPED_TRACE(f.id);
    // The coverage entry must be the last piece of evidence, after those of the rule itself. Both
    // inventories need the same detail "x", or they would not be compared at all.
    EXPECT_EQ(f.evidence.back(), ev("host.inventory_coverage", "partial"));
  }
}

TEST(HostRuleEngine, RepeatedDetectionKeepsItsFirstObservation) {
  auto engine = engine_with();
  auto processes = [](std::string name) {
    ProcessRecord p;
    p.process_id = 7;
    p.name = std::move(name);
    p.executable = executable("/opt/fake/Finder");
    return inventory(std::vector<ProcessRecord>{p});
  };
  // The reserved name with a program under /opt/fake is enough for a finding, so no earlier
  // inventory is needed and the first observation is 1000.
  engine.observe(processes("Finder"), 1000, false);
  engine.observe(processes("Finder"), 5000, false);
  const auto record = only_record(engine);
  EXPECT_EQ(record.first_observed_unix_ms, 1000);
  EXPECT_EQ(record.last_observed_unix_ms, 5000);
  EXPECT_EQ(record.finding.detected_at_unix_ms, 5000);
  // A process no longer seen leaves its finding in place.
  engine.observe(processes("Dockish"), 9000, false);
  // Still 5000: an inventory without the detection does not touch the record. Findings leave the
  // state only through prune_before, set_disabled_rules or clear.
  EXPECT_EQ(only_record(engine).last_observed_unix_ms, 5000);
}

// Within a single observe call two detections can carry the same id. They must end as one record,
// or the lookup by id would no longer match the stored list.
TEST(HostRuleEngine, DetectionsWithOneKeyMakeOneFindingTheLaterWins) {
  NetworkConfiguration network;
  network.primary_interface = "en0";
  auto repeated_server = network;
  repeated_server.dns_servers = {ip("9.9.9.9"), ip("9.9.9.9")};
  auto twice_added = launch_items(false);
  // A reference into twice_added, so the two agents below are added to that inventory itself. They
  // share an identifier and differ only in the program path.
  auto& items = std::get<std::vector<LaunchItem>>(twice_added.data);
  items.push_back(agent("org.example.twice", "/tmp/first"));
  items.push_back(agent("org.example.twice", "/tmp/second"));
  struct Case {
    const char* name;
    HostInventory before;
    HostInventory now;
    const char* id;
    FindingEvidence marker;  // an item only the later detection holds
  };
  const Case cases[] = {
      {"launch item listed twice", launch_items(false), twice_added, "PERSIST-LAUNCHD-001|org.example.twice",
       ev("launch_item.program_path", "/tmp/second")},
      {"profile listed twice", inventory(DeviceManagement{}), inventory(DeviceManagement{std::nullopt, {"P", "P"}}),
       "SYS-PROFILE-001|profile:P", ev("device_management.profile_added", "P")},
      {"DNS server listed twice", inventory(network), inventory(repeated_server), "NET-DNSCFG-001|dns:en0:9.9.9.9",
       ev("network.dns_server", "9.9.9.9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_with();
    engine.observe(c.before, 1000, false);
    engine.observe(c.now, 2000, false);
    // Fails unless there is exactly one record. The launch item row also shows which detection
    // won, by the path /tmp/second; in the other two rows the repeated entries are equal.
    const auto record = only_record(engine);
    EXPECT_EQ(record.finding.id, c.id);
    EXPECT_NE(std::find(record.finding.evidence.begin(), record.finding.evidence.end(), c.marker),
              record.finding.evidence.end());
  }
}

TEST(HostRuleEngine, PostureFindingKeepsItsHigherSeverity) {
  auto engine = engine_with();
  engine.observe(posture(SecurityControlState::enabled), 1000, false);
  engine.observe(posture(SecurityControlState::disabled), 2000, false);
  ASSERT_EQ(only_record(engine).finding.severity, Severity::high);
  // The previous posture is now disabled as well, so this detection no longer sees a change. The
  // merge keeps the stored severity and evidence and moves only the times: detected and last
  // observed become 3000, first observed stays 2000.
  engine.observe(posture(SecurityControlState::disabled), 3000, false);
  const auto record = only_record(engine);
  EXPECT_EQ(record.finding.severity, Severity::high);
  EXPECT_EQ(record.finding.evidence[1].value, "disabled_since_previous_check");
  EXPECT_EQ(record.finding.detected_at_unix_ms, 3000);
  EXPECT_EQ(record.first_observed_unix_ms, 2000);
  EXPECT_EQ(record.last_observed_unix_ms, 3000);
}

TEST(HostRuleEngine, OtherRulesReplaceTheStoredFindingWhole) {
  auto engine = engine_with();
  engine.observe(applications(SigningStatus::trusted), 1000, false);
  engine.observe(applications(SigningStatus::invalid), 2000, false);
  // Makes no finding and removes none, but sets the base back to trusted, so that the unsigned
  // state at 4000 is again a change from trusted.
  engine.observe(applications(SigningStatus::trusted), 3000, false);
  engine.observe(applications(SigningStatus::unsigned_), 4000, false);
  const auto record = only_record(engine);
  EXPECT_EQ(record.finding.severity, Severity::high);  // critical replaced by the later high
  EXPECT_EQ(record.first_observed_unix_ms, 2000);
  EXPECT_EQ(record.last_observed_unix_ms, 4000);
}

TEST(HostRuleEngine, PruneRemovesOnlyFindingsBeforeTheCutoff) {
  auto engine = engine_with();
  engine.observe(posture(SecurityControlState::disabled), 1000, false);
  // The finding was last observed at 1000, which is not before a cutoff of 1000, so it stays; with
  // 1001 it goes.
  EXPECT_FALSE(engine.prune_before(1000));
  EXPECT_EQ(engine.findings().size(), 1u);
  EXPECT_TRUE(engine.prune_before(1001));
  EXPECT_TRUE(engine.findings().empty());
  // Pruning touches findings only. The inventories remain as the base for later comparisons.
  EXPECT_TRUE(engine.persistent_state().inventories.contains(InventoryKind::security_posture));
  // The index follows: the same detection comes back as a new record.
  engine.observe(posture(SecurityControlState::disabled), 2000, false);
  EXPECT_EQ(only_record(engine).first_observed_unix_ms, 2000);
}

TEST(HostRuleEngine, DisabledRuleLosesItsFindingsForGood) {
  auto engine = engine_with();
  engine.observe(posture(SecurityControlState::disabled), 1000, false);
  engine.observe(applications(SigningStatus::trusted), 1000, false);
  engine.set_disabled_rules({"SYS-POSTURE-001"});
  EXPECT_TRUE(engine.findings().empty());
  engine.observe(posture(SecurityControlState::disabled), 2000, false);
  EXPECT_TRUE(engine.findings().empty());
  const auto skipped = engine.evaluation().skipped_rules;
  // A disabled rule is not listed as skipped: that list is for enabled rules that cannot run.
  EXPECT_TRUE(
      std::none_of(skipped.begin(), skipped.end(), [](const auto& s) { return s.rule_id == "SYS-POSTURE-001"; }));
  // Enabling the rule again brings nothing back by itself. The finding returns with the next
  // posture inventory, as a new record first observed at 3000.
  engine.set_disabled_rules({});
  EXPECT_TRUE(engine.findings().empty());
  engine.observe(posture(SecurityControlState::disabled), 3000, false);
  EXPECT_EQ(only_record(engine).first_observed_unix_ms, 3000);
}

// The skipped entry of `id`, or an entry naming no rule.
SkippedRule skipped_entry(const std::vector<SkippedRule>& skipped, std::string_view id) {
  const auto found =
      std::find_if(skipped.begin(), skipped.end(), [&](const SkippedRule& s) { return s.rule_id == id; });
  // The empty entry makes a comparison with the expected one fail cleanly, where reading through
  // end() would be undefined.
  return found == skipped.end() ? SkippedRule{} : *found;
}

TEST(HostRuleEngine, SkippedRulesNameWhatIsMissing) {
  auto engine = engine_with();
  auto skipped = engine.evaluation().skipped_rules;
  // Before any inventory has arrived, no rule can run, so the skipped list is as long as the rule
  // list.
  ASSERT_EQ(skipped.size(), engine.rule_ids().size());
  EXPECT_EQ(skipped[0], (SkippedRule{"PERSIST-LAUNCHD-001", {Capability::launch_item_inventory}}));
  EXPECT_EQ(skipped_entry(skipped, "APP-LABEL-001"),
            (SkippedRule{"APP-LABEL-001", {Capability::launch_item_inventory}}));
  engine.observe(launch_items(false), 1000, false);
  skipped = engine.evaluation().skipped_rules;
  std::vector<std::string> ids;
  for (const auto& s : skipped) ids.push_back(s.rule_id);
  const auto all = engine.rule_ids();
  // Launch items that hold no login item give PERSIST-LOGIN-001 nothing to read.
  std::vector<std::string> expected{"PERSIST-LOGIN-001"};
  // Passes over the first three rows of the rule list, which read launch items; PERSIST-LOGIN-001
  // is one of them and was put in by hand above. A new launch item rule among those rows changes
  // this offset.
  expected.insert(expected.end(), all.begin() + 3, all.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(skipped[0], (SkippedRule{"PERSIST-LOGIN-001", {}}));
  EXPECT_EQ(skipped_entry(skipped, "APP-SIGN-002"), (SkippedRule{"APP-SIGN-002", {Capability::application_inventory}}));
  // Launch items are held now, so no capability is missing. What the rule still lacks is the
  // catalog, which is not a capability, hence the empty list.
  EXPECT_EQ(skipped_entry(skipped, "APP-LABEL-001"), (SkippedRule{"APP-LABEL-001", {}}));
}

TEST(HostRuleEngine, ListsTheHostRowsInListOrder) {
  std::vector<std::string> listed;
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    if (row.engine == nolt_shared::rules::RuleEngine::host) listed.emplace_back(row.id);
  }
  // Keeps the comparison below from passing on two empty lists.
  EXPECT_GT(listed.size(), 1u);
  EXPECT_EQ(engine_with().rule_ids(), listed);
}

TEST(HostRuleEngine, ApplyCapabilitiesSetsOnlyTheInventoryFlags) {
  auto engine = engine_with();
  engine.observe(launch_items(false), 1000, false);
  engine.observe(inventory(std::vector<ProcessRecord>{}), 1000, false);
  engine.observe(inventory(DeviceManagement{}, InventoryStatus::unavailable), 1000, false);
  CollectorCapabilities capabilities;
  // Presets the flags alternately to true and false, so that both a flag wrongly overwritten and
  // an inventory flag left alone can show up.
  for (std::size_t k = 0; k < nolt_schema::domain::kCapabilityCount; ++k) {
    capabilities.set(static_cast<Capability>(k), k % 2 == 0);
  }
  engine.apply_capabilities(capabilities);
  for (std::size_t k = 0; k < nolt_schema::domain::kCapabilityCount; ++k) {
    const auto c = static_cast<Capability>(k);
    SCOPED_TRACE(nolt_schema::domain::capability_name(c));
    // Indexes below 11 are not inventory flags and must keep their preset: 10 stays true, 9 stays
    // false. From 11 on, only the two kinds collected above are true; device management was
    // observed but unavailable, so it is false like the kinds never seen.
    const bool expected =
        k < 11 ? k % 2 == 0 : (c == Capability::launch_item_inventory || c == Capability::process_inventory);
    EXPECT_EQ(capabilities.has(c), expected);
  }
}

TEST(HostRuleEngine, PersistentStateLeavesOutProcessesAndSockets) {
  auto engine = engine_with();
  for (std::size_t k = 0; k < nolt_schema::host::kInventoryKindCount; ++k) {
    HostInventory i;
    // No kind is set on the inventory; the type held in data determines it. A new kind needs a
    // case here.
    switch (static_cast<InventoryKind>(k)) {
      case InventoryKind::launch_items: i.data = std::vector<LaunchItem>{}; break;
      case InventoryKind::applications: i.data = std::vector<InstalledApplication>{}; break;
      case InventoryKind::processes: i.data = std::vector<ProcessRecord>{}; break;
      case InventoryKind::listening_sockets: i.data = std::vector<ListeningSocket>{}; break;
      case InventoryKind::process_traffic: i.data = std::vector<nolt_schema::host::ProcessTraffic>{}; break;
      case InventoryKind::network_configuration: i.data = NetworkConfiguration{}; break;
      case InventoryKind::security_posture: i.data = std::vector<SecurityControl>{}; break;
      case InventoryKind::system_extensions: i.data = std::vector<nolt_schema::host::SystemExtension>{}; break;
      case InventoryKind::device_management: i.data = DeviceManagement{}; break;
    }
    engine.observe(std::move(i), 1000, false);
  }
  std::vector<InventoryKind> kept;
  for (const auto& [kind, stored] : engine.persistent_state().inventories) kept.push_back(kind);
  // Processes and listening sockets are missing because no rule compares them with a previous
  // inventory. A first rule that does so needs its kind stored, and this list extended.
  EXPECT_EQ(kept, (std::vector<InventoryKind>{InventoryKind::launch_items, InventoryKind::applications,
                                              InventoryKind::process_traffic, InventoryKind::network_configuration,
                                              InventoryKind::security_posture, InventoryKind::system_extensions,
                                              InventoryKind::device_management}));
  // Across a restart the two left out count as missing until they come again.
  auto restored = engine_with(engine.persistent_state());
  CollectorCapabilities capabilities;
  restored.apply_capabilities(capabilities);
  EXPECT_FALSE(capabilities.process_inventory);
  EXPECT_FALSE(capabilities.listening_socket_inventory);
  EXPECT_TRUE(capabilities.device_management);
}

TEST(HostRuleEngine, ClearEmptiesTheStateButKeepsTheDisabledSet) {
  auto engine = engine_with();
  engine.set_disabled_rules({"SYS-POSTURE-001"});
  engine.observe(launch_items(false), 1000, false);
  engine.observe(applications(SigningStatus::trusted), 1000, false);
  engine.observe(applications(SigningStatus::unsigned_), 2000, false);
  engine.clear();
  EXPECT_EQ(engine.persistent_state(), HostState{});
  // The emptied state would allow a finding here, since a disabled control needs no base. None
  // appears because the rule is still disabled.
  engine.observe(posture(SecurityControlState::disabled), 3000, false);
  EXPECT_TRUE(engine.findings().empty());
  // The merge index was emptied with the findings.
  engine.observe(applications(SigningStatus::trusted), 4000, false);
  // Gives the same id as the finding from 2000. An index entry left over from before clear would
  // point to position 0 of an emptied list; a new record with first observation 5000 shows that it
  // is gone.
  engine.observe(applications(SigningStatus::unsigned_), 5000, false);
  EXPECT_EQ(only_record(engine).first_observed_unix_ms, 5000);
}

TEST(HostRuleEngine, NewDnsServerIsReportedOnce) {
  auto engine = engine_with();
  auto configuration = [](std::vector<nolt_shared::IpAddress> servers) {
    NetworkConfiguration c;
    c.primary_interface = "en0";
    c.router = ip("192.168.1.1");
    c.dns_servers = std::move(servers);
    return inventory(c);
  };
  engine.observe(configuration({ip("1.1.1.1")}), 1000, false);  // baseline, recorded as known
  engine.observe(configuration({ip("1.1.1.1"), ip("9.9.9.9")}), 2000, false);
  EXPECT_EQ(finding_ids(engine), std::vector<std::string>{"NET-DNSCFG-001|dns:en0:9.9.9.9"});
  engine.observe(configuration({ip("1.1.1.1"), ip("9.9.9.9")}), 3000, false);
  // At 3000 the server is already known for this network, so there is no new detection and the
  // last observation stays at 2000.
  EXPECT_EQ(only_record(engine).last_observed_unix_ms, 2000);
  const auto known = engine.persistent_state().known_dns_servers;
  // Known servers are kept per interface and router, while the finding id names only the interface
  // and the server. The baseline server is in the set too, though it was never reported.
  EXPECT_EQ(known.at("en0|192.168.1.1"), (std::set<nolt_shared::IpAddress>{ip("1.1.1.1"), ip("9.9.9.9")}));
}

TEST(HostRuleEngine, DamagedStateIsReadSafely) {
  HostState damaged;
  // A processes inventory filed under launch items, and a repeated finding id.
  damaged.inventories[InventoryKind::launch_items] = {500, inventory(std::vector<ProcessRecord>{})};
  HostFindingRecord first;
  first.finding.id = "SYS-POSTURE-001|filevault";
  first.finding.rule_id = "SYS-POSTURE-001";
  first.finding.severity = Severity::critical;
  first.first_observed_unix_ms = 10;
  // Same id, but another severity and first observation, so the two records can be told apart
  // after the merge.
  HostFindingRecord second = first;
  second.finding.severity = Severity::low;
  second.first_observed_unix_ms = 20;
  damaged.findings = {first, second};

  auto engine = engine_with(damaged);
  // The process list filed under launch items must not serve as a base. This then counts as a
  // first inventory, and the /tmp agent adds no third finding to the two counted below.
  engine.observe(launch_items(true), 1000, false);
  engine.observe(posture(SecurityControlState::disabled), 2000, false);
  const auto state = engine.persistent_state();
  ASSERT_EQ(state.findings.size(), 2u);
  EXPECT_EQ(state.findings[0].first_observed_unix_ms, 10);
  EXPECT_EQ(state.findings[0].last_observed_unix_ms, 2000);  // the first record took the merge
  // The stored critical is higher than what a disabled control gives, and posture findings keep
  // the higher severity.
  EXPECT_EQ(state.findings[0].finding.severity, Severity::critical);
  EXPECT_EQ(state.findings[1], second);
}

TEST(HostRuleEngine, SameInputsGiveTheSameState) {
  auto feed = [](HostRuleEngine& engine) {
    engine.observe(launch_items(false), 1000, false);
    engine.observe(launch_items(true), 2000, false);
    engine.observe(posture(SecurityControlState::disabled), 2000, false);
    engine.observe(applications(SigningStatus::trusted), 3000, false);
    engine.observe(applications(SigningStatus::unsigned_), 4000, false);
    // Removes nothing, as the earliest finding was last observed at 2000; it only makes the call
    // part of the compared sequence.
    engine.prune_before(1500);
  };
  auto a = engine_with();
  auto b = engine_with();
  feed(a);
  feed(b);
  EXPECT_EQ(a.persistent_state(), b.persistent_state());
  EXPECT_EQ(a.evaluation().findings, b.evaluation().findings);
  EXPECT_EQ(a.evaluation().skipped_rules, b.evaluation().skipped_rules);
}

}  // namespace
}  // namespace nolt_risk::host
