/*
 * Checks when links are recorded, how the walk up the ancestors ends, and which entries go when
 * the map is full. The first test switches session and enabling by hand; the others use a fixture
 * that has both on, since record ignores calls otherwise.
 */
#include "extension/enforcement/flow_ancestry.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

const nolt_shared::Uuid kSession(std::array<std::uint8_t, 16>{1});
const nolt_shared::Uuid kOther(std::array<std::uint8_t, 16>{2});

std::string t(int n) { return "token-" + std::to_string(n); }

class ActiveAncestry : public ::testing::Test {
 protected:
  void SetUp() override {
    ancestry.beginSession(kSession);
    ancestry.setEnabled(true);
  }
  // n → n+1 → … for `links` links starting at `from`.
  void chain(int from, int links) {
    for (int i = from; i < from + links; ++i) ancestry.record(t(i), t(i + 1), kSession);
  }
  FlowAncestry ancestry;
};

TEST(FlowAncestry, RecordsNothingUnlessActiveForThatSession) {
  FlowAncestry ancestry;
  ancestry.beginSession(kSession);
  ancestry.record(t(1), t(2), kSession);
  EXPECT_TRUE(ancestry.ancestors(t(1)).empty()) << "not enabled";
  ancestry.setEnabled(true);
  EXPECT_TRUE(ancestry.isActive());
  ancestry.record(t(1), t(2), kOther);
  ancestry.record(t(1), t(1), kSession);
  EXPECT_EQ(ancestry.size(), 0u);
  ancestry.record(t(1), t(2), kSession);
  ancestry.endSession(kOther);
  EXPECT_EQ(ancestry.ancestors(t(1)), (std::vector<std::string>{t(2)}));
  // Switching off empties the map but keeps the session, so the record below works without a new
  // beginSession.
  ancestry.setEnabled(false);
  ancestry.setEnabled(true);
  EXPECT_TRUE(ancestry.ancestors(t(1)).empty());
  ancestry.record(t(1), t(2), kSession);
  ancestry.endSession(kSession);
  EXPECT_FALSE(ancestry.isActive());
  EXPECT_EQ(ancestry.size(), 0u);
}

TEST_F(ActiveAncestry, WalksNearestFirstAndStopsAtCyclesAndEight) {
  chain(1, 3);
  EXPECT_EQ(ancestry.ancestors(t(1)), (std::vector<std::string>{t(2), t(3), t(4)}));
  // Twelve links lead from 100 to 112, but the walk stops after eight, at 108.
  chain(100, 12);
  const auto eight = ancestry.ancestors(t(100));
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), t(108));
  // A loop that leaves out the start: 51 and 52 point at each other, and each is listed once.
  ancestry.record(t(50), t(51), kSession);
  ancestry.record(t(51), t(52), kSession);
  ancestry.record(t(52), t(51), kSession);
  EXPECT_EQ(ancestry.ancestors(t(50)), (std::vector<std::string>{t(51), t(52)}));
  // A loop back to the start, which must not be listed as its own ancestor.
  ancestry.record(t(60), t(61), kSession);
  ancestry.record(t(61), t(60), kSession);
  EXPECT_EQ(ancestry.ancestors(t(60)), (std::vector<std::string>{t(61)}));
}

// A burst of short-lived executions must not wipe out the link of a
// blocked program's child: only the oldest entries go, and exits free room.
TEST_F(ActiveAncestry, ABurstOfExecsKeepsRecentLinks) {
  ancestry.record(t(1), t(2), kSession);  // the oldest entry
  ancestry.record(t(3), t(4), kSession);
  // Two entries are in already, so 4094 more fill the map to exactly 4096 with nothing evicted
  // yet.
  for (int i = 0; i < static_cast<int>(FlowAncestry::kMaxEntries) - 2; ++i) {
    ancestry.record("burst-" + std::to_string(i), t(9), kSession);
  }
  ASSERT_EQ(ancestry.size(), FlowAncestry::kMaxEntries);
  // One entry too many: the link of token 1 goes, which leaves token 3 as the oldest.
  ancestry.record("new", t(9), kSession);
  EXPECT_EQ(ancestry.size(), FlowAncestry::kMaxEntries);
  EXPECT_TRUE(ancestry.ancestors(t(1)).empty()) << "the oldest goes";
  EXPECT_EQ(ancestry.ancestors(t(3)), (std::vector<std::string>{t(4)}));
  // Frees one place, so "newer" fits without evicting token 3, which would be next to go.
  ancestry.forget("burst-0");
  ancestry.record("newer", t(9), kSession);
  EXPECT_EQ(ancestry.ancestors(t(3)), (std::vector<std::string>{t(4)})) << "an exit made room";
  ancestry.forget(t(3));
  EXPECT_TRUE(ancestry.ancestors(t(3)).empty());
}

}  // namespace
}  // namespace nolt_extension
