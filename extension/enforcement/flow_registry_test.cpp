/*
 * Exercises a registry that holds shared flows with a metadata string under unique ids, in
 * insertion order, up to a capacity. insert() returns the entries it evicted, an empty list if
 * none had to go, or a false result when the id is already held. A true result therefore means
 * "accepted", not "something left". Contents are compared as ordered lists of metadata, so a
 * misplaced entry fails as surely as a missing one, while flows are compared as pointers.
 */
#include "extension/enforcement/flow_registry.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using Registry = FlowRegistry<const int, std::string>;

// Spreads `n` over the last two bytes, low byte last: 1000 (0x03E8) gives 3 and 232. Without the
// high byte, ids 0 and 256 would be equal, and the long stream below would have its inserts
// refused as duplicates.
nolt_shared::Uuid id(std::uint16_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return nolt_shared::Uuid(bytes);
}

std::vector<std::string> metadata(const std::vector<Registry::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.metadata);
  return out;
}

TEST(FlowRegistry, KeepsTheFirstInsertOfAnId) {
  Registry registry;
  auto first = std::make_shared<const int>(1);
  ASSERT_TRUE(registry.insert(id(1), first, "a"));
  EXPECT_FALSE(registry.insert(id(1), std::make_shared<const int>(2), "b"));
  ASSERT_TRUE(registry.insert(id(2), std::make_shared<const int>(3), "c"));
  const auto entries = registry.entries();
  EXPECT_EQ(metadata(entries), (std::vector<std::string>{"a", "c"}));
  // Shared pointers compare by address, so this shows the refused insert did not swap in its own
  // flow.
  EXPECT_EQ(entries[0].flow, first);
}

TEST(FlowRegistry, EvictsTheOldestWhenFull) {
  Registry registry(4);
  for (std::uint8_t i = 0; i < 4; ++i)
    ASSERT_TRUE(registry.insert(id(i), std::make_shared<const int>(i), std::to_string(i)));
  // Removal frees a place: "9" then fills the registry to four again, and "10" has to push out
  // "1", the oldest still held.
  registry.remove(id(0));
  ASSERT_TRUE(registry.insert(id(9), std::make_shared<const int>(9), "9"));
  const auto evicted = registry.insert(id(10), std::make_shared<const int>(10), "10");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(metadata(*evicted), (std::vector<std::string>{"1"}));
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"2", "3", "9", "10"}));
  EXPECT_FALSE(registry.insert(id(9), std::make_shared<const int>(11), "again")) << "held already: nothing evicted";
  // The refused insert did not refresh "9" either: it keeps its place ahead of "10".
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"2", "3", "9", "10"}));
}

TEST(FlowRegistry, AStreamOfFlowsThroughAFullRegistryEvictsOneOldestEach) {
  // Full, and kept full by a stream far longer than it holds: each insert
  // lets exactly its oldest go, and what is held stays the newest in order.
  constexpr std::uint16_t kCapacity = 8;
  constexpr std::uint16_t kStream = 1000;
  Registry registry(kCapacity);
  // Keeps every streamed flow alive, so that no address is reused and the pointer comparison below
  // can match one flow only.
  std::vector<std::shared_ptr<const int>> flows;
  for (std::uint16_t i = 0; i < kStream; ++i) {
    flows.push_back(std::make_shared<const int>(i));
    const auto evicted = registry.insert(id(i), flows.back(), std::to_string(i));
    ASSERT_TRUE(evicted);
    // Inserts 0 to 7 fill the registry and evict nothing; insert 8 evicts "0", insert 9 evicts
    // "1", and so on.
    if (i < kCapacity) {
      EXPECT_TRUE(evicted->empty()) << i;
    } else {
      ASSERT_EQ(evicted->size(), 1u) << i;
      EXPECT_EQ(evicted->front().metadata, std::to_string(i - kCapacity));
      EXPECT_EQ(evicted->front().flow, flows[i - kCapacity]) << "the evicted entry's own flow";
    }
    ASSERT_LE(registry.size(), kCapacity);
    // A held id is refused even while the registry is full: nothing goes for it.
    EXPECT_FALSE(registry.insert(id(i), std::make_shared<const int>(-1), "again"));
  }
  std::vector<std::string> newest;
  // The last eight of the stream, "992" to "999".
  for (std::uint16_t i = kStream - kCapacity; i < kStream; ++i) newest.push_back(std::to_string(i));
  EXPECT_EQ(metadata(registry.entries()), newest);
  // An evicted id is free again, and takes the place of the then oldest.
  const auto back = registry.insert(id(0), flows[0], "0 again");
  ASSERT_TRUE(back);
  // Id 0 left long ago, so it is accepted as new and "992" goes for it.
  EXPECT_EQ(metadata(*back), (std::vector<std::string>{std::to_string(kStream - kCapacity)}));
}

