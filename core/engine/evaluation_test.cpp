// The risk evaluation road and the roads that meet in it, over the real
// rule engines: correlation, rule settings, trust, automatic blocks.

#include <algorithm>

#include <gtest/gtest.h>

#include "core/engine/core_fixture.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using namespace nolt_core::testing;

const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";
// Trust compares path and signer together, so this text must equal the signer that the test flows
// produce. It is defined after kTool because it copies that string during start-up.
const domain::TrustSubject kToolSubject{kTool, "unsigned"};

// An outbound flow of Tool to an uncommon port: one NET-PORT-001 finding.
FlowSpec uncommon_port(std::uint64_t flow, std::int64_t at, std::string path = kTool) {
  // The process instance is the one the unconfirmed-flow test gives its file event, so there the
  // flow's unconfirmed state is what keeps the two apart.
  return FlowSpec{.flow = flow,
                  .wall_ms = at,
                  .port = 4444,
                  .process_instance_id = "instance-1",
                  .executable_path = std::move(path)};
}

// Keeps the order of the findings. An empty result means that the rule found nothing or that its
// findings were removed.
std::vector<domain::SecurityFinding> of_rule(const std::vector<domain::SecurityFinding>& findings,
                                             std::string_view rule) {
  std::vector<domain::SecurityFinding> out;
  std::copy_if(findings.begin(), findings.end(), std::back_inserter(out),
               [&](const auto& f) { return f.rule_id == rule; });
  return out;
}

// The reference points into `rules`, so a status taken from a temporary list must be used or
// copied within the same statement. An unknown id throws and ends the test at once, instead of
// reading past the end.
const nolt_api::RuleStatus& status_of(const std::vector<nolt_api::RuleStatus>& rules, std::string_view id) {
  auto found = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.rule_id == id; });
  if (found == rules.end()) throw std::runtime_error("no rule " + std::string(id));
  return *found;
}

class EvaluationTest : public CoreTest {
 protected:
  // Returns the findings of the snapshot and not those of the evaluation result, so the tests see
  // what the core hands to the application.
  std::vector<domain::SecurityFinding> evaluate_now() {
    auto r = core().evaluate();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return snap().findings;
  }
};

