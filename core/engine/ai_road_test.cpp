// The AI steps that run outside the AI calls: novelty upkeep in maintenance
// and host-change candidates on the host road, only while AI is on.

#include <gtest/gtest.h>

#include "core/engine/core_fixture.h"

namespace nolt_core::testing {
namespace {

// Sends a whole configuration through ai_command, so the switch reaches the store the way a real
// command does and later loads see it. The ASSERT returns from this helper only: a refused command
// marks the test as failed, but the caller runs on.
void switch_ai(Core& core, bool enabled) {
  wire::AiCommand command;
  wire::AiConfiguration c;
  c.enabled = enabled;
  c.provider = wire::kAiProviderByos;
  c.endpoint = "http://localhost:11434";
  c.model_id = "m";
  c.daily_case_limit = 20;
  c.daily_leads_enabled = true;
  command.command = c;
  auto reply = core.ai_command(command, kNow);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
}

// Reads the state back from the store, so the tests judge what was saved and not what a call held
// in memory. When the load fails, the test is marked failed and an empty state comes back, so
// callers can read fields without touching an error result.
nolt_ai::session::LocalState ai_state(Core& core) {
  auto state = core.store().load_ai_state();
  EXPECT_TRUE(state.ok());
  return state.ok() ? *state : nolt_ai::session::LocalState{};
}

class AiSteps : public CoreTest {};

// One held flow goes through maintenance three times: with AI off it leaves no trace, with AI on
// it becomes one entry and one candidate, and after a clearing it stays out although the core
// still holds it.
TEST_F(AiSteps, MaintenanceLearnsHeldFlowsOnlyWhileAiIsOn) {
  FlowSpec flow;
  flow.wall_ms = kNow - 1000;
  ASSERT_TRUE(ingest(network_envelope(flow), kNow).ok());
  ASSERT_TRUE(core().maintain(kNow).ok());
  EXPECT_TRUE(ai_state(core()).metadata.novelty.empty());

  switch_ai(core(), true);
  ASSERT_TRUE(core().maintain(kNow).ok());
  const auto learnt = ai_state(core()).metadata.novelty;
  EXPECT_EQ(learnt.entries.size(), 1u);
  EXPECT_EQ(learnt.candidates.size(), 1u);

  // After clearing, flows seen up to the clearing time are not learnt again.
  wire::AiCommand clear;
  // The flow was last seen at kNow - 1000 and the history is cleared at kNow, so the flow lies
  // before the clearing mark and observe_novelty skips it in the next maintenance.
  clear.command = wire::ClearHistoryCommand{true};
  ASSERT_TRUE(core().ai_command(clear, kNow).ok());
  ASSERT_TRUE(core().maintain(kNow).ok());
  EXPECT_TRUE(ai_state(core()).metadata.novelty.empty());
}

// The first inventory arrives with AI off and yields no candidate, yet it still serves as the base
// for comparison. The second one, with two items, is therefore measured against one known item and
// gives one candidate, not two.
TEST_F(AiSteps, HostRoadTakesCandidatesOnlyWhileAiIsOn) {
  ASSERT_TRUE(ingest(launch_items_envelope(kNow - 2000, 1), kNow).ok());
  EXPECT_TRUE(ai_state(core()).host_candidates.empty());
  switch_ai(core(), true);
  ASSERT_TRUE(ingest(launch_items_envelope(kNow - 1000, 2), kNow).ok());
  const auto state = ai_state(core());
  ASSERT_EQ(state.host_candidates.size(), 1u);  // the one item that is new
  EXPECT_EQ(state.metadata.seen_pairs.size(), 1u);
}

}  // namespace
}  // namespace nolt_core::testing

namespace nolt_core::testing {
namespace {

constexpr const char* kFindingId = "NET-PORT-001|app";
// A minute before kNow, so assessments made a few milliseconds before or after the detection still
// lie in the past when the request is made.
constexpr std::int64_t kDetectedAt = kNow - 60'000;

// An explanation request for the one stored finding, over stored
// assessments and audits the test sets up.
class ExplanationReuse : public CoreTest {
 protected:
  // AI is switched on first, so each test starts with a stored configuration whose recipient and
  // model the assessments can match. The constructor itself uses EXPECT because a fatal gtest
  // assertion needs a void function to return from.
  ExplanationReuse() {
    switch_ai(core(), true);
    nolt_schema::domain::SecurityFinding finding;
    finding.id = kFindingId;
    finding.rule_id = "NET-PORT-001";
    finding.detected_at_unix_ms = kDetectedAt;
    EXPECT_TRUE(core().store().replace_findings(std::span(&finding, 1)).ok());
  }

