#include "extension/netfilter/user_shares.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nolt_extension