// The file event and the flow are tied together by process instance "p-1". The read is at kNow -
// 2,000, the connection follows 500 ms later and the byte count another 500 ms after that, so the
// read comes before the sending.
TEST_F(EvaluationTest, ReadingAKeyThenSendingAMegabyteIsAFileNetworkFinding) {
  ASSERT_TRUE(
      ingest(
          file_envelope(
              {.event = 1, .wall_ms = kNow - 2'000, .path = "/Users/u/.ssh/id_ed25519", .process_instance_id = "p-1"}))
          .ok());
  FlowSpec flow{.flow = 7, .wall_ms = kNow - 1'500, .process_instance_id = "p-1"};
  ASSERT_TRUE(ingest(network_envelope(flow)).ok());
  // The same flow number is sent again as a statistics event, which makes the megabyte an update
  // of the existing flow and not a second one.
  flow.wall_ms = kNow - 1'000;
  flow.bytes_sent = 1'000'000;
  flow.event = nolt::v1::FLOW_EVENT_KIND_STATISTICS;
  ASSERT_TRUE(ingest(network_envelope(flow), kNow).ok());

  const auto s = snapshot_at(kNow + 1'000);
  ASSERT_EQ(s.file_flow_correlations.size(), 1u);
  const auto& correlation = s.file_flow_correlations[0];
  EXPECT_EQ(correlation.quality, domain::EvidenceQuality::correlated);
  EXPECT_FLOAT_EQ(correlation.confidence, 0.85f);
  // The correlation carries the time of the file event itself, not the time it was ingested or
  // evaluated.
  EXPECT_EQ(correlation.earliest_read_unix_ms, kNow - 2'000);
  const auto file_net = of_rule(s.findings, "FILE-NET-001");
  ASSERT_EQ(file_net.size(), 1u);
  EXPECT_EQ(file_net[0].severity, domain::Severity::high);
  EXPECT_EQ(status_of(s.rules, "FILE-NET-001").state, nolt_api::RuleState::active);
}

TEST_F(EvaluationTest, UnconfirmedFlowsReachNeitherRulesNorCorrelation) {
  ASSERT_TRUE(ingest(file_envelope({.event = 1, .wall_ms = kNow - 10, .process_instance_id = "instance-1"})).ok());
  auto attempted = uncommon_port(1, kNow);
  attempted.event = nolt::v1::FLOW_EVENT_KIND_ATTEMPTED;
  ASSERT_TRUE(ingest(network_envelope(attempted)).ok());
  // The result is read directly because it carries the correlations as the evaluation made them;
  // the snapshot is used afterwards to show that the flow itself was kept.
  auto r = core().evaluate();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->correlations.empty());
  EXPECT_TRUE(of_rule(r->findings, "NET-PORT-001").empty());
  EXPECT_EQ(snap().flows.size(), 1u);  // stored all the same
}

TEST_F(EvaluationTest, RuleSettingsDisableAndReorder) {
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  ASSERT_FALSE(of_rule(evaluate_now(), "NET-PORT-001").empty());

  // The three values are enabled, severity override and automatic block. Automatic blocking is
  // switched on together with disabling, to show that disabled findings are gone before blocks are
  // considered.
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {false, std::nullopt, true}).ok());
  const auto after = snap();
  EXPECT_TRUE(of_rule(after.findings, "NET-PORT-001").empty());
  EXPECT_EQ(status_of(after.rules, "NET-PORT-001").state, nolt_api::RuleState::disabled);
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());  // a disabled rule never blocks

  // Skipped and disabled: reported disabled, with no missing capabilities.
  ASSERT_TRUE(core().update_rule_setting("NET-INBOUND-001", {false, std::nullopt, false}).ok());
  const auto inbound = status_of(core().rule_statuses(), "NET-INBOUND-001");
  EXPECT_EQ(inbound.state, nolt_api::RuleState::disabled);
  EXPECT_TRUE(inbound.missing_capabilities.empty());
  // The skipped list drops disabled rules as well, so a rule is not reported as both skipped and
  // disabled.
  EXPECT_TRUE(std::none_of(core().skipped_rules().begin(), core().skipped_rules().end(),
                           [](const auto& s) { return s.rule_id == "NET-INBOUND-001"; }));

  // The override is applied before sorting, so "critical" brings the finding to the front, and
  // "low" below sends it to the back.
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, domain::Severity::critical, false}).ok());
  const auto findings = snap().findings;
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.front().rule_id, "NET-PORT-001");
  EXPECT_EQ(findings.front().severity, domain::Severity::critical);
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, domain::Severity::low, false}).ok());
  const auto lowered = snap().findings;
  EXPECT_EQ(lowered.back().rule_id, "NET-PORT-001");
  EXPECT_EQ(status_of(core().rule_statuses(), "NET-PORT-001").severity_override, domain::Severity::low);
}

TEST_F(EvaluationTest, TrustingABehaviourRemovesOnlyThatRulesFindingForThatProgram) {
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  const auto before = evaluate_now();
  const auto port = of_rule(before, "NET-PORT-001");
  ASSERT_EQ(port.size(), 1u);
  ASSERT_EQ(port[0].trust_subject, kToolSubject);
  // The other rules' findings for the same flow are counted, so that the check after trusting
  // proves that they stayed.
  const std::size_t others = before.size() - 1;

  // The last value tells trusting from untrusting. The request is accepted because the evaluation
  // above left a finding with this rule and this program.
  ASSERT_TRUE(core().update_trust({"NET-PORT-001", kToolSubject, true}, kNow).ok());
  auto s = snap();
  EXPECT_TRUE(of_rule(s.findings, "NET-PORT-001").empty());
  EXPECT_EQ(s.findings.size(), others);
  ASSERT_EQ(s.trusted_behaviors.size(), 1u);
  // The hidden finding is not lost from view altogether: it is counted under the trust entry that
  // hid it.
  EXPECT_EQ(s.trusted_behaviors[0].suppressed_findings, 1u);
  EXPECT_EQ(s.trusted_behaviors[0].trusted_at_unix_ms, kNow);

  // Again: nothing changes. Another rule that no finding names: refused.
  ASSERT_TRUE(core().update_trust({"NET-PORT-001", kToolSubject, true}, kNow + 5).ok());
  EXPECT_EQ(core().trust_state().behaviors.size(), 1u);
  auto refused = core().update_trust({"NET-UPLOAD-001", kToolSubject, true}, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "core.not_trustable: no current finding of this rule names this program");

  // Untrusting a pair never trusted succeeds; untrusting the real one brings the finding back.
  ASSERT_TRUE(core().update_trust({"NET-UPLOAD-001", kToolSubject, false}, kNow).ok());
  ASSERT_TRUE(core().update_trust({"NET-PORT-001", kToolSubject, false}, kNow).ok());
  // The update evaluates again by itself; no explicit evaluation is needed before the snapshot.
  EXPECT_EQ(of_rule(snap().findings, "NET-PORT-001").size(), 1u);
}

