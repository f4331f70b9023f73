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
    if (queued.event.process_id && !maps.by_process.empty()) {
      if (auto found = maps.by_process.find(*queued.event.process_id); found != maps.by_process.end()) {
        found->second.push_back(entry);
      }
    }
  }

  std::unordered_map<std::string, Timeline, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance;
  std::unordered_map<std::uint32_t, Timeline, nolt_shared::SeededHash> by_process;
  for (auto& [key, entries] : maps.by_instance) by_instance.emplace(key, Timeline(std::move(entries)));
  for (auto& [key, entries] : maps.by_process) by_process.emplace(key, Timeline(std::move(entries)));

  for (const auto& flow : flows) {
    if (auto correlation = match_flow_timeline(by_instance, by_process, correlator, flow)) {
      out.push_back(std::move(*correlation));
    }
  }
  return out;
}

}  // namespace nolt_core
