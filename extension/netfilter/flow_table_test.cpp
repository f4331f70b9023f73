/*
 * Checks which flow the table pushes out when it is full or a user is at its share, and when it
 * refuses a new one. Capacities are small, so that a quarter share comes to a few flows, and
 * judged() sets the state right after insert(), since undecided flows cannot be pushed out. Times
 * are passed in, so idleness is exact and nothing has to wait.
 */
#include "extension/netfilter/flow_table.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using Clock = FlowTable::Clock;
const auto kT0 = Clock::time_point{} + std::chrono::hours(1);

// Keys differ only in remote port and protocol, so repeating both gives a key the table may
// already hold.
FlowKey udpTo(std::uint16_t port, std::uint8_t protocol = kProtoUdp) {
  const auto loopback = *nolt_shared::IpAddress::parse("127.0.0.1");
  return FlowKey{protocol, {loopback, 40000}, {loopback, port}, false};
}

// Inserts a flow and gives it `state` at once, as a verdict would.
FlowTable::FlowPtr judged(FlowTable& table, const FlowKey& key, std::optional<std::uint32_t> uid, FlowState state,
                          Clock::time_point at, std::vector<FlowTable::FlowPtr>& evicted) {
  auto flow = table.insert(key, uid, 1, at, evicted);
  if (flow) flow->state = state;
  return flow;
}

TEST(FlowTable, OneFloodingUserKeepsToItsShareAndOthersStillGetIn) {
  FlowTable table(64);
  ASSERT_EQ(table.userShare(), 16u);
  std::vector<FlowTable::FlowPtr> evicted;
  for (std::uint16_t port = 1; port <= 1000; ++port) {
    ASSERT_TRUE(judged(table, udpTo(port), 1000, FlowState::allowed, kT0, evicted)) << port;
    EXPECT_LE(table.sizeOf(1000), 16u);
  }
  // The first 16 fit; each of the other 984 pushes out the oldest, as none is idle at kT0.
  EXPECT_EQ(evicted.size(), 1000u - 16u);
  for (const auto& e : evicted) EXPECT_EQ(e->uid, 1000u);
  // Another user's new flow is followed, and so waits for its verdict.
  const auto other = table.insert(udpTo(9, kProtoTcp), 2000, 7, kT0, evicted);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state, FlowState::deciding);
  EXPECT_EQ(table.find(udpTo(9, kProtoTcp)), other);
}

TEST(FlowTable, DroppedAndIdleFlowsLeaveBeforeLiveOnes) {
  FlowTable table(8);  // a share of 2
  std::vector<FlowTable::FlowPtr> evicted;
  const auto tcp = judged(table, udpTo(1, kProtoTcp), 5, FlowState::allowed, kT0, evicted);
  const auto dropped = judged(table, udpTo(2), 5, FlowState::dropped, kT0, evicted);
  // With the user at its share of 2, the scan notes the TCP flow as a fallback, then meets the
  // dropped one and takes it.
  ASSERT_TRUE(judged(table, udpTo(3), 5, FlowState::allowed, kT0, evicted));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], dropped) << "the dropped flow goes, not the older live one";
  EXPECT_EQ(table.find(udpTo(1, kProtoTcp)), tcp);

  // A quiet UDP flow goes before an older TCP one once past its idle time.
  evicted.clear();
  // Exactly 30 seconds after port 3 was last active, which already counts as idle; the TCP flow is
  // as quiet but never idle.
  ASSERT_TRUE(judged(table, udpTo(4), 5, FlowState::allowed, kT0 + kDatagramFlowIdle, evicted));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]->key, udpTo(3));
  EXPECT_TRUE(table.find(udpTo(1, kProtoTcp)));
}

TEST(FlowTable, AFullTableTakesFromTheUserHoldingMost) {
  FlowTable table(8);
  std::vector<FlowTable::FlowPtr> evicted;
  for (std::uint32_t uid : {1u, 1u, 2u, 3u, 3u, 4u, 4u, 5u}) {
    ASSERT_TRUE(
        judged(table, udpTo(static_cast<std::uint16_t>(table.size() + 1)), uid, FlowState::allowed, kT0, evicted));
  }
  ASSERT_EQ(table.size(), 8u);
  // Users 1, 3 and 4 hold two flows each, users 2 and 5 one, so the ninth flow displaces one of a
  // pair.
  ASSERT_TRUE(judged(table, udpTo(100), 6, FlowState::allowed, kT0, evicted));
  EXPECT_EQ(table.size(), 8u);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(table.sizeOf(6), 1u);
  EXPECT_EQ(table.sizeOf(2) + table.sizeOf(5), 2u) << "a user with one flow keeps it";
}

TEST(FlowTable, NoRoomAmongUndecidedFlowsChangesNothing) {
  FlowTable table(4);  // a share of 1
  std::vector<FlowTable::FlowPtr> evicted;
  const auto waiting = table.insert(udpTo(1), 7, 1, kT0, evicted);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(table.insert(udpTo(2), 7, 2, kT0, evicted)) << "its only flow still waits for a verdict";
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.insert(udpTo(1), 8, 3, kT0, evicted)) << "a key held already";
  EXPECT_TRUE(table.erase(waiting));
  // The key has left the map, so a second erase finds nothing and leaves the counts alone.
  EXPECT_FALSE(table.erase(waiting));
  EXPECT_EQ(table.sizeOf(7), 0u);
  EXPECT_TRUE(table.insert(udpTo(2), 7, 2, kT0, evicted));
}

}  // namespace
}  // namespace nolt_extension