TEST_F(EvaluationTest, BinaryTrustVerifiesRevokesAndForgets) {
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  const std::size_t findings = evaluate_now().size();
  ASSERT_GT(findings, 0u);
  domain::Sha256 digest{};
  digest[0] = 1;
  // Differs from `digest` in its second byte alone, which is enough to count as another program.
  domain::Sha256 other = digest;
  other[1] = 2;

  // An approval with a digest also counts as verified at once, so the findings disappear without a
  // separate observation.
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryApprove{digest}, kNow).ok());
  auto s = snap();
  EXPECT_TRUE(s.findings.empty());  // every rule's finding of a verified binary goes
  ASSERT_EQ(s.trusted_binaries.size(), 1u);
  EXPECT_TRUE(s.trusted_binaries[0].verified);
  EXPECT_EQ(s.trusted_binaries[0].suppressed_findings, findings);
  // A second approval is refused with the same code as a trust request that no current finding
  // backs.
  auto twice = core().update_binary_trust(kToolSubject, BinaryApprove{digest}, kNow);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code, "core.not_trustable");

  // A restart forgets what was verified: the findings are back, the approval stays.
  reopen(kNow + 10);
  // Verification lives in memory while the approval is stored, so after reopening the entry is
  // listed as unverified and hides nothing.
  s = snap();
  EXPECT_EQ(s.findings.size(), findings);
  ASSERT_EQ(s.trusted_binaries.size(), 1u);
  EXPECT_FALSE(s.trusted_binaries[0].verified);
  // Observing the approved digest verifies the binary again and hides its findings without a new
  // approval.
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryObserved{digest}, kNow).ok());
  EXPECT_TRUE(snap().findings.empty());
  const auto evaluated_at = core().last_evaluation();
  // The time passed in is 50 ms later, so an evaluation would be visible as a changed evaluation
  // time.
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryObserved{digest}, kNow + 50).ok());
  EXPECT_EQ(core().last_evaluation(), evaluated_at);  // already verified: nothing runs

  // A behaviour trust, then a different digest: approval and behaviours go.
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryRevoke{}, kNow).ok());
  // Possible only after the revoke above, which brings the findings back; a behaviour can be
  // trusted only while a finding names it.
  ASSERT_TRUE(core().update_trust({"NET-PORT-001", kToolSubject, true}, kNow).ok());
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryRevoke{}, kNow).ok());  // no entry: no change
  EXPECT_EQ(core().trust_state().behaviors.size(), 1u);                              // a revoke keeps behaviours
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryApprove{digest}, kNow).ok());
  // A different digest under the same path and signer means that the program has changed. That
  // withdraws the approval and the behaviours trusted for it, whereas a revoke by the user leaves
  // the behaviours.
  ASSERT_TRUE(core().update_binary_trust(kToolSubject, BinaryObserved{other}, kNow).ok());
  EXPECT_TRUE(core().trust_state().binaries.empty());
  EXPECT_TRUE(core().trust_state().behaviors.empty());
  EXPECT_TRUE(snap().trusted_binaries.empty());
}

TEST_F(EvaluationTest, TheTrustListHoldsAtMost1024Entries) {
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  (void)evaluate_now();
  domain::TrustState full;
  // Behaviours and binaries share one limit: 1000 + 24 = 1024 entries. The state is written
  // straight to the store and loaded by reopening, which avoids needing a finding for each entry.
  for (int i = 0; i < 1000; ++i) full.behaviors.push_back({"R", {"/opt/b" + std::to_string(i), "s"}, 1});
  for (int i = 0; i < 24; ++i) full.binaries.push_back({{"/opt/x" + std::to_string(i), "s"}, {}, 1});
  ASSERT_TRUE(core().store().save_trust_state(full).ok());
  reopen();
  // Both requests have run before the loop body starts. Each one must be refused, because the
  // limit covers new entries of either kind.
  for (auto r : {core().update_trust({"NET-PORT-001", kToolSubject, true}, kNow),
                 core().update_binary_trust(kToolSubject, BinaryApprove{}, kNow)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "core.trust_list_full: the trust list already holds 1024 entries");
  }
  // With 1,023 entries there is room for exactly one more, so the same request now succeeds.
  full.binaries.pop_back();
  ASSERT_TRUE(core().store().save_trust_state(full).ok());
  reopen();
  EXPECT_TRUE(core().update_trust({"NET-PORT-001", kToolSubject, true}, kNow).ok());
}

