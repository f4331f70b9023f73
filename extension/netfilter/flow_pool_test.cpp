/*
 * Exercises the block pool through its allocator, with shared records and map nodes as its users.
 * The checks rest on two signs: records alive together must have different addresses, and what was
 * written into each must read back unchanged after many more allocations. The pools last as long
 * as the process, so tests with the same block size draw on one free list.
 */
#include "extension/netfilter/flow_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nolt_extension {
namespace {

struct Record {
  std::string name;
  std::uint64_t counts[8] = {};
};

TEST(FlowPool, AFreedRecordsBlockServesTheNextAndLiveOnesNeverShareOne) {
  std::vector<std::shared_ptr<Record>> live;
  std::set<const void*> seen;
  // 192 live records at 64 blocks a slab need at least three slabs, so the pool has to grow past
  // its first.
  for (std::size_t i = 0; i < 3 * kFlowPoolSlabBlocks; ++i) {
    live.push_back(std::allocate_shared<Record>(FlowPoolAllocator<Record>()));
    live.back()->name = "a record long enough to live on the heap " + std::to_string(i);
    EXPECT_TRUE(seen.insert(live.back().get()).second) << i;
  }
  for (std::size_t i = 0; i < live.size(); ++i)
    EXPECT_EQ(live[i]->name, "a record long enough to live on the heap " + std::to_string(i));
  const void* freed = live[5].get();
  live[5].reset();
  // allocate_shared puts the record and its control block in one pool block, and the free list
  // hands out the block given back last, so the same address returns.
  const auto next = std::allocate_shared<Record>(FlowPoolAllocator<Record>());
  EXPECT_EQ(next.get(), freed);
}

TEST(FlowPool, MapsKeepTheirEntriesWithPooledNodes) {
  std::unordered_map<int, std::string, std::hash<int>, std::equal_to<int>,
                     FlowPoolAllocator<std::pair<const int, std::string>>>
      map;
  for (int i = 0; i < 1000; ++i) map.emplace(i, std::to_string(i));
  for (int i = 0; i < 1000; i += 2) map.erase(i);
  ASSERT_EQ(map.size(), 500u);
  for (int i = 1; i < 1000; i += 2) EXPECT_EQ(map.at(i), std::to_string(i));
}

// Records are made on several threads at once and dropped on another.
TEST(FlowPool, RecordsMadeAndFreedOnManyThreadsNeverShareABlock) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::shared_ptr<Record>>> made(kThreads);
  // The second round is served from the blocks this thread freed at the end of the first.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&mine = made[t], t] {
        for (int i = 0; i < kEach; ++i) {
          mine.push_back(std::allocate_shared<Record>(FlowPoolAllocator<Record>()));
          mine.back()->counts[0] = static_cast<std::uint64_t>(t * kEach + i);
        }
      });
    for (auto& t : threads) t.join();
    std::set<const void*> blocks;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(made[t][i]->counts[0], static_cast<std::uint64_t>(t * kEach + i));
        EXPECT_TRUE(blocks.insert(made[t][i].get()).second);
      }
    for (auto& mine : made) mine.clear();  // freed here, made there
  }
}

}  // namespace
}  // namespace nolt_extension
