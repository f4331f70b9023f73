/*
 * Keeps risk findings and file correlations current per application by adjusting counters and
 * tallies for the flows that changed. File events mark processes as dirty; a refresh then takes
 * changed flows out, puts the surviving ones back, rematches the flows of dirty processes and
 * finally remakes the applications marked stale on the way. Assembling a result reads those kept
 * parts without altering them, so it shows the state of the last refresh, not events noted since.
 * Taking a flow out must mirror putting it in exactly, since a wrong count would stay until a full
 * rebuild.
 */
#include "core/engine/network_findings.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/engine/file_flow_correlation.h"
#include "core/risk/path_rules.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_risk::FlowByFlowRule;

// Attempted and unconfirmed flows reach neither the rules nor the correlations.
bool evaluated(const domain::NetworkFlow& flow) {
  // The walks in remake apply this same test as refresh, so the flows they collect agree with
  // those counted in entries_.
  return flow.state != domain::FlowState::attempted && !flow.establishment_unconfirmed;
}

// Drops the key together with its last flow, so the index holds no empty sets. The key may be a
// reference into the index itself and must not be used after the call.
template <typename Index, typename Key>
void unregister(Index& index, const Key& key, const nolt_shared::Uuid& id) {
  const auto found = index.find(key);
  if (found == index.end()) return;
  found->second.erase(id);
  if (found->second.empty()) index.erase(found);
}

// Compares the correlations by value when both exist; otherwise the pointers are equal only when
// both are null.
bool same(const std::unique_ptr<domain::FileFlowCorrelation>& a,
          const std::unique_ptr<domain::FileFlowCorrelation>& b) {
  return a && b ? *a == *b : a == b;
}

template <typename Visit>
void each_bit(nolt_risk::CapabilityMask mask, Visit&& visit) {
  // Clearing the lowest set bit each round visits set bits only: 0b1010 gives 1, then 0b1000 gives
  // 3, then the mask is 0.
  for (; mask != 0; mask &= mask - 1) visit(static_cast<std::size_t>(std::countr_zero(mask)));
}

// The engine's table rules that judge each flow alone, by table index.
std::vector<const FlowByFlowRule*> flow_by_flow_rules(const nolt_risk::RiskEngine& engine) {
  std::vector<const FlowByFlowRule*> out;
  // The cast gives null for a rule of another kind, and the null is kept so that index r means the
  // same rule here as in engine.rules(). Callers read null as "needs the whole set of flows".
  for (const auto& rule : engine.rules()) out.push_back(dynamic_cast<const FlowByFlowRule*>(rule.get()));
  return out;
}

}  // namespace

void NetworkFindings::file_event(const domain::FileObservation& event) {
  // A pending rebuild matches every evaluated flow anyway, so there is nothing to note.
  if (rebuild_) return;
  dirty_instances_.insert(event.process_instance_id);
  // Both identifiers are marked because a flow is registered under its instance or, lacking one,
  // under its process id.
  if (event.process_id) dirty_processes_.insert(*event.process_id);
}

nolt_risk::FlowShare NetworkFindings::Share::unpacked() const {
  nolt_risk::FlowShare share;
  // Only a null pointer means no text; an interned empty string still counts as one.
  if (text != nullptr) share.text = *text;
  share.number = number;
  share.bytes = bytes;
  share.flag = flag;
  share.has_number = has_number;
  return share;
}

void NetworkFindings::file_event_gone(const domain::FileObservation& event) {
  file_event(event);
  reindex_ = true;
}

// Leaves the dirty sets, the event index and the flags alone; refresh deals with those itself.
void NetworkFindings::clear() {
  correlation_count_ = 0;
  entries_.clear();
  applications_.clear();
  stale_.clear();
  texts_.clear();
  by_instance_.clear();
  by_process_.clear();
}

// Returns a pointer to the map's own key, which stays put when the table grows. Each call counts
// one holder and needs one release: three shares with the same text bring the count to 3, and the
// third release erases it.
const std::string* NetworkFindings::intern(std::string_view text) {
  auto found = texts_.find(text);
  if (found == texts_.end()) found = texts_.emplace(std::string(text), 0).first;
  ++found->second;
  return &found->first;
}

void NetworkFindings::release(std::string_view text) {
  const auto found = texts_.find(text);
  if (found != texts_.end() && --found->second == 0) texts_.erase(found);
}

