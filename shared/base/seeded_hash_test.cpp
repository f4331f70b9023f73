#include "shared/base/seeded_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

namespace nolt_shared {
namespace {

// Maps made one after another, and on other threads, hash the same text
// differently: a key shared by all of them would let callers come to rely
// on one iteration order.
TEST(SeededHash, EachInstanceDrawsItsOwnKeyOnEveryThread) {
  std::set<std::size_t> hashes;
  constexpr int kInstances = 1000;
  for (int i = 0; i < kInstances; ++i) hashes.insert(SeededHash{}(std::string_view("the same text")));
  std::size_t other_thread = 0;
  std::thread([&] { other_thread = SeededHash{}(std::string_view("the same text")); }).join();
  hashes.insert(other_thread);
  EXPECT_EQ(hashes.size(), kInstances + 1u);
}

}  // namespace
}  // namespace nolt_shared
