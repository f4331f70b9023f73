#pragma once

// The file-flow correlation pass of each risk evaluation: one timeline per
// process that has a flow, and each flow matched against its process's file
// events of the correlation window. Reads its inputs, changes nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/correlation/event_correlator.h"
#include "core/correlation/timeline.h"
#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {

// Returns at most one correlation per flow, in the order of the flows.
std::vector<nolt_schema::domain::FileFlowCorrelation> correlate_file_activity(
    const nolt_correlation::EventCorrelator& correlator, std::span<const nolt_schema::domain::NetworkFlow> flows);

// The queued file events by process instance and by process id, kept up to
// date as events are queued, so that a few flows are matched without a pass
// over the whole queue. Points into the correlator's queue: reset() it
// whenever events leave the queue or the queue is another one.
class FileEventIndex {
 public:
  using Entries = std::vector<nolt_correlation::Timeline::Entry>;

  // Takes in the events queued since the last call (all of them after reset()).
  void catch_up(const nolt_correlation::EventCorrelator& correlator);
  void reset();

  const Entries* of_instance(std::string_view instance) const;
  const Entries* of_process(std::uint32_t process) const;

 private:
  std::unordered_map<std::string, Entries, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance_;
  std::unordered_map<std::uint32_t, Entries, nolt_shared::SeededHash> by_process_;
  std::size_t indexed_ = 0;
};

// Matches flows one at a time, as correlate_file_activity does, against
// timelines built from the index on first need. Lives for one pass: the
// index and the queue must not change meanwhile.
class FlowMatcher {
 public:
  FlowMatcher(const FileEventIndex& index, std::int64_t window_ms) : index_(index), window_ms_(window_ms) {}
  std::optional<nolt_schema::domain::FileFlowCorrelation> match(const nolt_schema::domain::NetworkFlow& flow);

 private:
  const FileEventIndex& index_;
  std::int64_t window_ms_;
  std::unordered_map<std::string, nolt_correlation::Timeline, nolt_shared::SeededHash, nolt_shared::TextEqual>
      by_instance_;
  std::unordered_map<std::uint32_t, nolt_correlation::Timeline, nolt_shared::SeededHash> by_process_;
};

}  // namespace nolt_core
