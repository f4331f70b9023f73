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
  domain::FileObservation event;
  event.event_id = record.id;
  event.process_instance_id = record.process_instance_id;
  event.process_id = record.process_id;
  event.event_kind = record.event_kind;
  event.path = record.path;
  event.destination_path = record.destination_path;
  event.file_size = record.file_size;
  event.process_quality = record.process_quality;
  event.executable_path = record.executable_path;
  event.signing_identifier = record.signing_identifier;
  event.team_identifier = record.team_identifier;
  event.is_platform_binary = record.is_platform_binary;
  event.path_was_truncated = record.path_was_truncated;
  events_.push_back({record.timestamp_unix_ms, std::move(event)});
}

std::uint64_t EventCorrelator::prune_before(std::int64_t cutoff_unix_ms) {
  return std::erase_if(events_, [&](const TimedFileEvent& e) { return e.time_unix_ms < cutoff_unix_ms; });
}

void EventCorrelator::clear() { events_.clear(); }

}  // namespace nolt_correlation