NetworkFindings::CorrelationChanges NetworkFindings::refresh(const nolt_flow::FlowAggregator& flows,
                                                             const nolt_flow::FlowChanges& changes,
                                                             const nolt_correlation::EventCorrelator& correlator,
                                                             const nolt_risk::RiskEngine& engine) {
  CorrelationChanges out;
  // Emptying the index first makes the catch-up below start over, so events that left the queue
  // cannot be matched any more.
  if (rebuild_ || reindex_) events_.reset();
  reindex_ = false;
  events_.catch_up(correlator);
  FlowMatcher matcher(events_, correlator.window_ms());
  std::vector<domain::NetworkFlow> coming;
  if (rebuild_ || changes.all) {
    out.all = true;
    rebuild_ = false;
    clear();
    coming.reserve(flows.size());
    for (const auto& flow : flows.iter()) {
      if (evaluated(flow)) coming.push_back(flow);
    }
    enter(coming, engine, matcher, nullptr, out);
  } else {
    Before before;
    std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash> done;
    const auto visit = [&](const nolt_shared::Uuid& id) {
      // An identifier may stand in both lists of changes; handling it once keeps the flow from
      // being collected twice.
      if (!done.insert(id).second) return;
      // The old correlation is kept aside so that enter can tell a real change from a flow that
      // merely came back the same.
      if (const auto found = entries_.find(id); found != entries_.end()) before.emplace(id, leave(found));
      const domain::NetworkFlow* flow = flows.find(id);
      if (flow != nullptr && evaluated(*flow)) coming.push_back(*flow);
    };
    for (const auto& id : changes.flows) visit(id);
    for (const auto& id : changes.gone) visit(id);
    enter(coming, engine, matcher, &before, out);
    // What enter left in here are flows that were not put in again, because they are no longer
    // held or no longer evaluated. Those that had a correlation have now lost it.
    for (const auto& [id, correlation] : before) {
      if (correlation) out.gone.push_back(id);
    }
    // Runs after enter, since the flows in done have already been matched against this same index.
    rematch_dirty(flows, matcher, done, out);
  }
  dirty_instances_.clear();
  dirty_processes_.clear();
  // Applications are remade last, once every count is final. The key passed on belongs to stale_,
  // so it outlives the application that remake may erase.
  for (const std::string& key : stale_) {
    if (const auto found = applications_.find(key); found != applications_.end()) {
      remake(key, found->second, flows, engine);
    }
  }
  stale_.clear();
  return out;
}

NetworkFindings::Correlation NetworkFindings::leave(Entries::iterator it) {
  const nolt_shared::Uuid& id = it->first;
  Entry& entry = it->second;
  Application& application = entry.application->second;
  const nolt_risk::FlowRecency recency{entry.last_seen, id};
  for (const Share& share : entry.shares) {
    // Must come before the release below, because unpacked reads the interned text, which may be
    // erased with its last holder.
    application.tallies[share.rule].remove(recency, share.unpacked());
    application.stale[share.rule] = true;
    if (share.text != nullptr) release(*share.text);
  }
  each_bit(entry.capabilities, [&](std::size_t bit) { --application.carriers[bit]; });
  if (entry.has_program) {
    // The slot stays even at zero flows: other entries refer to programs by index, and removing
    // one would shift the rest.
    --application.programs[entry.program].flows;
    application.programs_stale = true;
  }
  if (entry.scoped) {
    --application.scoped;
    if (entry.correlation) --application.scoped_correlated;
    application.whole_sets_stale = true;
  }
  if (entry.instance != nullptr) {
    unregister(by_instance_, *entry.instance, id);
  } else if (entry.has_process) {
    unregister(by_process_, entry.process, id);
  }
  // An application that reaches zero is not erased here, because enter may fill it again in the
  // same refresh. Marking it stale lets remake decide.
  --application.flows;
  stale_.insert(entry.application->first);
  Correlation correlation = std::move(entry.correlation);
  if (correlation) --correlation_count_;
  entries_.erase(it);
  return correlation;
}

