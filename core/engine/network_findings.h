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
#include <unordered_set>
#include <vector>

#include "core/correlation/event_correlator.h"
#include "core/engine/engine_helpers.h"
#include "core/engine/file_flow_correlation.h"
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

  // What a refresh changed of the correlations: `all` when it built every
  // application anew, else the correlations new or changed and the flows
  // whose correlation went.
  struct CorrelationChanges {
    bool all = false;
    std::vector<nolt_schema::domain::FileFlowCorrelation> written;
    std::vector<nolt_shared::Uuid> gone;
  };

  // Brings the applications `changes` names up to date, with those whose
  // flows the file events seen since may match; all of them when `changes`
  // says so or nothing was built yet.
  CorrelationChanges refresh(const nolt_flow::FlowAggregator& flows, const nolt_flow::FlowChanges& changes,
                             const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine);

  // Notes a file event queued for correlation.
  void file_event(const nolt_schema::domain::FileObservation& event);

  // Notes that the queued file events changed in a way file_event did not
  // see: the next refresh rebuilds everything.
  void invalidate() { rebuild_ = true; }

  // The findings and correlations of all applications, as one evaluation of
  // the rules over all held flows with these collector capabilities gives
  // them; the correlations left out unless `with_correlations`.
  Evaluation assemble(const nolt_risk::RiskEngine& engine,
                      const nolt_schema::domain::CollectorCapabilities& capabilities,
                      bool with_correlations = true) const;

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

  // What a refresh that builds only some applications needs to keep the
  // correlations that cannot have changed and to tell what did.
  struct Kept {
    const nolt_flow::FlowChanges& changes;
    // The rebuilt applications' correlations before, and each by its flow;
    // what is left once built is gone.
    std::vector<std::vector<nolt_schema::domain::FileFlowCorrelation>> lists;
    std::unordered_map<nolt_shared::Uuid, nolt_schema::domain::FileFlowCorrelation*, nolt_shared::SeededHash> before;
    CorrelationChanges& out;
  };

  void forget(const std::string& key);
  void build(const std::vector<std::string>& keys, const nolt_flow::FlowAggregator& flows,
             const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine, Kept* kept);
  // Whether file events were queued since the last refresh for the process
  // the flow's correlation is looked for in.
  bool events_changed_for(const nolt_schema::domain::NetworkFlow& flow) const;

  std::map<std::string, Application, std::less<>> applications_;  // byte order, as the rules group
  std::unordered_map<std::string, std::set<std::string>, nolt_shared::SeededHash, nolt_shared::TextEqual> by_instance_;
  std::unordered_map<std::uint32_t, std::set<std::string>, nolt_shared::SeededHash> by_process_;
  std::set<std::string, std::less<>> touched_;  // by file events
  // The processes that file events were queued for since the last refresh.
  std::unordered_set<std::string, nolt_shared::SeededHash, nolt_shared::TextEqual> dirty_instances_;
  std::unordered_set<std::uint32_t, nolt_shared::SeededHash> dirty_processes_;
  FileEventIndex events_;
  bool rebuild_ = true;
};

}  // namespace nolt_core
