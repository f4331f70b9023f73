/*
 * Sorts one process's file events by time and picks the few that go into a flow's correlation. The
 * constructor does the sorting and notes the positions of reads and sensitive reads; match_flow
 * then finds its time range and its reads by binary search. Those positions index events_, so the
 * three vectors must stay in step.
 */
#include "core/correlation/timeline.h"

#include <algorithm>

#include "core/risk/path_rules.h"
#include "shared/base/saturating.h"

namespace nolt_correlation {
namespace {

namespace domain = nolt_schema::domain;

constexpr float kCorrelatedConfidence = 0.85F;
constexpr float kInferredConfidence = 0.55F;
constexpr const char* kExplanationKey = "correlation.file_activity_near_network_flow";

// Returns the first index in `indexes` that is >= lo, when it is < hi.
std::optional<std::size_t> first_in_range(const std::vector<std::size_t>& indexes, std::size_t lo, std::size_t hi) {
  // The binary search needs ascending indexes, which the constructor guarantees by appending them
  // in loop order.
  auto it = std::lower_bound(indexes.begin(), indexes.end(), lo);
  if (it == indexes.end() || *it >= hi) return std::nullopt;
  return *it;
}

}  // namespace

Timeline::Timeline(std::vector<Entry> events) : events_(std::move(events)) {
  // Must come before the loop below, which stores positions. The stable sort keeps events of equal
  // time in the order they were passed in.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const Entry& a, const Entry& b) { return a.time_unix_ms < b.time_unix_ms; });
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const auto& event = *events_[i].event;
    if (event.event_kind != domain::FileEventKind::opened_for_read) continue;
    read_indexes_.push_back(i);
    if (nolt_risk::is_sensitive_path(event.path)) sensitive_read_indexes_.push_back(i);
  }
}

std::optional<domain::FileFlowCorrelation> Timeline::match_flow(const domain::NetworkFlow& flow,
                                                                std::int64_t window_ms) const {
  if (window_ms < 0 || events_.empty() || !flow.application) return std::nullopt;
  const std::int64_t last = flow.last_seen_unix_ms;
  // Saturates so that a very early sighting cannot overflow. Both ends count: with last 1000 and
  // window 600, events at 400 and 1000 match, one at 1001 does not.
  const std::int64_t lower = nolt_shared::saturating_sub(last, window_ms);
  const auto by_time = [](const Entry& e, std::int64_t t) { return e.time_unix_ms < t; };
  const std::size_t lo = std::lower_bound(events_.begin(), events_.end(), lower, by_time) - events_.begin();
  const std::size_t hi = std::upper_bound(events_.begin(), events_.end(), last,
                                          [](std::int64_t t, const Entry& e) { return t < e.time_unix_ms; }) -
                         events_.begin();
  if (lo >= hi) return std::nullopt;

  std::vector<std::size_t> chosen;
  chosen.reserve(kMaxCorrelatedEvents);
  const auto earliest_read = first_in_range(read_indexes_, lo, hi);
  if (earliest_read) chosen.push_back(*earliest_read);
  // The earliest read may itself be the sensitive one; the comparison keeps it from being listed
  // twice.
  if (auto sensitive = first_in_range(sensitive_read_indexes_, lo, hi); sensitive && sensitive != earliest_read) {
    chosen.push_back(*sensitive);
  }
  const std::size_t pinned = chosen.size();
  // Fills up from the newest end. With positions 0 to 19 in range and 0 and 3 pinned, it takes 19
  // down to 6, which makes 16.
  for (std::size_t i = hi; i > lo && chosen.size() < kMaxCorrelatedEvents; --i) {
    const std::size_t position = i - 1;
    if (std::find(chosen.begin(), chosen.begin() + pinned, position) != chosen.begin() + pinned) continue;
    chosen.push_back(position);
  }
  // Positions follow time, so sorting them puts the output oldest first.
  std::sort(chosen.begin(), chosen.end());

  domain::FileFlowCorrelation out;
  out.flow_id = flow.id;
  out.file_event_ids.reserve(chosen.size());
  out.file_event_kinds.reserve(chosen.size());
  out.paths.reserve(chosen.size());
  for (std::size_t position : chosen) {
    const auto& event = *events_[position].event;
    out.file_event_ids.push_back(event.event_id);
    out.file_event_kinds.push_back(event.event_kind);
    out.paths.push_back(event.path);
  }
  out.process_instance_id = flow.application->process_instance_id;
  const bool by_instance = flow.application->process_instance_id.has_value();
  out.quality = by_instance ? domain::EvidenceQuality::correlated : domain::EvidenceQuality::inferred;
  out.confidence = by_instance ? kCorrelatedConfidence : kInferredConfidence;
  out.explanation_key = kExplanationKey;
  if (earliest_read) out.earliest_read_unix_ms = events_[*earliest_read].time_unix_ms;
  return out;
}

}  // namespace nolt_correlation
