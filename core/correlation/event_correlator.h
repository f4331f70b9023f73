#pragma once

// The queue of recent file events that flows are correlated with. Not
// thread-safe: the core calls it only from the thread that holds the core
// handle.

#include <cstdint>
#include <deque>

#include "core/schema/domain.h"

namespace nolt_correlation {

// One queued file event and the time it happened (Unix milliseconds).
struct TimedFileEvent {
  std::int64_t time_unix_ms = 0;
  nolt_schema::domain::FileObservation event;
};

class EventCorrelator {
 public:
  // Ten minutes: how far before a flow's last sighting file events count.
  static constexpr std::int64_t kDefaultWindowMs = 600'000;

  explicit EventCorrelator(std::int64_t window_ms = kDefaultWindowMs) : window_ms_(window_ms) {}

  // Queues the file observation of the envelope at the envelope's time; any
  // other payload is ignored.
  void observe(const nolt_schema::domain::ObservationEnvelope& envelope);

  // Queues a stored file activity as the file observation it was made from.
  void restore(const nolt_schema::domain::FileActivityRecord& record);

  // Removes every event strictly older than the cutoff, keeping the order of
  // the rest; returns how many went.
  std::uint64_t prune_before(std::int64_t cutoff_unix_ms);

  // Removes every queued event; the window stays.
  void clear();

  std::int64_t window_ms() const { return window_ms_; }

  // The queue in arrival order. Open to the core, which removes the events of
  // file activities it evicted from the store. Timelines point into it, so it
  // must not change while one exists.
  std::deque<TimedFileEvent>& events() { return events_; }
  const std::deque<TimedFileEvent>& events() const { return events_; }

 private:
  std::deque<TimedFileEvent> events_;
  std::int64_t window_ms_;
};

}  // namespace nolt_correlation