void NetworkFindings::enter(const std::vector<domain::NetworkFlow>& flows, const nolt_risk::RiskEngine& engine,
                            FlowMatcher& matcher, Before* before, CorrelationChanges& out) {
  // Returning early leaves scope_all_ as the last filled call set it; remake still needs it when
  // flows only left.
  if (flows.empty()) return;
  const nolt_risk::FlowTable table(flows);
  const auto rules = engine.rules();
  const std::vector<const FlowByFlowRule*> by_flow = flow_by_flow_rules(engine);
  std::vector<nolt_risk::CapabilityMask> need(rules.size());
  std::vector<std::unique_ptr<nolt_risk::FlowJudge>> judges(rules.size());
  // A rule that needs more than an application's outbound flows to public
  // addresses sees all of them again when any changed.
  bool& scope_all = scope_all_;
  scope_all = false;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    // A flow is offered to a rule only if it carries the capabilities in this mask.
    need[r] = nolt_risk::capability_mask(rules[r]->capabilities());
    if (by_flow[r] != nullptr) {
      judges[r] = by_flow[r]->judge(table);
    } else if (!rules[r]->sees_outbound_public_only()) {
      scope_all = true;
    }
  }

  for (const nolt_risk::SummaryGroup& group : table.groups()) {
    // Entries keep this iterator, which a std::map leaves valid while other applications come and
    // go.
    auto [place, made] = applications_.try_emplace(std::string(group.key));
    Application& application = place->second;
    if (made) {
      // Slot r belongs to the rule at table index r, so later refreshes rely on the engine keeping
      // the same rule table.
      application.tallies.resize(rules.size());
      application.stale.assign(rules.size(), false);
      application.findings.by_rule.resize(rules.size());
    }
    stale_.insert(place->first);
    for (const nolt_risk::FlowSummary& summary : group.flows) {
      const domain::NetworkFlow& flow = table.flow(summary);
      auto [it, fresh] = entries_.try_emplace(flow.id);
      if (!fresh) {
        // The same flow twice in the aggregator's changes: it is in once.
        continue;
      }
      Entry& entry = it->second;
      entry.application = place;
      entry.last_seen = summary.last_seen_unix_ms;
      entry.capabilities = summary.capabilities;
      const nolt_risk::FlowRecency recency{summary.last_seen_unix_ms, flow.id};
      for (std::size_t r = 0; r < rules.size(); ++r) {
        if (by_flow[r] == nullptr || !summary.carries(need[r])) continue;
        std::optional<nolt_risk::FlowShare> share = judges[r]->share(summary);
        if (!share) continue;
        // The share outlives the table: its text is held here.
        Share packed{
            static_cast<std::uint32_t>(r), share->number, share->bytes, nullptr, share->flag, share->has_number};
        // This takes the one hold that leave gives back for the share.
        if (share->text) packed.text = intern(*share->text);
        application.tallies[r].add(recency, packed.unpacked());
        application.stale[r] = true;
        entry.shares.push_back(packed);
      }
      each_bit(entry.capabilities, [&](std::size_t bit) { ++application.carriers[bit]; });
      if (flow.application) {
        const auto& identity = *flow.application;
        std::string signer = application_signer(identity);
        // Path and signer must both match, and two missing paths count as equal. The same path
        // with two signers therefore makes two programs.
        auto program = std::find_if(application.programs.begin(), application.programs.end(), [&](const Program& p) {
          return p.path == identity.executable_path && p.signer == signer;
        });
        if (program == application.programs.end()) {
          program = application.programs.insert(application.programs.end(),
                                                Program{identity.executable_path, std::move(signer), 0});
        }
        ++program->flows;
        // An index rather than a pointer, as the vector may move its elements when it grows.
        entry.program = static_cast<std::uint32_t>(program - application.programs.begin());
        entry.has_program = true;
        application.programs_stale = true;
        // A flow goes into one of the two indexes at most, with the instance taking precedence;
        // leave tests them in the same order.
        if (identity.process_instance_id) {
          auto registered = by_instance_.try_emplace(*identity.process_instance_id).first;
          registered->second.insert(flow.id);
          entry.instance = &registered->first;
        } else if (identity.process_id) {
          by_process_[*identity.process_id].insert(flow.id);
          entry.process = *identity.process_id;
          entry.has_process = true;
        }
      }
      // Stored with the entry so that leave and rematch_dirty undo what was counted here without
      // judging the flow again.
      entry.scoped = scope_all || (summary.outbound && summary.public_address);
      if (entry.scoped) {
        ++application.scoped;
        application.whole_sets_stale = true;
      }
      ++application.flows;

      if (auto matched = matcher.match(flow)) {
        entry.correlation = std::make_unique<domain::FileFlowCorrelation>(std::move(*matched));
        ++correlation_count_;
        if (entry.scoped) ++application.scoped_correlated;
      }
      // A full rebuild reports itself through out.all, so single changes are not listed.
      if (before == nullptr) continue;
      const auto old = before->find(flow.id);
      const bool was_in = old != before->end();
      const bool unchanged = was_in && same(old->second, entry.correlation);
      const bool had = was_in && old->second != nullptr;
      // Erasing it stops refresh from reporting the flow as gone a second time. Both flags above
      // are worked out first because they read the erased element.
      if (was_in) before->erase(old);
      if (unchanged) continue;
      // Correlation A replaced by B is written, and A replaced by none is gone. A new flow without
      // a correlation matches neither branch and reports nothing.
      if (entry.correlation) {
        out.written.push_back(*entry.correlation);
      } else if (had) {
        out.gone.push_back(flow.id);
      }
    }
  }
}

