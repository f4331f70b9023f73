#pragma once

// One process's file events in time order, built for one evaluation pass, and
// the matching of a flow against them. Borrows the events from the
// correlator's queue: a timeline must not outlive it, and the queue must not
// change while the timeline exists.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/schema/domain.h"

namespace nolt_correlation {

class Timeline {
 public:
  // At most this many file events are listed in one correlation.
  static constexpr std::size_t kMaxCorrelatedEvents = 16;

  struct Entry {
    std::int64_t time_unix_ms = 0;
    const nolt_schema::domain::FileObservation* event = nullptr;
  };

  Timeline() = default;
  // Takes the events of one process in any order and sorts them by time;
  // marks the reads and, among them, the reads of sensitive paths.
  explicit Timeline(std::vector<Entry> events);

  // Returns the correlation of the flow with the file events seen from
  // `window_ms` before its last sighting up to it: the earliest read, the
  // earliest sensitive read and then the newest others, at most 16, oldest
  // first. Nothing for a negative window, an empty range or a flow without
  // application. The caller picks the timeline of the flow's process.
  std::optional<nolt_schema::domain::FileFlowCorrelation> match_flow(const nolt_schema::domain::NetworkFlow& flow,
                                                                     std::int64_t window_ms) const;

  const std::vector<Entry>& events() const { return events_; }
  const std::vector<std::size_t>& read_indexes() const { return read_indexes_; }
  const std::vector<std::size_t>& sensitive_read_indexes() const { return sensitive_read_indexes_; }

 private:
  std::vector<Entry> events_;
  std::vector<std::size_t> read_indexes_;
  std::vector<std::size_t> sensitive_read_indexes_;
};

}  // namespace nolt_correlation
