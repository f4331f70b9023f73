#pragma once

// The recent network actions the enforcement report carries: at most
// `capacity` entries of the last 24 hours, oldest first. Not thread-safe:
// the policy store touches it only on its queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "shared/base/uuid.h"

namespace nolt_extension {

class OutcomeRing {
 public:
  static constexpr std::int64_t kWindowMs = 86'400'000;

  struct Entry {
    nolt_shared::Uuid id;
    std::int64_t timestampMs = 0;
    std::string path;
    std::string destination;
    std::string reason;
    std::string outcome;
  };

  explicit OutcomeRing(std::size_t capacity) : capacity_(capacity) {}

  // Removes entries not stamped within (now − 24 h, now].
  void prune(std::int64_t nowMs);
  // Prunes at `nowMs`, drops the oldest entry when full, then keeps `entry` last.
  void append(Entry entry, std::int64_t nowMs);
  void clear() { entries_.clear(); }

  const std::deque<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::deque<Entry> entries_;
};

}  // namespace nolt_extension
