#pragma once

// Observations the core could not store because the disk was full, held in
// arrival order until space returns. Bounded in count and bytes: what would
// pass a bound is counted as not kept and let go. Core queue only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "app/bridge/app_error.h"

namespace nolt_app {

class HeldObservations {
 public:
  static constexpr std::size_t kMaxCount = 20'000;
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;

  explicit HeldObservations(std::size_t maxCount = kMaxCount, std::size_t maxBytes = kMaxBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // Holds `envelope` behind those held before; returns false (and counts it
  // as not kept) when it would pass a bound.
  bool hold(std::string envelope);
  bool empty() const { return held_.empty(); }
  std::size_t count() const { return held_.size(); }
  const std::string& front() const { return held_.front(); }
  void popFront();
  // Held observations that will never reach the store, since this client began.
  std::uint64_t notKept() const { return notKept_; }

 private:
  std::size_t maxCount_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::uint64_t notKept_ = 0;
  std::deque<std::string> held_;
};

// Whether a core failure says the store's disk is full: SQLite's SQLITE_FULL
// (code 13) in a store error.
bool isStorageFull(const AppError& error);

}  // namespace nolt_app
