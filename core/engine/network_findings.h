#pragma once

// The network rules' findings and the file-flow correlations of the held
// flows, kept per application and brought up to date only for the
// applications whose flows, or whose processes' file events, changed: an
// evaluation then costs what changed, not what is held. Every network rule
// and the correlation pass look at one application's flows at a time, so the
// parts put together equal one pass over all held flows.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/correlation/event_correlator.h"
#include "core/engine/engine_helpers.h"
#include "core/flow/flow_aggregator.h"
#include "core/risk/risk_engine.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {

class NetworkFindings {
 public:
  struct Evaluation {
    std::vector<nolt_schema::domain::FileFlowCorrelation> correlations;  // by application, then list order
    nolt_risk::RiskEvaluation network;                                   // sorted
  };

  // Brings the applications `changes` names up to date, with those whose
  // flows the file events seen since may match; all of them when `changes`
  // says so or nothing was built yet.
  void refresh(const nolt_flow::FlowAggregator& flows, const nolt_flow::FlowChanges& changes,
               const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine);

  // Notes a file event queued for correlation.
  void file_event(const nolt_schema::domain::FileObservation& event);

  // Notes that the queued file events changed in a way file_event did not
  // see: the next refresh rebuilds everything.
  void invalidate() { rebuild_ = true; }

  // The findings and correlations of all applications, as one evaluation of
  // the rules over all held flows with these collector capabilities gives them.
  Evaluation assemble(const nolt_risk::RiskEngine& engine,
                      const nolt_schema::domain::CollectorCapabilities& capabilities) const;

  // The programs of the flows of the application with this stable
  // identifier, or null.
  const ApplicationPrograms* programs(std::string_view stable_id) const;

 private:
  struct Application {
    nolt_risk::RiskEngine::RuleFindings findings;
    std::vector<nolt_schema::domain::FileFlowCorrelation> correlations;
    std::optional<ApplicationPrograms> programs;
    std::vector<std::string> instances;    // of the flows that name one
    std::vector<std::uint32_t> processes;  // of the flows that name no instance
  };

  void forget(const std::string& key);
  void build(const std::vector<std::string>& keys, const nolt_flow::FlowAggregator& flows,
             const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine);

  std::map<std::string, Application, std::less<>> applications_;  // byte order, as the rules group
  std::unordered_map<std::string, std::set<std::string>, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance_;
  std::unordered_map<std::uint32_t, std::set<std::string>, nolt_shared::SeededHash> by_process_;
  std::set<std::string, std::less<>> touched_;  // by file events
  bool rebuild_ = true;
};

}  // namespace nolt_core
