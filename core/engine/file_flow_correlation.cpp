/*
 * Pairs network flows with the file events of their process through per-process timelines, in two
 * ways. The batch function gathers events for just the processes its flows name, builds their
 * timelines and matches the flows in order. The index instead keeps entries for the whole queue
 * between calls, and the matcher turns them into a timeline when a flow first needs one. Both ways
 * prefer the process instance to the process id. Their entries point at events inside the
 * correlator's queue, so those events must stay in place while the entries are in use.
 */
#include "core/engine/file_flow_correlation.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/correlation/timeline.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_correlation::Timeline;

using Entries = std::vector<Timeline::Entry>;

// Entries gathered per process before any Timeline exists; each vector is later moved into its
// Timeline.
struct TimelineMaps {
  std::unordered_map<std::string, Entries, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance;
  std::unordered_map<std::uint32_t, Entries, nolt_shared::SeededHash> by_process;
};

// Returns the flow's correlation: by its process instance when it names one
// (the process id is then not tried), else by its process id.
std::optional<domain::FileFlowCorrelation> match_flow_timeline(
    const std::unordered_map<std::string, Timeline, nolt_shared::SeededHash, nolt_shared::TextEqual>& by_instance,
    const std::unordered_map<std::uint32_t, Timeline, nolt_shared::SeededHash>& by_process,
    const nolt_correlation::EventCorrelator& correlator, const domain::NetworkFlow& flow) {
  if (!flow.application) return std::nullopt;
  const auto& identity = *flow.application;
  if (identity.process_instance_id) {
    auto found = by_instance.find(*identity.process_instance_id);
    if (found == by_instance.end()) return std::nullopt;
    return found->second.match_flow(flow, correlator.window_ms());
  }
  if (identity.process_id) {
    auto found = by_process.find(*identity.process_id);
    if (found == by_process.end()) return std::nullopt;
    return found->second.match_flow(flow, correlator.window_ms());
  }
  return std::nullopt;
}

}  // namespace

std::vector<domain::FileFlowCorrelation> correlate_file_activity(const nolt_correlation::EventCorrelator& correlator,
                                                                 std::span<const domain::NetworkFlow> flows) {
  std::vector<domain::FileFlowCorrelation> out;
  if (flows.empty() || correlator.events().empty()) return out;

  TimelineMaps maps;
  for (const auto& flow : flows) {
    if (!flow.application) continue;
    // Keys follow the same preference as match_flow_timeline: a flow that names an instance adds
    // no process id key, since that key would not be looked up for it.
    if (flow.application->process_instance_id) {
      maps.by_instance.try_emplace(*flow.application->process_instance_id);
    } else if (flow.application->process_id) {
      maps.by_process.try_emplace(*flow.application->process_id);
    }
  }
  for (const auto& queued : correlator.events()) {
    const Timeline::Entry entry{queued.time_unix_ms, &queued.event};
    if (!maps.by_instance.empty()) {
      if (auto found = maps.by_instance.find(queued.event.process_instance_id); found != maps.by_instance.end()) {
        found->second.push_back(entry);
      }
    }
    // Not an else: one event can serve both maps, when one flow names its instance and another
    // gives just the process id.
    if (queued.event.process_id && !maps.by_process.empty()) {
      if (auto found = maps.by_process.find(*queued.event.process_id); found != maps.by_process.end()) {
        found->second.push_back(entry);
      }
    }
  }

  std::unordered_map<std::string, Timeline, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance;
  std::unordered_map<std::uint32_t, Timeline, nolt_shared::SeededHash> by_process;
  // A process without file events still gets a Timeline, made from an empty vector, so the lookup
  // finds it and match_flow decides the outcome.
  for (auto& [key, entries] : maps.by_instance) by_instance.emplace(key, Timeline(std::move(entries)));
  for (auto& [key, entries] : maps.by_process) by_process.emplace(key, Timeline(std::move(entries)));

  for (const auto& flow : flows) {
    if (auto correlation = match_flow_timeline(by_instance, by_process, correlator, flow)) {
      out.push_back(std::move(*correlation));
    }
  }
  return out;
}

void FileEventIndex::catch_up(const nolt_correlation::EventCorrelator& correlator) {
  const auto& events = correlator.events();
  // A queue shorter than the count taken in shows that events have left: with 10 indexed and 7
  // queued, all is dropped and the loop starts again at 0. Size alone cannot show events replaced
  // one for one, so the caller's own reset() is still needed.
  if (indexed_ > events.size()) reset();
  for (auto it = events.begin() + static_cast<std::ptrdiff_t>(indexed_); it != events.end(); ++it) {
    const Timeline::Entry entry{it->time_unix_ms, &it->event};
    by_instance_[it->event.process_instance_id].push_back(entry);
    if (it->event.process_id) by_process_[*it->event.process_id].push_back(entry);
  }
  indexed_ = events.size();
}

void FileEventIndex::reset() {
  by_instance_.clear();
  by_process_.clear();
  indexed_ = 0;
}

// Null means no indexed event has this instance. Otherwise the pointer leads to the map's own
// vector, which a later catch_up() may extend and reset() destroys.
const FileEventIndex::Entries* FileEventIndex::of_instance(std::string_view instance) const {
  const auto found = by_instance_.find(instance);
  return found == by_instance_.end() ? nullptr : &found->second;
}

const FileEventIndex::Entries* FileEventIndex::of_process(std::uint32_t process) const {
  const auto found = by_process_.find(process);
  return found == by_process_.end() ? nullptr : &found->second;
}

std::optional<domain::FileFlowCorrelation> FlowMatcher::match(const domain::NetworkFlow& flow) {
  if (!flow.application) return std::nullopt;
  const auto& identity = *flow.application;
  // The timeline of `process` in `timelines`, built from what `entries_of`
  // finds in the index on first need; nothing when it finds no event.
  const auto matched = [&](auto& timelines, const auto& process,
                           auto entries_of) -> std::optional<domain::FileFlowCorrelation> {
    // A timeline once built stays in the matcher, so further flows of the same process reuse it. A
    // miss is not remembered, and the next such flow asks the index again.
    auto found = timelines.find(process);
    if (found == timelines.end()) {
      const Entries* entries = entries_of(process);
      if (entries == nullptr) return std::nullopt;
      found = timelines.emplace(process, Timeline(*entries)).first;
    }
    return found->second.match_flow(flow, window_ms_);
  };
  // By its process instance when it names one (the process id is then not
  // tried), else by its process id.
  if (const auto& instance = identity.process_instance_id) {
    return matched(by_instance_, *instance, [&](std::string_view p) { return index_.of_instance(p); });
  }
  if (const auto& process = identity.process_id) {
    return matched(by_process_, *process, [&](std::uint32_t p) { return index_.of_process(p); });
  }
  return std::nullopt;
}

}  // namespace nolt_core
