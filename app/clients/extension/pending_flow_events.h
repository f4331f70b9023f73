#pragma once

// The bounded queue between the connection's reader thread, which appends
// serialized flow events, and the main thread, which drains them in slices.
// A full queue refuses the newest event and counts it; queued events are
// never evicted. Thread-safe; every access holds the lock for a few updates.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nolt_app {

class PendingFlowEvents {
 public:
  static constexpr std::int64_t kDefaultCapacity = 20000;
  static constexpr std::int64_t kDefaultByteCapacity = 16 * 1024 * 1024;

  explicit PendingFlowEvents(std::int64_t capacity = kDefaultCapacity, std::int64_t byteCapacity = kDefaultByteCapacity)
      : capacity_(capacity), byteCapacity_(byteCapacity) {}

  // Queues `event` or counts it as dropped. Returns true when the caller must
  // schedule a drain (the queue was idle).
  bool append(std::string event);

  struct Drained {
    std::vector<std::string> events;
    std::int64_t dropped = 0;  // refused since the previous drain
    bool remaining = false;
  };
  // Removes up to `max` events in arrival order and takes the drop count. A
  // drain is considered scheduled for as long as events remain.
  Drained drain(std::int64_t max);

  std::int64_t count() const;
  std::int64_t bytes() const;

 private:
  const std::int64_t capacity_;
  const std::int64_t byteCapacity_;
  mutable std::mutex mu_;
  std::deque<std::string> events_;
  std::int64_t bytes_ = 0;
  std::int64_t dropped_ = 0;
  bool drainScheduled_ = false;
};

}  // namespace nolt_app
