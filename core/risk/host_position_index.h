#pragma once

// The position of the first element with each key in a vector: one flat table
// of (hash, position) slots probed linearly, so that a lookup costs the same
// however many elements there are. The keys stay in the elements; the table
// never hands out its order. The vector is passed to every call, so the index
// may be moved with its owner; it must be rebuilt when elements are removed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shared/base/seeded_hash.h"

namespace nolt_risk::host {

// KeyOf is a stateless functor giving an element's key (a text view or an
// unsigned integer) that lives as long as the element.
template <typename Element, typename KeyOf>
class PositionIndex {
 public:
  using Key = decltype(KeyOf{}(std::declval<const Element&>()));

  // Makes room for `count` elements before the table grows.
  void reserve(std::size_t count) { grow_for(count); }

  // Indexes the element at `position` unless an element with its key is
  // indexed already; returns whether it was added.
  bool add(const std::vector<Element>& elements, std::size_t position) {
    grow_for(count_ + 1);
    const Key key = KeyOf{}(elements[position]);
    const std::uint32_t hash = hash_of(key);
    Slot& slot = slots_[probe(elements, key, hash)];
    if (slot.position != kEmpty) return false;
    slot = Slot{hash, static_cast<std::uint32_t>(position)};
    ++count_;
    return true;
  }

  // Returns the position of the first indexed element with this key.
  std::optional<std::size_t> find(const std::vector<Element>& elements, const Key& key) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[probe(elements, key, hash_of(key))];
    if (slot.position == kEmpty) return std::nullopt;
    return slot.position;
  }

  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  // Eight bytes, so that the table of a large vector stays small: the low
  // half of the key's hash and the element's position (the vectors indexed
  // here never approach 2^32 elements).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kMinSlots = 16;

  std::uint32_t hash_of(const Key& key) const { return static_cast<std::uint32_t>(hasher_(key)); }

  // Returns the slot holding the key, or the empty slot where it would go.
  std::size_t probe(const std::vector<Element>& elements, const Key& key, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return i;
      if (slot.hash == hash && KeyOf{}(elements[slot.position]) == key) return i;
    }
  }

  // Keeps the table at most half full.
  void grow_for(std::size_t count) {
    if (count * 2 <= slots_.size()) return;
    std::size_t size = kMinSlots;
    while (size < count * 2) size *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (const Slot& slot : old) {
      if (slot.position == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].position != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  nolt_shared::SeededHash hasher_;
  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t count_ = 0;
};

}  // namespace nolt_risk::host
