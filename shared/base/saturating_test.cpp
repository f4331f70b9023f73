/*
 * Drives each operation past a limit for unsigned and signed 64-bit values, and ends with a sum
 * that fits and must come back unchanged.
 */
#include "shared/base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nolt_shared {
namespace {

TEST(Saturating, StopsAtTheBoundsInsteadOfWrapping) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add<std::uint64_t>(u64max - 1, 5), u64max);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  // About one and a half times the maximum, so the product overflows although neither operand is
  // near the limit.
  EXPECT_EQ(saturating_mul<std::uint64_t>(u64max / 2, 3), u64max);
  EXPECT_EQ(saturating_add<std::int64_t>(i64max, 1), i64max);
  EXPECT_EQ(saturating_add<std::int64_t>(i64min, -1), i64min);
  EXPECT_EQ(saturating_sub<std::int64_t>(i64min, 1), i64min);
  // Subtracting a negative number overflows upwards, so the result is the maximum.
  EXPECT_EQ(saturating_sub<std::int64_t>(i64max, -1), i64max);
  EXPECT_EQ(saturating_mul<std::int64_t>(i64min, 2), i64min);
  EXPECT_EQ(saturating_add<std::uint32_t>(1, 2), 3u);
}

}  // namespace
}  // namespace nolt_shared
