/*
 * Checks both ways entries leave the ring, by count and by age, with the clock passed in as plain
 * numbers.
 */
#include "extension/enforcement/outcome_ring.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

OutcomeRing::Entry at(std::int64_t ms, std::string path = "/p") {
  return OutcomeRing::Entry{nolt_shared::Uuid(), ms, std::move(path), "d", "policy", "drop"};
}

TEST(OutcomeRing, KeepsTheNewest128) {
  OutcomeRing ring(128);
  // Stamps 1000 to 1128 are all in the window at 2000, so only the count pushes out "/p0".
  for (int i = 0; i < 129; ++i) ring.append(at(1000 + i, "/p" + std::to_string(i)), 2000);
  ASSERT_EQ(ring.size(), 128u);
  EXPECT_EQ(ring.entries().front().path, "/p1");
  EXPECT_EQ(ring.entries().back().path, "/p128");
}

TEST(OutcomeRing, PrunesToTheLastDay) {
  const std::int64_t now = 100'000'000'000;
  OutcomeRing ring(128);
  const std::int64_t earlier = now - OutcomeRing::kWindowMs + 1;
  ring.append(at(now - OutcomeRing::kWindowMs, "/old"), earlier);
  ring.append(at(earlier, "/kept"), earlier);
  // Held for now because append() prunes before adding; another append at `earlier` would remove
  // it.
  ring.append(at(now + 5, "/future"), earlier);
  ASSERT_EQ(ring.size(), 3u);
  // "/old" is exactly one window old, which is already too old; "/kept" is one millisecond
  // younger.
  ring.prune(now);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.entries().front().path, "/kept");
}

}  // namespace
}  // namespace nolt_extension