void NetworkFindings::rematch_dirty(const nolt_flow::FlowAggregator& flows, FlowMatcher& matcher,
                                    const std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash>& done,
                                    CorrelationChanges& out) {
  const auto rematch = [&](const nolt_shared::Uuid& id) {
    if (done.contains(id)) return;
    const auto found = entries_.find(id);
    const domain::NetworkFlow* flow = flows.find(id);
    if (found == entries_.end() || flow == nullptr) return;
    Entry& entry = found->second;
    Correlation now;
    if (auto matched = matcher.match(*flow)) now = std::make_unique<domain::FileFlowCorrelation>(std::move(*matched));
    // With an equal result the application is not marked stale, so the rules over whole sets need
    // not run again.
    if (same(now, entry.correlation)) return;
    if (now) {
      out.written.push_back(*now);
    } else {
      out.gone.push_back(id);
    }
    // Old down, new up: replacing one correlation by another leaves the count as it was, while
    // losing one lowers it by 1.
    if (entry.correlation) --correlation_count_;
    if (now) ++correlation_count_;
    // Flows out of scope are not shown to the whole-set rules, so their correlations cannot change
    // those findings.
    if (entry.scoped) {
      Application& application = entry.application->second;
      if (entry.correlation) --application.scoped_correlated;
      if (now) ++application.scoped_correlated;
      application.whole_sets_stale = true;
      stale_.insert(entry.application->first);
    }
    entry.correlation = std::move(now);
  };
  for (const std::string& instance : dirty_instances_) {
    if (const auto found = by_instance_.find(instance); found != by_instance_.end()) {
      for (const auto& id : found->second) rematch(id);
    }
  }
  for (const std::uint32_t process : dirty_processes_) {
    if (const auto found = by_process_.find(process); found != by_process_.end()) {
      for (const auto& id : found->second) rematch(id);
    }
  }
}

void NetworkFindings::remake(const std::string& key, Application& application, const nolt_flow::FlowAggregator& flows,
                             const nolt_risk::RiskEngine& engine) {
  // The reference to the application dies with the erase, hence the immediate return.
  if (application.flows == 0) {
    applications_.erase(key);
    return;
  }
  const auto rules = engine.rules();
  const std::vector<const FlowByFlowRule*> by_flow = flow_by_flow_rules(engine);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (by_flow[r] == nullptr || !application.stale[r]) continue;
    application.stale[r] = false;
    auto& found = application.findings.by_rule[r];
    // Clearing before the check lets the finding vanish when the last share has left the tally;
    // otherwise the rule has one finding per application.
    found.clear();
    if (!application.tallies[r].empty()) found.push_back(by_flow[r]->finding(key, application.tallies[r].tallied()));
  }
  application.findings.carried = 0;
  for (std::size_t bit = 0; bit < application.carriers.size(); ++bit) {
    // Counting carriers lets a capability go when its last flow does: with carriers[3] at 2, bit 3
    // (value 8) stays set until both flows have left.
    if (application.carriers[bit] > 0) application.findings.carried |= nolt_risk::CapabilityMask{1} << bit;
  }

  if (application.whole_sets_stale) {
    application.whole_sets_stale = false;
    // The flows those rules look at, in list order, and their correlations.
    std::vector<const domain::NetworkFlow*> order;
    order.reserve(application.scoped);
    // With nothing in scope the walk is spared, but the engine still runs below on empty lists, so
    // that its result replaces the earlier findings.
    if (application.scoped > 0) {
      const auto visit = [&](const domain::NetworkFlow& flow) {
        if (!evaluated(flow) || nolt_risk::application_key(flow) != key) return;
        if (scope_all_ || (flow.direction == domain::FlowDirection::outbound &&
                           nolt_shared::is_public_address(flow.destination.ip_address))) {
          order.push_back(&flow);
        }
      };
      flows.for_each_of(key, visit);
      // The aggregator holds flows without an application under the empty key.
      if (key == nolt_risk::kUnknownApplication) flows.for_each_of(std::string_view(), visit);
    }
    // Newest first, equal times by smaller identifier: flows a at 70, b at 70 and c at 50 come out
    // as a, b, c. A fixed order keeps the input independent of how the aggregator walks its flows.
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      if (a->last_seen_unix_ms != b->last_seen_unix_ms) return a->last_seen_unix_ms > b->last_seen_unix_ms;
      return a->id < b->id;
    });
    std::vector<domain::NetworkFlow> scoped;
    std::vector<domain::FileFlowCorrelation> correlations;
    scoped.reserve(order.size());
    for (const domain::NetworkFlow* flow : order) {
      scoped.push_back(*flow);
      // Spares a lookup per flow when none in scope has a correlation. Those found are added in
      // the order of the flows.
      if (application.scoped_correlated == 0) continue;
      if (const auto entry = entries_.find(flow->id); entry != entries_.end() && entry->second.correlation) {
        correlations.push_back(*entry->second.correlation);
      }
    }
    auto whole = engine.findings_by_rule(scoped, correlations, true);
    for (std::size_t r = 0; r < rules.size(); ++r) {
      // Slots of flow-by-flow rules keep what the tallies gave, since this run saw only the flows
      // in scope.
      if (by_flow[r] == nullptr) application.findings.by_rule[r] = std::move(whole.by_rule[r]);
    }
    application.findings.file_network = std::move(whole.file_network);
  }

  if (application.programs_stale) {
    application.programs_stale = false;
    // Dropped first, so that an application whose flows name no program ends up without one.
    application.attach.reset();
    const Program* first = nullptr;
    std::size_t live = 0;
    const std::string* one_path = nullptr;
    bool several_paths = false;
    for (const Program& program : application.programs) {
      // Slots whose flows have all left remain in the list and must not count as programs.
      if (program.flows == 0) continue;
      ++live;
      if (first == nullptr) first = &program;
      if (!program.path) continue;
      if (one_path == nullptr) {
        one_path = &*program.path;
      } else if (*one_path != *program.path) {
        several_paths = true;
      }
    }
    if (first == nullptr) return;
    ApplicationPrograms attach;
    attach.has_subject = true;
    // With one program the first flow's is every flow's.
    attach.ambiguous = live > 1;
    attach.subject_path = first->path;
    attach.subject_signer = first->signer;
    // Only differing paths call for a walk over the flows; a single path is already known from the
    // slots.
    if (several_paths) {
      // The last flow in list order that names a path: the oldest, of equal
      // times the greatest identifier.
      const domain::NetworkFlow* last = nullptr;
      flows.for_each_of(key, [&](const domain::NetworkFlow& flow) {
        if (!evaluated(flow) || !flow.application || !flow.application->executable_path) return;
        if (last == nullptr || flow.last_seen_unix_ms < last->last_seen_unix_ms ||
            (flow.last_seen_unix_ms == last->last_seen_unix_ms && last->id < flow.id)) {
          last = &flow;
        }
      });
      if (last != nullptr) attach.last_path = last->application->executable_path;
    } else if (one_path != nullptr) {
      attach.last_path = *one_path;
    }
    application.attach = std::move(attach);
  }
}

