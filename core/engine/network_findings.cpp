#include "core/engine/network_findings.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/engine/file_flow_correlation.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;

// Attempted and unconfirmed flows reach neither the rules nor the correlations.
bool evaluated(const domain::NetworkFlow& flow) {
  return flow.state != domain::FlowState::attempted && !flow.establishment_unconfirmed;
}

template <typename Index, typename Key>
void unregister(Index& index, const Key& key, const std::string& application) {
  const auto found = index.find(key);
  if (found == index.end()) return;
  found->second.erase(application);
  if (found->second.empty()) index.erase(found);
}

}  // namespace

void NetworkFindings::file_event(const domain::FileObservation& event) {
  if (rebuild_) return;
  dirty_instances_.insert(event.process_instance_id);
  if (event.process_id) dirty_processes_.insert(*event.process_id);
  if (const auto found = by_instance_.find(event.process_instance_id); found != by_instance_.end()) {
    touched_.insert(found->second.begin(), found->second.end());
  }
  if (event.process_id) {
    if (const auto found = by_process_.find(*event.process_id); found != by_process_.end()) {
      touched_.insert(found->second.begin(), found->second.end());
    }
  }
}

NetworkFindings::CorrelationChanges NetworkFindings::refresh(const nolt_flow::FlowAggregator& flows,
                                                             const nolt_flow::FlowChanges& changes,
                                                             const nolt_correlation::EventCorrelator& correlator,
                                                             const nolt_risk::RiskEngine& engine) {
  CorrelationChanges out;
  if (rebuild_) events_.reset();
  events_.catch_up(correlator);
  if (rebuild_ || changes.all) {
    out.all = true;
    applications_.clear();
    by_instance_.clear();
    by_process_.clear();
    touched_.clear();
    rebuild_ = false;
    build(flows.keys(), flows, correlator, engine, nullptr);
  } else {
    std::set<std::string, std::less<>> changed = std::move(touched_);
    touched_.clear();
    changed.insert(changes.keys.begin(), changes.keys.end());
    std::vector<std::string> keys(std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()));
    // A flow that moved from one rebuilt application to another is in both
    // lists, so it is matched across them.
    Kept kept{changes, {}, {}, out};
    std::size_t held = 0;
    for (const std::string& key : keys) {
      if (const auto found = applications_.find(key); found != applications_.end()) {
        held += found->second.correlations.size();
        kept.lists.push_back(std::move(found->second.correlations));
      }
      forget(key);
    }
    kept.before.reserve(held);
    for (auto& list : kept.lists) {
      for (auto& correlation : list) kept.before.insert_or_assign(correlation.flow_id, &correlation);
    }
    build(keys, flows, correlator, engine, &kept);
    out.gone.reserve(kept.before.size());
    for (const auto& [id, correlation] : kept.before) out.gone.push_back(id);
  }
  dirty_instances_.clear();
  dirty_processes_.clear();
  return out;
}

bool NetworkFindings::events_changed_for(const domain::NetworkFlow& flow) const {
  if (!flow.application) return false;
  if (flow.application->process_instance_id) return dirty_instances_.contains(*flow.application->process_instance_id);
  return flow.application->process_id && dirty_processes_.contains(*flow.application->process_id);
}

void NetworkFindings::forget(const std::string& key) {
  const auto found = applications_.find(key);
  if (found == applications_.end()) return;
  for (const std::string& instance : found->second.instances) unregister(by_instance_, instance, key);
  for (const std::uint32_t process : found->second.processes) unregister(by_process_, process, key);
  applications_.erase(found);
}

