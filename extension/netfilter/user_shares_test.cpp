#include "extension/netfilter/user_shares.h"

#include <gtest/gtest.h>

#include <map>

namespace nolt_extension {
namespace {

using Clock = UserShares::Clock;

TEST(UserShares, OneUsersFloodSpendsOnlyItsOwnShareUntilTheNextWindow) {
  UserShares shares;
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < kUserFlowsPerWindow; ++i) ASSERT_TRUE(shares.take(1000, start));
  EXPECT_FALSE(shares.take(1000, start));
  EXPECT_FALSE(shares.take(1000, start + kUserShareWindow / 2));
  // Another user, and packets of no known user, have shares of their own.
  EXPECT_TRUE(shares.take(1001, start));
  EXPECT_TRUE(shares.take(std::nullopt, start));
  EXPECT_EQ(shares.refused(), 2u);
  const auto refusals = shares.takeRefusals();
  EXPECT_EQ(refusals.packets, 2u);
  EXPECT_EQ(refusals.lastUid, 1000u);
  EXPECT_EQ(shares.takeRefusals().packets, 0u);
  // A new window gives the flooding user its share again.
  EXPECT_TRUE(shares.take(1000, start + kUserShareWindow));
}

TEST(UserShares, UsersPastTheTablesRoomShareOneCount) {
  UserShares shares;
  const auto now = Clock::now();
  for (std::uint32_t uid = 0; uid < kMaxUsersPerWindow; ++uid) ASSERT_TRUE(shares.take(uid, now));
  // Every later user counts against the one shared share: bounded memory, still bounded flows.
  std::uint32_t taken = 0;
  for (std::uint32_t i = 0; i < 2 * kUserFlowsPerWindow; ++i) taken += shares.take(100000 + i, now);
  EXPECT_EQ(taken, kUserFlowsPerWindow - 0u);
}

// Told too little, the kernel would take a user's share as spent for good;
// told too much, it would let that user's flood past its bound.
TEST(QueueLeavings, EveryPacketReadIsToldOnceAndFewWaitUntold) {
  QueueLeavings leavings;
  std::map<std::uint32_t, std::uint32_t> read, told;
  const auto tell = [&](const std::vector<QueueLeavings::Lot>& lots) {
    for (const auto& lot : lots) told[lot.uid] += lot.packets;
  };
  const auto start = Clock::now();
  tell(leavings.left(7, start));  // the first read tells at once: no age yet
  ++read[7];
  // Three users at uneven rates, all inside one age.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::uint32_t uid = i % 7 == 0 ? 3 : (i % 2 == 0 ? 1 : 2);
    tell(leavings.left(uid, start + std::chrono::microseconds(i)));
    ++read[uid];
    for (const auto& [user, packets] : read) ASSERT_LT(packets - told[user], kLeftQueueLot) << "uid " << user;
  }
  // Once the age has passed, the next read tells every user's rest.
  tell(leavings.left(9, start + kLeftQueueLotAge));
  ++read[9];
  EXPECT_EQ(told, read);
  EXPECT_TRUE(leavings.takeAll().empty());
  // What a stop finds untold is all there is.
  for (int i = 0; i < 5; ++i) tell(leavings.left(4, start + kLeftQueueLotAge + std::chrono::microseconds(i)));
  read[4] += 5;
  tell(leavings.takeAll());
  EXPECT_EQ(told, read);
}

TEST(QueueLeavings, UsersPastTheRoomAreToldAtOnce) {
  QueueLeavings leavings;
  const auto start = Clock::now();
  (void)leavings.left(0, start);
  for (std::uint32_t uid = 0; uid < kMaxUsersPerWindow; ++uid) ASSERT_TRUE(leavings.left(uid, start).empty());
  const std::vector<QueueLeavings::Lot> atOnce{{100000, 1}};
  EXPECT_EQ(leavings.left(100000, start), atOnce);
  EXPECT_EQ(leavings.takeAll().size(), kMaxUsersPerWindow);
}

}  // namespace
}  // namespace nolt_extension
