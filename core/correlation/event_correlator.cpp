/*
 * Fills and trims the queue of timed file events, bringing live envelopes and stored records into
 * one form and appending both at the back without sorting, so the queue is not necessarily in time
 * order.
 */
#include "core/correlation/event_correlator.h"

#include <algorithm>
#include <variant>

namespace nolt_correlation {

namespace domain = nolt_schema::domain;

void EventCorrelator::observe(const domain::ObservationEnvelope& envelope) {
  const auto* file = std::get_if<domain::FileObservation>(&envelope.payload);
  if (file == nullptr) return;
  events_.push_back({envelope.wall_time_unix_ms, *file});
}

void EventCorrelator::restore(const domain::FileActivityRecord& record) {
  // The cast keeps just the facts part of the record; its id travels beside them.
  const auto& facts = static_cast<const domain::FileEventFacts&>(record);
  events_.push_back({record.timestamp_unix_ms, domain::FileObservation{facts, record.id}});
}

std::uint64_t EventCorrelator::prune_before(std::int64_t cutoff_unix_ms) {
  return std::erase_if(events_, [&](const TimedFileEvent& e) { return e.time_unix_ms < cutoff_unix_ms; });
}

void EventCorrelator::clear() { events_.clear(); }

}  // namespace nolt_correlation
