#pragma once

// The live flows the policy store allowed, so that a later policy can still
// cut them: a bounded map from flow identifier to flow and metadata, where
// the oldest inserted flow is evicted when it is full. Thread-safe: every
// operation holds the registry's lock and calls nothing outside it.

#include <cstddef>
#include <cstdint>
#include <map>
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

  explicit FlowRegistry(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Returns nothing when `id` is already held (the registry is unchanged);
  // otherwise the entries evicted to make room, oldest first, usually none.
  std::optional<std::vector<Entry>> insert(const nolt_shared::Uuid& id, std::shared_ptr<Flow> flow, Metadata metadata) {
    std::lock_guard lock(mu_);
    if (slots_.count(id)) return std::nullopt;
    std::vector<Entry> evicted;
    while (!order_.empty() && slots_.size() >= capacity_) {
      auto oldest = order_.begin();
      auto slot = slots_.find(oldest->second);
      evicted.push_back(std::move(slot->second.entry));
      slots_.erase(slot);
      order_.erase(oldest);
    }
    const std::uint64_t sequence = nextSequence_++;
    slots_.emplace(id, Slot{Entry{id, std::move(flow), std::move(metadata)}, sequence});
    order_.emplace(sequence, id);
    return evicted;
  }

  // Returns the removed entry, or nothing when `id` is not held.
  std::optional<Entry> remove(const nolt_shared::Uuid& id) {
    std::lock_guard lock(mu_);
    auto slot = slots_.find(id);
    if (slot == slots_.end()) return std::nullopt;
    Entry entry = std::move(slot->second.entry);
    order_.erase(slot->second.sequence);
    slots_.erase(slot);
    return entry;
  }

  // Removes the slot of `id` only when it still holds this very flow object.
  bool removeIfSame(const nolt_shared::Uuid& id, const std::shared_ptr<Flow>& flow) {
    std::lock_guard lock(mu_);
    auto slot = slots_.find(id);
    if (slot == slots_.end() || slot->second.entry.flow != flow) return false;
    order_.erase(slot->second.sequence);
    slots_.erase(slot);
    return true;
  }

  // Returns every entry, oldest first.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    out.reserve(order_.size());
    for (const auto& [sequence, id] : order_) out.push_back(slots_.at(id).entry);
    return out;
  }

  // Removes and returns every entry, oldest first; numbering goes on.
  std::vector<Entry> removeAll() {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    out.reserve(order_.size());
    for (const auto& [sequence, id] : order_) out.push_back(std::move(slots_.at(id).entry));
    slots_.clear();
    order_.clear();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    Entry entry;
    std::uint64_t sequence;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<nolt_shared::Uuid, Slot, nolt_shared::UuidHash> slots_;
  std::map<std::uint64_t, nolt_shared::Uuid> order_;  // insertion order; wraps only after 2^64 flows
  std::uint64_t nextSequence_ = 0;
};

}  // namespace nolt_extension
