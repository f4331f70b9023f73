#pragma once

// The network rules' findings and the file-flow correlations of the held
// flows, kept up to date flow by flow: each flow that came, changed or went
// since the last refresh is taken out of what it gave and put in again, so
// that an evaluation costs what changed, not what is held. The rules that
// judge each flow alone keep a tally per application; the others look only
// at an application's outbound flows to public addresses, and are run again
// over those when one of them changed. Every rule and the correlation pass
// look at one application's flows at a time, so the parts put together
// equal one pass over all held flows.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/correlation/event_correlator.h"
#include "core/engine/engine_helpers.h"
#include "core/engine/file_flow_correlation.h"
#include "core/flow/flow_aggregator.h"
#include "core/risk/flow_tally.h"
#include "core/risk/risk_engine.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {

class NetworkFindings {
 public:
  struct Evaluation {
    std::vector<nolt_schema::domain::FileFlowCorrelation> correlations;  // in no particular order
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

  // Brings up to date the flows `changes` names and those whose process had
  // file events queued since; everything when `changes` says so or nothing
  // was built yet.
  CorrelationChanges refresh(const nolt_flow::FlowAggregator& flows, const nolt_flow::FlowChanges& changes,
                             const nolt_correlation::EventCorrelator& correlator, const nolt_risk::RiskEngine& engine);

  // Notes a file event queued for correlation.
  void file_event(const nolt_schema::domain::FileObservation& event);
  // Notes a file event about to leave the queue: the flows of its process
  // are matched again, against an index of the queue made afresh.
  void file_event_gone(const nolt_schema::domain::FileObservation& event);

  // Notes that the queued file events changed in a way file_event did not
  // see: the next refresh rebuilds everything.
  void invalidate() { rebuild_ = true; }

  // The findings and correlations of all applications, as one evaluation of
  // the rules over all held flows with these collector capabilities gives
  // them; the correlations left out unless `with_correlations`.
  Evaluation assemble(const nolt_risk::RiskEngine& engine,
                      const nolt_schema::domain::CollectorCapabilities& capabilities,
                      bool with_correlations = true) const;

  // The correlations of all held flows, in no particular order, and how many there are.
  std::vector<nolt_schema::domain::FileFlowCorrelation> correlations() const;
  std::size_t correlation_count() const { return correlation_count_; }

  // The programs of the flows of the application with this stable
  // identifier, or null.
  const ApplicationPrograms* programs(std::string_view stable_id) const;

 private:
  // A program an application's flows name, with how many do.
  struct Program {
    std::optional<std::string> path;
    std::string signer;
    std::size_t flows = 0;
  };

  // What a flow gave one flow-by-flow rule, packed: one is kept per rule
  // that keeps the flow.
  struct Share {
    std::uint32_t rule = 0;
    std::uint32_t number = 0;
    std::uint64_t bytes = 0;
    const std::string* text = nullptr;  // a key of texts_
    bool flag = false;
    bool has_number = false;

    nolt_risk::FlowShare unpacked() const;
  };

  struct Application {
    nolt_risk::RiskEngine::RuleFindings findings;
    std::vector<nolt_risk::RuleTally> tallies;  // by table rule; those of flow-by-flow rules used
    std::vector<bool> stale;                    // by table rule: the tally changed since its finding was made
    bool whole_sets_stale = false;              // the other rules' flows or their correlations changed
    std::array<std::size_t, 32> carriers{};     // by capability: flows that carry it
    // How many of its flows the other rules look at, and how many of those
    // have a correlation.
    std::size_t scoped = 0;
    std::size_t scoped_correlated = 0;
    std::vector<Program> programs;
    std::optional<ApplicationPrograms> attach;
    bool programs_stale = false;
    std::size_t flows = 0;
  };
  using Applications = std::map<std::string, Application, std::less<>>;  // byte order, as the rules group

  // One held flow that the rules see, and what it gave; one per held flow,
  // so kept small.
  struct Entry {
    Applications::iterator application;
    std::int64_t last_seen = 0;
    std::vector<Share> shares;
    std::unique_ptr<nolt_schema::domain::FileFlowCorrelation> correlation;  // most flows of a busy day have one
    // Where the flow's correlation is looked for: a key of by_instance_, or
    // a process id of by_process_.
    const std::string* instance = nullptr;
    std::uint32_t process = 0;
    std::uint32_t program = 0;  // in the application's programs, when it has an application
    nolt_risk::CapabilityMask capabilities = 0;
    bool has_process = false;
    bool has_program = false;
    bool scoped = false;
  };
  using Entries = std::unordered_map<nolt_shared::Uuid, Entry, nolt_shared::SeededHash>;

  void clear();
  using Correlation = std::unique_ptr<nolt_schema::domain::FileFlowCorrelation>;
  using Before = std::unordered_map<nolt_shared::Uuid, Correlation, nolt_shared::SeededHash>;

  // Takes the flow out of what it gave; returns its correlation.
  Correlation leave(Entries::iterator entry);
  // Puts the flows in; `before` holds the correlations of those that were
  // in, and loses those of the flows put in again.
  void enter(const std::vector<nolt_schema::domain::NetworkFlow>& flows, const nolt_risk::RiskEngine& engine,
             FlowMatcher& matcher, Before* before, CorrelationChanges& out);
  // Matches again the flows whose processes had file events queued, unless
  // `done` holds them.
  void rematch_dirty(const nolt_flow::FlowAggregator& flows, FlowMatcher& matcher,
                     const std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash>& done,
                     CorrelationChanges& out);
  void remake(const std::string& key, Application& application, const nolt_flow::FlowAggregator& flows,
              const nolt_risk::RiskEngine& engine);
  const std::string* intern(std::string_view text);
  void release(std::string_view text);

  Entries entries_;
  bool scope_all_ = false;  // a rule looks at more than outbound flows to public addresses
  Applications applications_;
  // Each application whose findings or programs need remaking.
  std::unordered_set<std::string, nolt_shared::SeededHash, nolt_shared::TextEqual> stale_;
  // The share texts, with how many shares hold each.
  std::unordered_map<std::string, std::size_t, nolt_shared::SeededHash, nolt_shared::TextEqual> texts_;
  std::unordered_map<std::string, std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash>,
                     nolt_shared::SeededHash, nolt_shared::TextEqual>
      by_instance_;
  std::unordered_map<std::uint32_t, std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash>,
                     nolt_shared::SeededHash>
      by_process_;
  // The processes that file events were queued for since the last refresh.
  std::unordered_set<std::string, nolt_shared::SeededHash, nolt_shared::TextEqual> dirty_instances_;
  std::unordered_set<std::uint32_t, nolt_shared::SeededHash> dirty_processes_;
  FileEventIndex events_;
  std::size_t correlation_count_ = 0;
  bool reindex_ = false;  // events left the queue
  bool rebuild_ = true;
};

}  // namespace nolt_core
