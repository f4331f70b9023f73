/*
 * Bounds the ring by age first and by count second, so expired entries make room before a current
 * one is dropped.
 */
#include "extension/enforcement/outcome_ring.h"

#include <algorithm>

namespace nolt_extension {

void OutcomeRing::prune(std::int64_t nowMs) {
  const std::int64_t oldestKept = nowMs - kWindowMs;  // exclusive
  std::erase_if(entries_, [&](const Entry& e) { return e.timestampMs <= oldestKept || e.timestampMs > nowMs; });
}

void OutcomeRing::append(Entry entry, std::int64_t nowMs) {
  prune(nowMs);
  while (!entries_.empty() && entries_.size() >= capacity_) entries_.pop_front();
  // The new entry's own stamp is not checked until the next prune.
  entries_.push_back(std::move(entry));
}

}  // namespace nolt_extension