TEST_F(EvaluationTest, AutomaticBlocksSpareWhatTheUserAllowedOrApproved) {
  // Automatic blocking is on before the flows arrive, so their findings are not held back as older
  // than the setting.
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, std::nullopt, true}).ok());
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  // The two flows lead to the same executable, and the path check in the list being built keeps
  // the result at one block.
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(2, kNow - 5))).ok());  // same program, same path
  (void)evaluate_now();
  auto programs = core().enforcement_state().blocked_programs;
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].executable_path, kTool);
  EXPECT_EQ(programs[0].source, domain::BlockSource::automatic);
  EXPECT_EQ(programs[0].rule_id, "NET-PORT-001");
  EXPECT_EQ(programs[0].scope, std::nullopt);

  // Unblocked by the user: never blocked automatically again.
  ASSERT_TRUE(core().update_block({kTool, std::nullopt, false, std::nullopt}, kNow).ok());
  (void)evaluate_now();
  // The rule still has its automatic block setting and the flows are still there; what holds the
  // block back is the user's decision on this path.
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());

  // An approved binary, verified or not, is never blocked automatically.
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, std::nullopt, false}).ok());
  // A second program is used because the first is now exempt by the user's choice. The setting is
  // off while it is found, so that the approval can be made before any block.
  const std::string other = "/Applications/Other.app/Contents/MacOS/Other";
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(3, kNow, other))).ok());
  (void)evaluate_now();
  ASSERT_TRUE(core().update_binary_trust({other, "unsigned"}, BinaryApprove{}, kNow).ok());
  // An observation without a digest cannot confirm the approval, so it withdraws it just as a
  // different digest would.
  ASSERT_TRUE(core().update_binary_trust({other, "unsigned"}, BinaryObserved{std::nullopt}, kNow).ok());
  EXPECT_TRUE(core().trust_state().binaries.empty());  // unmeasured: approval withdrawn
  ASSERT_TRUE(core().update_binary_trust({other, "unsigned"}, BinaryApprove{}, kNow).ok());
  reopen();  // approved, no longer verified: its findings are back
  // Makes sure that a finding is visible, so the empty block list at the end cannot be explained
  // by the finding having been hidden.
  ASSERT_FALSE(of_rule(snap().findings, "NET-PORT-001").empty());
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, std::nullopt, true}).ok());
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());
}