NetworkFindings::Evaluation NetworkFindings::assemble(const nolt_risk::RiskEngine& engine,
                                                      const domain::CollectorCapabilities& capabilities,
                                                      bool with_correlations) const {
  Evaluation out;
  nolt_risk::CapabilityMask carried = 0;
  // Carried capabilities are joined over all applications, so whether a rule is skipped is settled
  // once for the whole evaluation, not per application.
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
    // The kept findings stay untouched when a rule is skipped, so another call with other
    // collector capabilities can still use them.
    if (skipped(rules[r]->id())) continue;
    for (const auto& [key, application] : applications_) {
      const auto& found = application.findings.by_rule[r];
      out.network.findings.insert(out.network.findings.end(), found.begin(), found.end());
    }
  }
  if (!skipped(nolt_risk::kFileNetworkRuleId)) {
    for (const auto& [key, application] : applications_) {
      const auto& found = application.findings.file_network;
      out.network.findings.insert(out.network.findings.end(), found.begin(), found.end());
    }
  }
  if (with_correlations) out.correlations = correlations();
  // Sorting comes last, once the file-network findings have joined those of the table rules.
  nolt_risk::sort_findings(out.network.findings);
  return out;
}

std::vector<domain::FileFlowCorrelation> NetworkFindings::correlations() const {
  std::vector<domain::FileFlowCorrelation> out;
  // The running count must equal the entries that hold a correlation; here it spares the vector
  // from growing step by step.
  out.reserve(correlation_count_);
  for (const auto& [id, entry] : entries_) {
    if (entry.correlation) out.push_back(*entry.correlation);
  }
  return out;
}

// The pointer refers to the application's own record, so it must not be kept across a refresh,
// which may remake or erase that record.
const ApplicationPrograms* NetworkFindings::programs(std::string_view stable_id) const {
  const auto found = applications_.find(stable_id);
  if (found == applications_.end() || !found->second.attach) return nullptr;
  return &*found->second.attach;
}

}  // namespace nolt_core
