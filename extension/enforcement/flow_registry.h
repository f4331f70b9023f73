#pragma once

// The live flows the policy store allowed, so that a later policy can still
// cut them: a bounded map from flow identifier to flow and metadata, where
// the oldest inserted flow is evicted when it is full. Thread-safe: every
// operation holds the registry's lock and calls nothing outside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shared/base/uuid.h"

namespace nolt_extension {

template <typename Flow, typename Metadata>
class FlowRegistry {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  struct Entry {
    nolt_shared::Uuid id;
    std::shared_ptr<Flow> flow;
    Metadata metadata;
  };

  explicit FlowRegistry(std::size_t capacity = kDefaultCapacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Every flow the machine opens passes here: no rehash on the way to full,
    // nor for the one held beyond it until the oldest goes.
    slots_.reserve(std::min(capacity_, kDefaultCapacity) + 1);
  }
  FlowRegistry(const FlowRegistry&) = delete;
  FlowRegistry& operator=(const FlowRegistry&) = delete;

  // Returns nothing when `id` is already held (the registry is unchanged);
  // otherwise the entries evicted to make room, oldest first, usually none.
  std::optional<std::vector<Entry>> insert(const nolt_shared::Uuid& id, std::shared_ptr<Flow> flow, Metadata metadata) {
    std::lock_guard lock(mu_);
    // One look-up finds the flow or places it; a full registry then lets its
    // oldest go, found through the insertion order without a search.
    auto [placed, inserted] = slots_.try_emplace(id, Slot{Entry{id, std::move(flow), std::move(metadata)}});
    if (!inserted) return std::nullopt;
    link(placed->second);
    std::vector<Entry> evicted;
    while (slots_.size() > capacity_) {
      Slot* slot = oldest_;
      evicted.push_back(std::move(slot->entry));
      erase(evicted.back().id, slot);
    }
    return evicted;
  }

  // Returns the removed entry, or nothing when `id` is not held.
  std::optional<Entry> remove(const nolt_shared::Uuid& id) {
    std::lock_guard lock(mu_);
    auto slot = slots_.find(id);
    if (slot == slots_.end()) return std::nullopt;
    Entry entry = std::move(slot->second.entry);
    erase(id, &slot->second);
    return entry;
  }

  // Removes the slot of `id` only when it still holds this very flow object.
  bool removeIfSame(const nolt_shared::Uuid& id, const std::shared_ptr<Flow>& flow) {
    std::lock_guard lock(mu_);
    auto slot = slots_.find(id);
    if (slot == slots_.end() || slot->second.entry.flow != flow) return false;
    erase(id, &slot->second);
    return true;
  }

  // Returns every entry, oldest first.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    out.reserve(slots_.size());
    for (const Slot* slot = oldest_; slot != nullptr; slot = slot->newer) out.push_back(slot->entry);
    return out;
  }

  // Removes and returns every entry, oldest first.
  std::vector<Entry> removeAll() {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    out.reserve(slots_.size());
    for (Slot* slot = oldest_; slot != nullptr; slot = slot->newer) out.push_back(std::move(slot->entry));
    slots_.clear();
    oldest_ = newest_ = nullptr;
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  // Slots are linked in insertion order through the map's own nodes, which
  // stay where they are while the map grows: no second container to keep.
  struct Slot {
    Entry entry;
    Slot* older = nullptr;
    Slot* newer = nullptr;
  };

  using Map = std::unordered_map<nolt_shared::Uuid, Slot, nolt_shared::UuidHash>;

  // Makes `slot` the newest.
  void link(Slot& slot) {
    slot.older = newest_;
    (newest_ != nullptr ? newest_->newer : oldest_) = &slot;
    newest_ = &slot;
  }
  void unlink(Slot* slot) {
    (slot->older != nullptr ? slot->older->newer : oldest_) = slot->newer;
    (slot->newer != nullptr ? slot->newer->older : newest_) = slot->older;
  }
  // Unlinks `slot`, the slot of `id`, and drops it from the map.
  void erase(nolt_shared::Uuid id, Slot* slot) {
    unlink(slot);
    slots_.erase(id);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Map slots_;
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
};

}  // namespace nolt_extension