  // Builds an assessment that fits what explain() asks for: the same finding and purpose, the
  // model "m" set by switch_ai, the current prompt version and an expiry one hour ahead. Cases
  // then alter one field to show that this field alone prevents reuse.
  static nolt_ai::session::StoredAssessment assessment(const std::string& id, std::int64_t created_at) {
    nolt_ai::session::StoredAssessment a;
    a.id = id;
    a.finding_id = kFindingId;
    a.purpose = nolt_ai::session::Purpose::explanation;
    a.model_id = "m";
    a.prompt_version = std::string(nolt_ai::session::kPromptVersion);
    a.created_at = created_at;
    a.expires_at = kNow + 3'600'000;
    return a;
  }

  // The id links this record to the assessment with the same id. Reuse needs both: the assessment
  // holds the answer, and the audit tells which recipient it came from.
  static nolt_ai::session::AuditRecord audit(const std::string& id, const std::string& recipient) {
    nolt_ai::session::AuditRecord a;
    a.id = id;
    a.recipient = recipient;
    a.sent_at = kNow - 1'000;
    a.status = "completed";
    return a;
  }

  // The configured endpoint as requests name it.
  std::string recipient() {
    auto r = ai_state(core()).metadata.configuration.recipient();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
  }

  // Loads the stored state and replaces just the two lists, so the configuration saved by
  // switch_ai survives. Saving a fresh LocalState here would lose it.
  void keep(std::vector<nolt_ai::session::StoredAssessment> assessments,
            std::vector<nolt_ai::session::AuditRecord> audits) {
    auto state = ai_state(core());
    state.assessments = std::move(assessments);
    state.audits = std::move(audits);
    ASSERT_TRUE(core().store().save_ai_state(state).ok());
  }