// Turning automatic blocking on says "from now on": a program the rule had
// already found is left to the user, one it finds afterwards is blocked, and
// the block is dated when it was made. The same holds across a restart.
TEST_F(EvaluationTest, AutomaticBlockingTakesInOnlyWhatIsFoundFromThenOn) {
  const std::string earlier = "/opt/earlier/tool";
  const std::string later = "/opt/later/tool";
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow - 60'000, earlier))).ok());
  ASSERT_FALSE(of_rule(evaluate_now(), "NET-PORT-001").empty());

  // Moves the core's clock to kNow before the setting changes, so the finding from kNow - 60'000
  // lies clearly before the moment of switching on.
  ASSERT_TRUE(core().tick(kNow).ok());
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, std::nullopt, true}).ok());
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty()) << "found before: not blocked at once";

  ASSERT_TRUE(ingest(network_envelope(uncommon_port(2, kNow + 5'000, later))).ok());
  // The finding dates from kNow + 5'000 and the clock now stands at kNow + 7'000. The gap lets the
  // check below tell the time of the block from the time of the finding.
  ASSERT_TRUE(core().tick(kNow + 7'000).ok());
  (void)evaluate_now();
  auto programs = core().enforcement_state().blocked_programs;
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].executable_path, later);
  EXPECT_EQ(programs[0].blocked_at_unix_ms, kNow + 7'000) << "the block's own time, not the finding's";

  // The earlier program acts again: the rule finds it anew, so it is blocked.
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(3, kNow + 8'000, earlier))).ok());
  ASSERT_TRUE(core().tick(kNow + 9'000).ok());
  (void)evaluate_now();
  ASSERT_EQ(core().enforcement_state().blocked_programs.size(), 2u);

  // Turned off and on again after a restart: only later findings count.
  ASSERT_TRUE(core().update_block({later, std::nullopt, false, std::nullopt}, kNow + 9'000).ok());
  ASSERT_TRUE(core().update_block({earlier, std::nullopt, false, std::nullopt}, kNow + 9'000).ok());
  ASSERT_TRUE(core().update_rule_setting("NET-PORT-001", {true, std::nullopt, false}).ok());
  const std::string third = "/opt/third/tool";
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(4, kNow + 10'000, third))).ok());
  (void)evaluate_now();
  // Written to the store behind the running core's back, so the core first learns of the setting
  // on reopening. That puts the start of automatic blocking at the restart, after the third
  // program was found.
  ASSERT_TRUE(
      core().store().save_rule_settings(domain::RuleSettings{{{"NET-PORT-001", {true, std::nullopt, true}}}}).ok());
  reopen();
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty()) << "known before the restart";
}

TEST_F(EvaluationTest, NothingChangedMeansTheEnforcementStateIsNotWritten) {
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  // Writes to the table are made to fail, so an evaluation that succeeds shows that it tried none.
  fail_writes(dir_.database(), "enforcement_state");
  fail_writes(dir_.database(), "enforcement_state", "UPDATE");
  EXPECT_TRUE(core().evaluate().ok());
  // With an automatic block due, the failed save fails the evaluation and
  // leaves the enforcement state as it was; the new setting stays in force.
  auto r = core().update_rule_setting("NET-PORT-001", {true, std::nullopt, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "store.sqlite");
  // The new state is saved before it replaces the one in memory, so the failed save leaves no
  // block that the store does not know.
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());
  EXPECT_TRUE(core().rule_settings().get("NET-PORT-001").auto_block);
}

TEST_F(EvaluationTest, DisablingAHostRuleDropsItsFindingsAtOnce) {
  // The first inventory serves as the baseline; the second holds 3 items against 1, and the
  // difference is what the host rules report.
  ASSERT_TRUE(ingest(launch_items_envelope(kNow, 1)).ok());
  ASSERT_TRUE(ingest(launch_items_envelope(kNow + 10, 3)).ok());  // two new agents appear
  const auto found = snap().findings;
  ASSERT_FALSE(found.empty());
  // A copy of the id, so that it does not depend on the snapshot taken before the rule was
  // disabled.
  const std::string rule = found.front().rule_id;
  ASSERT_TRUE(core().update_rule_setting(rule, {false, std::nullopt, false}).ok());
  EXPECT_TRUE(of_rule(snap().findings, rule).empty());
  // Looks inside the host engine itself: the findings must be dropped there, not just filtered out
  // of the snapshot.
  for (const auto& record : core().host_rules().persistent_state().findings) EXPECT_NE(record.finding.rule_id, rule);
  // The stored host state no longer holds them either.
  const auto stored = core().store().load_host_state();
  // Asserts both that loading worked and that a state exists, since the loop below reads through
  // the two.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  for (const auto& record : (*stored)->findings) EXPECT_NE(record.finding.rule_id, rule);
}

TEST_F(EvaluationTest, AFailedHostStateSaveFailsTheInventoryUncounted) {
  fail_writes(dir_.database(), "host_state", "UPDATE");
  fail_writes(dir_.database(), "host_state", "INSERT");
  // Held in a named string because the ingest call receives just a pointer and a length into it.
  // The core is called directly so that the full error, with its `counted` flag, can be checked.
  const std::string bytes = bytes_of(launch_items_envelope(kNow));
  auto r = core().ingest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().counted);
  EXPECT_EQ(r.error().error.code, "store.sqlite");
  // A storage failure is not the fault of the observation, so it must not raise the count of
  // rejected ones.
  EXPECT_EQ(core().diagnostics().rejected_observations, 0u);
}

TEST_F(EvaluationTest, SkippedRulesBeforeAnyDataAndAfterClear) {
  const auto& skipped = core().skipped_rules();
  ASSERT_FALSE(skipped.empty());
  // Rules are reported as skipped before any evaluation has run, because no capabilities are known
  // yet.
  EXPECT_EQ(status_of(core().rule_statuses(), "NET-UPLOAD-001").state, nolt_api::RuleState::skipped);
  EXPECT_EQ(status_of(core().rule_statuses(), "NET-UPLOAD-001").missing_capabilities,
            std::vector{domain::Capability::exact_byte_counters});
  ASSERT_TRUE(ingest(network_envelope(uncommon_port(1, kNow))).ok());
  (void)evaluate_now();
  EXPECT_EQ(status_of(core().rule_statuses(), "NET-PORT-001").state, nolt_api::RuleState::active);
  // Clearing takes the rules back to the state before any data: the port rule that was active is
  // skipped again, and the file rule lacks three capabilities.
  ASSERT_TRUE(core().clear().ok());
  EXPECT_EQ(status_of(core().rule_statuses(), "NET-PORT-001").state, nolt_api::RuleState::skipped);
  EXPECT_EQ(status_of(core().rule_statuses(), "FILE-NET-001").missing_capabilities.size(), 3u);
}

}  // namespace
}  // namespace nolt_core
