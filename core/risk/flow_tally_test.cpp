#include "core/risk/flow_tally.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

FlowRecency at(std::int64_t last_seen, std::uint32_t n) { return FlowRecency{last_seen, flow_id(n)}; }

FlowShare with_bytes(std::uint64_t bytes) {
  FlowShare share;
  share.bytes = bytes;
  return share;
}

FlowShare with_text(std::string_view text) {
  FlowShare share;
  share.text = text;
  return share;
}

FlowShare with_port(std::uint32_t port) {
  FlowShare share;
  share.number = port;
  share.has_number = true;
  return share;
}

// A tally's sum saturates only when read: flows that went give their bytes
// back exactly, however far past the largest count the others went.
TEST(RuleTally, BytesAreExactUnderTheSaturatedSum) {
  RuleTally tally;
  tally.add(at(1, 1), with_bytes(kMax - 10));
  tally.add(at(2, 2), with_bytes(20));
  tally.add(at(3, 3), with_bytes(kMax));
  EXPECT_EQ(tally.tallied().bytes, kMax);
  tally.remove(at(3, 3), with_bytes(kMax));
  EXPECT_EQ(tally.tallied().bytes, kMax);
  tally.remove(at(2, 2), with_bytes(20));
  EXPECT_EQ(tally.tallied().bytes, kMax - 10);
}

// Texts and numbers are listed while any kept flow gives them, distinct and
// in byte or number order; a flag while any flagged flow stays.
TEST(RuleTally, ListsWhatTheKeptFlowsGiveWhileAnyGivesIt) {
  RuleTally tally;
  FlowShare flagged = with_text("/tmp/b");
  flagged.flag = true;
  tally.add(at(1, 1), with_text("/tmp/b"));
  tally.add(at(2, 2), with_text("/Tmp/a"));
  tally.add(at(3, 3), flagged);
  tally.add(at(4, 4), with_port(8080));
  tally.add(at(5, 5), with_port(22));
  tally.add(at(6, 6), with_port(8080));
  Tallied kept = tally.tallied();
  EXPECT_EQ(kept.texts, (std::vector<std::string_view>{"/Tmp/a", "/tmp/b"}));
  EXPECT_EQ(kept.numbers, (std::vector<std::uint32_t>{22, 8080}));
  EXPECT_TRUE(kept.flagged);

  tally.remove(at(3, 3), flagged);
  tally.remove(at(4, 4), with_port(8080));
  tally.remove(at(2, 2), with_text("/Tmp/a"));
  kept = tally.tallied();
  EXPECT_EQ(kept.texts, (std::vector<std::string_view>{"/tmp/b"}));
  EXPECT_EQ(kept.numbers, (std::vector<std::uint32_t>{22, 8080}));
  EXPECT_FALSE(kept.flagged);
  EXPECT_EQ(kept.count, 3u);

  // A flow that is not in the tally takes nothing out.
  tally.remove(at(9, 9), with_text("/tmp/b"));
  EXPECT_EQ(tally.tallied().texts, (std::vector<std::string_view>{"/tmp/b"}));
  // Nor does one added twice count twice.
  tally.add(at(1, 1), with_text("/tmp/b"));
  tally.remove(at(1, 1), with_text("/tmp/b"));
  EXPECT_TRUE(tally.tallied().texts.empty());
}

// The 50 newest are listed, equal times by greater identifier first; when
// one of them goes, the next newest takes its place.
TEST(RuleTally, ListsTheNewestFlowsAndRefillsWhenOneGoes) {
  RuleTally tally;
  for (std::uint32_t i = 1; i <= 60; ++i) tally.add(at(static_cast<std::int64_t>(i / 2), i), FlowShare{});
  Tallied kept = tally.tallied();
  ASSERT_EQ(kept.newest.size(), 50u);
  EXPECT_EQ(kept.count, 60u);
  EXPECT_EQ(kept.newest[0].id, flow_id(60));  // alone at time 30
  EXPECT_EQ(kept.newest[1].id, flow_id(59));  // 59 and 58 share time 29
  EXPECT_EQ(kept.newest[2].id, flow_id(58));
  EXPECT_EQ(kept.newest.back().id, flow_id(11));

  tally.remove(at(30, 60), FlowShare{});
  kept = tally.tallied();
  EXPECT_EQ(kept.newest.front().id, flow_id(59));
  EXPECT_EQ(kept.newest.back().id, flow_id(10));
  EXPECT_EQ(kept.count, 59u);
}

}  // namespace
}  // namespace nolt_risk