  // Asks at kNow, the same time that the expiry and the audit times are counted from.
  CoreResult<wire::AiReply> explain(std::int32_t purpose = wire::kAiPurposeExplanation) {
    wire::AiPrepareRequest request;
    request.purpose = purpose;
    request.finding_id = kFindingId;
    return core().ai_prepare_request(request, kNow);
  }
};

// The cases share one core, and each overwrites the lists of the case before. A reused answer
// carries the stored assessment and no prepared request; otherwise the reply carries a prepared
// request and no assessment. The times sit on the edge: an assessment made exactly at the
// detection is reused, one made a millisecond earlier is not.
TEST_F(ExplanationReuse, AnswersWithTheNewestMatchingStoredExplanation) {
  const std::string kRecipient = recipient();
  using nolt_ai::session::Purpose;
  using nolt_ai::session::StoredAssessment;
  // Takes the assessment by value and hands back the altered copy, so a table row can name its one
  // deviation in place.
  const auto changed = [](StoredAssessment a, auto change) {
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<StoredAssessment> assessments;
    std::vector<nolt_ai::session::AuditRecord> audits;
    const char* reused;  // nullptr: a new request is prepared
  };
  // clang-format off
  const Case cases[] = {
      {"one match", {assessment("a1", kDetectedAt)}, {audit("a1", kRecipient)}, "a1"},
      {"the newest of several",
       {assessment("a1", kDetectedAt + 5), assessment("a2", kDetectedAt + 9), assessment("a3", kDetectedAt + 7)},
       {audit("a1", kRecipient), audit("a2", kRecipient), audit("a3", kRecipient)},
       "a2"},
      {"equal times: the later stored",
       {assessment("a1", kDetectedAt + 5), assessment("a2", kDetectedAt + 5)},
       {audit("a2", kRecipient), audit("a1", kRecipient)},
       "a2"},
      {"the newest without its audit is passed over",
       {assessment("a1", kDetectedAt + 5), assessment("a2", kDetectedAt + 9)},
       {audit("a1", kRecipient)},
       "a1"},
      {"made before the finding's detection", {assessment("a1", kDetectedAt - 1)}, {audit("a1", kRecipient)}, nullptr},
      {"another model", {changed(assessment("a1", kDetectedAt), [](auto& a) { a.model_id = "other"; })},
       {audit("a1", kRecipient)}, nullptr},
      {"another prompt version",
       {changed(assessment("a1", kDetectedAt), [](auto& a) { a.prompt_version = "nolt-ai-2.6"; })},
       {audit("a1", kRecipient)}, nullptr},
      {"sent to another recipient", {assessment("a1", kDetectedAt)}, {audit("a1", "https://other.example")}, nullptr},
      {"another finding", {changed(assessment("a1", kDetectedAt), [](auto& a) { a.finding_id = "other"; })},
       {audit("a1", kRecipient)}, nullptr},
      {"a connection test", {changed(assessment("a1", kDetectedAt), [](auto& a) { a.purpose = Purpose::connection_test; })},
       {audit("a1", kRecipient)}, nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep(c.assessments, c.audits);
    auto state_before = ai_state(core());
    // Drops requests that an earlier case may have left, so an empty pending list after a reuse
    // proves that this call added none. The same copy is the base for the comparisons of budget
    // and assessments below.
    state_before.pending.clear();
    ASSERT_TRUE(core().store().save_ai_state(state_before).ok());
    const auto reply = explain();
    if (c.reused != nullptr) {
      ASSERT_TRUE(reply.ok()) << reply.error().to_string();
      ASSERT_TRUE(reply->assessment.has_value());
      // The id tells which of several stored assessments was picked. With times of +5, +9 and +7
      // it must be "a2", which is neither the first nor the last in the list.
      EXPECT_EQ(reply->assessment->id, c.reused);
      EXPECT_FALSE(reply->prepared.has_value());
      EXPECT_TRUE(reply->status.has_value());
      // Nothing else changes: no pending request, no budget use.
      const auto after = ai_state(core());
      EXPECT_TRUE(after.pending.empty());
      // Compared with the count before the call and not with zero, since cases that prepare a
      // request may have used budget already.
      EXPECT_EQ(after.metadata.used_cases, state_before.metadata.used_cases);
      EXPECT_EQ(after.assessments, state_before.assessments);
    } else {
      // Not reused: the request goes on to be prepared anew.
      ASSERT_TRUE(reply.ok()) << reply.error().to_string();
      EXPECT_FALSE(reply->assessment.has_value());
      EXPECT_TRUE(reply->prepared.has_value());
    }
  }
}

// A matching assessment and its audit are in place, so the switch is the one thing that stops the
// reuse. The error shows that a stored answer is not handed out while AI is off.
TEST_F(ExplanationReuse, IsNotAttemptedWithAiDisabled) {
  const std::string kRecipient = recipient();
  keep({assessment("a1", kDetectedAt)}, {audit("a1", kRecipient)});
  switch_ai(core(), false);
  const auto reply = explain();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, "ai.disabled");
}

TEST_F(ExplanationReuse, AFailedFindingsReadReturnsTheStoreErrorAndSavesNothing) {
  // An audit the pruning would drop shows whether the state was saved.
  const std::string kRecipient = recipient();
  auto old = audit("old", kRecipient);
  // Exactly 24 hours before the call, so the old audit would go as soon as a pruned state were
  // saved.
  old.sent_at = kNow - 86'400'000;
  keep({assessment("a1", kDetectedAt)}, {audit("a1", kRecipient), old});
  {
    // Renaming the table makes the read of the findings fail while the AI state stays readable, so
    // the call gets past loading its state and fails afterwards. The block closes this second
    // connection before the core is asked.
    auto connection = nolt_store::sqlite::Connection::open(dir_.database());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection->execute_script("ALTER TABLE security_findings RENAME TO hidden_findings;").ok());
  }
  const auto reply = explain();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, "store.sqlite");
  // Two audits mean the stored state was left alone. Had the call saved its pruned copy before
  // failing, only "a1" would remain.
  EXPECT_EQ(ai_state(core()).audits.size(), 2u);
}

}  // namespace
}  // namespace nolt_core::testing
