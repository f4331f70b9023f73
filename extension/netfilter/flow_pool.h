#pragma once

// Blocks of one size for the records every decided flow keeps while it is
// followed (its table entry, its map nodes, its SocketFlow), taken from slabs
// and given back to a free list. The general heap serves them slowly: a
// flow's records outlive the many short ones made around it, whose freed
// chunks its allocations would sort through first. What the slabs hold is
// kept for the next flows, as the heap keeps what is freed (heap_reuse.h),
// and so is bounded by the most flows followed at once.
// Thread-safe: a flow's records are freed on whichever thread drops them last.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace nolt_extension {

// Blocks per slab: a slab of the largest record is a few pages.
inline constexpr std::size_t kFlowPoolSlabBlocks = 64;

template <std::size_t Size, std::size_t Align>
class FlowBlockPool {
 public:
  // One pool per block size, for the process's life: records may be freed
  // while static objects are destroyed at exit.
  static FlowBlockPool& instance() {
    static FlowBlockPool* pool = new FlowBlockPool();
    return *pool;
  }

  void* take() {
    std::lock_guard lock(mutex_);
    if (free_ == nullptr) grow();
    Block* block = free_;
    free_ = block->next;
    return block;
  }
  void give(void* p) {
    auto* block = static_cast<Block*>(p);
    std::lock_guard lock(mutex_);
    block->next = free_;
    free_ = block;
  }

 private:
  union Block {
    Block* next;
    alignas(Align) std::byte bytes[Size];
  };
  FlowBlockPool() = default;
  void grow() {
    auto slab = std::make_unique<Block[]>(kFlowPoolSlabBlocks);
    for (std::size_t i = 0; i < kFlowPoolSlabBlocks; ++i)
      slab[i].next = i + 1 < kFlowPoolSlabBlocks ? &slab[i + 1] : free_;
    free_ = &slab[0];
    slabs_.push_back(std::move(slab));
  }

  std::mutex mutex_;
  Block* free_ = nullptr;
  std::vector<std::unique_ptr<Block[]>> slabs_;
};

// An allocator over those pools, for std::allocate_shared and node-based
// maps; arrays (a map's buckets) come from the heap.
template <typename T>
struct FlowPoolAllocator {
  using value_type = T;
  FlowPoolAllocator() = default;
  template <typename U>
  FlowPoolAllocator(const FlowPoolAllocator<U>&) {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T is the element, a pointer only when a map holds pointers
    return static_cast<T*>(FlowBlockPool<sizeof(T), alignof(T)>::instance().take());
  }
  void deallocate(T* p, std::size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): as in allocate()
    FlowBlockPool<sizeof(T), alignof(T)>::instance().give(p);
  }
  template <typename U>
  friend bool operator==(const FlowPoolAllocator&, const FlowPoolAllocator<U>&) {
    return true;
  }
};

}  // namespace nolt_extension