// A capacity of 0 acts as 1: the first insert is accepted, and the second evicts it rather than
// being refused.
TEST(FlowRegistry, ACapacityOfNoneHoldsOne) {
  Registry registry(0);
  ASSERT_TRUE(registry.insert(id(1), std::make_shared<const int>(1), "a"));
  const auto evicted = registry.insert(id(2), std::make_shared<const int>(2), "b");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(metadata(*evicted), (std::vector<std::string>{"a"}));
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"b"}));
}

TEST(FlowRegistry, KeepsInsertionOrderWhereverEntriesLeave) {
  Registry registry(4);
  for (std::uint8_t i = 0; i < 5; ++i)
    ASSERT_TRUE(registry.insert(id(i), std::make_shared<const int>(i), std::to_string(i)));
  // Full at 4: "0" went first.
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(registry.remove(id(4))->metadata, "4");  // the newest
  EXPECT_EQ(registry.remove(id(2))->metadata, "2");  // one between
  EXPECT_EQ(registry.remove(id(1))->metadata, "1");  // the oldest
  // Only "3" is left after the removals at both ends and in the middle, so these three fill the
  // registry to four without an eviction.
  for (std::uint8_t i = 5; i < 8; ++i)
    ASSERT_TRUE(registry.insert(id(i), std::make_shared<const int>(i), std::to_string(i)));
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"3", "5", "6", "7"}));
  const auto evicted = registry.insert(id(8), std::make_shared<const int>(8), "8");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(metadata(*evicted), (std::vector<std::string>{"3"}));
  // Empties the registry from the newest end, then from the oldest, down to the last entry; the
  // insert afterwards shows that an emptied registry still links up new entries.
  EXPECT_EQ(registry.remove(id(8))->metadata, "8");
  EXPECT_EQ(registry.remove(id(5))->metadata, "5");
  EXPECT_EQ(registry.remove(id(6))->metadata, "6");
  EXPECT_EQ(registry.remove(id(7))->metadata, "7");
  EXPECT_EQ(registry.size(), 0u);
  ASSERT_TRUE(registry.insert(id(9), std::make_shared<const int>(9), "9"));
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"9"}));
}

TEST(FlowRegistry, RemovesByIdentityAndKeepsNumbering) {
  Registry registry;
  auto a = std::make_shared<const int>(1);
  ASSERT_TRUE(registry.insert(id(1), a, "a"));
  ASSERT_TRUE(registry.insert(id(2), std::make_shared<const int>(2), "b"));
  ASSERT_TRUE(registry.insert(id(3), std::make_shared<const int>(3), "c"));
  // Removing an id that is not held gives a false result and leaves the others alone.
  EXPECT_FALSE(registry.remove(id(7)));
  EXPECT_EQ(registry.remove(id(2))->metadata, "b");
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(registry.removeIfSame(id(1), std::make_shared<const int>(1)));  // equal, not the same
  EXPECT_TRUE(registry.removeIfSame(id(1), a));
  EXPECT_EQ(metadata(registry.removeAll()), (std::vector<std::string>{"c"}));
  // After removeAll() the ids are free again: id 1 is accepted a second time and is listed after
  // id 4, by insertion and not by id.
  ASSERT_TRUE(registry.insert(id(4), std::make_shared<const int>(4), "d"));
  ASSERT_TRUE(registry.insert(id(1), std::make_shared<const int>(5), "e"));
  EXPECT_EQ(metadata(registry.entries()), (std::vector<std::string>{"d", "e"}));
}

}  // namespace
}  // namespace nolt_extension
