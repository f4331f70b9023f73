// The AI steps that run outside the AI calls: novelty upkeep in maintenance
// and host-change candidates on the host road, only while AI is on.

#include <gtest/gtest.h>

#include "core/engine/core_fixture.h"

namespace nolt_core::testing {
namespace {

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

nolt_ai::session::LocalState ai_state(Core& core) {
  auto state = core.store().load_ai_state();
  EXPECT_TRUE(state.ok());
  return state.ok() ? *state : nolt_ai::session::LocalState{};
}

class AiSteps : public CoreTest {};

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
  clear.command = wire::ClearHistoryCommand{true};
  ASSERT_TRUE(core().ai_command(clear, kNow).ok());
  ASSERT_TRUE(core().maintain(kNow).ok());
  EXPECT_TRUE(ai_state(core()).metadata.novelty.empty());
}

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