void NetworkFindings::build(const std::vector<std::string>& keys, const nolt_flow::FlowAggregator& flows,
                            const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine,
                            Kept* kept) {
  // The changed applications' flows side by side, for the rules.
  std::vector<domain::NetworkFlow> held;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of `keys` in `held`
  spans.reserve(keys.size());
  std::size_t count = 0;
  for (const std::string& key : keys) count += flows.count_of(key);
  held.reserve(count);
  for (const std::string& key : keys) {
    const std::size_t first = held.size();
    flows.append_snapshot_of(key, held, [](const domain::NetworkFlow& flow) { return !evaluated(flow); });
    spans.emplace_back(first, held.size());
  }
  // A flow keeps its correlation while neither it nor its process's file
  // events changed: only the others are matched against the events again.
  FlowMatcher matcher(events_, correlator.window_ms());
  std::vector<std::vector<domain::FileFlowCorrelation>> correlations_of(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t i = spans[k].first; i < spans[k].second; ++i) {
      const domain::NetworkFlow& flow = held[i];
      if (kept != nullptr && !kept->changes.flows.contains(flow.id) && !events_changed_for(flow)) {
        if (const auto old = kept->before.find(flow.id); old != kept->before.end()) {
          correlations_of[k].push_back(std::move(*old->second));
          kept->before.erase(old);
        }
        continue;
      }
      auto correlation = matcher.match(flow);
      if (!correlation) continue;
      if (kept != nullptr) {
        const auto old = kept->before.find(flow.id);
        const bool same = old != kept->before.end() && *old->second == *correlation;
        if (old != kept->before.end()) kept->before.erase(old);
        if (!same) kept->out.written.push_back(*correlation);
      }
      correlations_of[k].push_back(std::move(*correlation));
    }
  }

  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::span<const domain::NetworkFlow> mine(held.data() + spans[k].first, spans[k].second - spans[k].first);
    if (mine.empty()) continue;
    const std::string& key = keys[k];
    Application application;
    application.correlations = std::move(correlations_of[k]);
    application.findings = engine.findings_by_rule(mine, application.correlations);
    auto programs = application_programs(mine);
    if (auto found = programs.find(key); found != programs.end()) application.programs = std::move(found->second);
    std::unordered_set<std::string_view, nolt_shared::SeededHash, nolt_shared::TextEqual> instances;
    std::unordered_set<std::uint32_t, nolt_shared::SeededHash> processes;
    for (const auto& flow : mine) {
      if (!flow.application) continue;
      if (flow.application->process_instance_id) {
        instances.insert(*flow.application->process_instance_id);
      } else if (flow.application->process_id) {
        processes.insert(*flow.application->process_id);
      }
    }
    for (const std::string_view instance : instances) {
      by_instance_[std::string(instance)].insert(key);
      application.instances.emplace_back(instance);
    }
    for (const std::uint32_t process : processes) {
      by_process_[process].insert(key);
      application.processes.push_back(process);
    }
    applications_.insert_or_assign(key, std::move(application));
  }
}

NetworkFindings::Evaluation NetworkFindings::assemble(const nolt_risk::RiskEngine& engine,
                                                      const domain::CollectorCapabilities& capabilities,
                                                      bool with_correlations) const {
  Evaluation out;
  nolt_risk::CapabilityMask carried = 0;
  for (const auto& [key, application] : applications_) carried |= application.findings.carried;
  out.network.skipped_rules = engine.skipped_rules(carried, capabilities);
  const auto skipped = [&](std::string_view id) {
    return std::any_of(out.network.skipped_rules.begin(), out.network.skipped_rules.end(),
                       [&](const nolt_risk::SkippedRule& rule) { return rule.rule_id == id; });
  };
  // Each rule's findings together, in table order, applications in key
  // order within a rule: as one pass over all flows returns them.
  const auto rules = engine.rules();
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (skipped(rules[r]->id())) continue;
    for (const auto& [key, application] : applications_) {
      const auto& found = application.findings.by_rule[r];
      out.network.findings.insert(out.network.findings.end(), found.begin(), found.end());
    }
  }
  const bool file_network = !skipped(nolt_risk::kFileNetworkRuleId);
  for (const auto& [key, application] : applications_) {
    if (file_network) {
      const auto& found = application.findings.file_network;
      out.network.findings.insert(out.network.findings.end(), found.begin(), found.end());
    }
    if (with_correlations) {
      out.correlations.insert(out.correlations.end(), application.correlations.begin(), application.correlations.end());
    }
  }
  nolt_risk::sort_findings(out.network.findings);
  return out;
}

const ApplicationPrograms* NetworkFindings::programs(std::string_view stable_id) const {
  const auto found = applications_.find(stable_id);
  if (found == applications_.end() || !found->second.programs) return nullptr;
  return &*found->second.programs;
}

}  // namespace nolt_core
