// The AI steps outside the three AI calls: novelty upkeep in maintenance,
// host-change candidates on the host road, and the lead batch road.

#include <algorithm>
#include <set>
#include <utility>

#include "core/ai/case_builder.h"
#include "core/ai/config.h"
#include "core/ai/host_candidates.h"
#include "core/catalog/always_mask.h"
#include "core/catalog/public_catalog.h"
#include "core/engine/ai_replies.h"
#include "core/engine/core.h"
#include "core/engine/engine_helpers.h"
#include "core/risk/host_helpers.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

using nolt_ai::AnalysisError;
using nolt_ai::host_candidates::HostCandidate;
using nolt_ai::session::LocalState;
using nolt_shared::err;
using nolt_schema::domain::FlowState;
using nolt_schema::domain::NetworkFlow;

// Bounds host changes and flows together in one case. With 25 changes and 8 flows, prepare_leads
// makes one case of 20 changes and a second of 5 changes and 8 flows.
constexpr std::size_t kMaxItemsPerCase = 20;
// 24 hours in milliseconds, counted from the oldest item of a case and not from the time the case
// is prepared.
constexpr std::int64_t kLeadSourceMs = 86'400'000;
constexpr std::int64_t kFindingWindowMs = 86'400'000;
// prepare_leads reads a single page, so this is also the most stored findings that can cover a
// host change or a flow.
constexpr std::int64_t kFindingPage = 10'000;
constexpr std::string_view kUnknownSigner = "unknown";

// Shared by novelty learning and lead selection, so both judge the same set of flows. A flow that
// was merely attempted, or whose establishment is in doubt, neither teaches the novelty record nor
// becomes a lead.
bool lead_material(const NetworkFlow& flow) {
  return flow.state != FlowState::attempted && !flow.establishment_unconfirmed;
}

// The program of a host change and its signer text, when it has a path.
std::optional<std::pair<std::string, std::string>> program_of(const HostCandidate& c) {
  const nolt_schema::host::ExecutableFacts* facts = nullptr;
  if (const auto* li = std::get_if<nolt_ai::host_candidates::LaunchItemEvent>(&c.event)) {
    if (li->item.program) facts = &*li->item.program;
  } else {
    // std::get throws if the event holds another type, so a further kind of event needs its own
    // branch before this one.
    const auto& pc = std::get<nolt_ai::host_candidates::ParentChildEvent>(c.event);
    if (pc.child.executable) facts = &*pc.child.executable;
  }
  // An empty path counts as no program. The caller then has nothing to look up among the verified
  // binaries and keeps the change as a candidate.
  if (facts == nullptr || facts->path.empty()) return std::nullopt;
  return std::pair(facts->path,
                   facts->signature ? nolt_risk::host::signer_label(*facts->signature) : std::string(kUnknownSigner));
}

}  // namespace

// Changes the state passed in and saves nothing; that is left to the caller. Old entries are
// pruned before the held flows are added. It runs in maintenance and again before leads are
// prepared, so the same flow can be observed repeatedly with the same last-seen time.
void Core::observe_novelty(LocalState& state, const nolt_catalog::PublicCatalog& catalog, std::int64_t now) const {
  auto& novelty = state.metadata.novelty;
  novelty.prune(now);
  const auto after = state.metadata.network_observations_after;
  for (const auto& flow : flows_.iter()) {
    if (!lead_material(flow)) continue;
    // The mark itself is excluded: with a mark of 1000, a flow last seen at 1000 is skipped and
    // one seen at 1001 counts. A skipped flow counts again once new traffic moves its last-seen
    // time past the mark.
    if (after && flow.last_seen_unix_ms <= *after) continue;
    if (auto key = nolt_ai::case_builder::candidate_key(flow, catalog)) {
      novelty.observe(*key, flow.last_seen_unix_ms, now);
    }
  }
}

// Pruning and saving happen whether AI is on or off, so old records also leave the store while it
// is off. Only the learning depends on the switch.
CoreResult<void> Core::ai_upkeep(std::int64_t t) {
  auto loaded = store_.load_ai_state();
  if (!loaded) return err(CoreError::store(loaded.error()));
  loaded->prune(t);
  if (loaded->metadata.configuration.enabled) {
    // A catalog that cannot be loaded skips the learning and lets the upkeep succeed, whereas
    // prepare_leads reports it as an error.
    if (const auto& catalog = nolt_catalog::PublicCatalog::bundled()) observe_novelty(*loaded, *catalog, t);
  }
  if (auto saved = store_.save_ai_state(*loaded); !saved) return err(CoreError::store(saved.error()));
  return {};
}

// Has to run while the host rules still hold the previous inventory of this kind. Once they have
// taken in the new one, the comparison would find nothing changed.
CoreResult<void> Core::collect_host_candidates(const nolt_schema::host::HostInventory& inventory, std::int64_t t) {
  auto loaded = store_.load_ai_state();
  if (!loaded) return err(CoreError::store(loaded.error()));
  // With AI off the state is left as stored.
  if (!loaded->metadata.configuration.enabled) return {};
  auto candidates = nolt_ai::host_candidates::host_changes(host_rules_.held_inventory(inventory.kind()), inventory, t);
  // Records the candidates at the time of the running call, as set by note_clock, and falls back
  // to t when no call has set it.
  loaded->observe_host_candidates(std::move(candidates), call_clock_.value_or(t));
  if (auto saved = store_.save_ai_state(*loaded); !saved) return err(CoreError::store(saved.error()));
  return {};
}

// Works on the caller's state without storing it, so what it learns and prepares lasts only if the
// caller saves. An open batch is handed out again first; otherwise the daily conditions are
// checked, data is refreshed, host changes and connections are chosen within the budget, and these
// are packed into cases.
CoreResult<wire::AiReply> Core::prepare_leads(LocalState& state, std::int64_t now) {
  const auto& configuration = state.metadata.configuration;
  if (configuration.enabled) {
    const auto& catalog = nolt_catalog::PublicCatalog::bundled();
    if (!catalog) return err(CoreError::analysis(AnalysisError::catalog_unavailable()));
    observe_novelty(state, *catalog, now);
  }
  // Only the success matters here. A configuration that gives no recipient fails before a batch is
  // resumed or any data is gathered.
  if (auto recipient = configuration.recipient(); !recipient) return err(CoreError::analysis(recipient.error()));
  wire::AiReply reply;
  // Fills both reply fields: prepared repeats the first request of the batch, and an empty batch
  // leaves it unset.
  auto take_batch = [&](std::vector<nolt_ai::session::PreparedRequest> batch) {
    for (auto& p : batch) reply.prepared_batch.push_back(ai::prepared_wire(std::move(p), state));
    if (!reply.prepared_batch.empty()) reply.prepared = reply.prepared_batch.front();
  };
  // Comes before the daily check, so a batch that is still open can be fetched again on a day
  // whose lead run is already used up.
  if (auto resumed = state.resumable_lead_batch(); !resumed.empty()) {
    take_batch(std::move(resumed));
    return reply;
  }
  if (!configuration.daily_leads_enabled || state.metadata.last_leads_day == state.metadata.budget_day) {
    return err(CoreError::analysis(AnalysisError::budget()));
  }
  // Placed before the findings, suppressed flows and held flows are read, so the selection rests
  // on refreshed data. Resumed batches and refused days have returned by now and skip this work.
  if (auto refreshed = refresh_for_snapshot(now); !refreshed) return err(std::move(refreshed.error()));
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  if (!catalog) return err(CoreError::analysis(AnalysisError::catalog_unavailable()));
  // An entry that cannot be normalized stops the call, so no case is prepared with part of the
  // configured mask left out.
  auto entries = nolt_ai::config::normalize_always_mask(configuration.always_mask);
  if (!entries) return err(CoreError::analysis(entries.error()));
  const nolt_catalog::AlwaysMask mask(std::move(*entries));

  auto stored = store_.recent_findings(nolt_shared::saturating_sub(now, kFindingWindowMs), kFindingPage);
  if (!stored) return err(CoreError::store(stored.error()));
  std::vector<nolt_schema::domain::SecurityFinding> findings = std::move(*stored);
  for (auto& f : host_rules_.findings()) findings.push_back(std::move(f));

  std::set<std::string> suppressed;
  for (const auto& list : suppressed_flow_lists_) suppressed.insert(list.begin(), list.end());
  std::vector<NetworkFlow> flows;
  for (auto& flow : flows_.snapshot()) {
    if (!lead_material(flow) || suppressed.contains(flow.id.to_string())) continue;
    // Path and signer must match together: a verified path under another signer does not excuse
    // the flow. A flow without an application or path cannot be matched and stays in.
    if (flow.application && flow.application->executable_path &&
        verified_binaries_.contains({*flow.application->executable_path, application_signer(*flow.application)})) {
      continue;
    }
    flows.push_back(std::move(flow));
  }

  const std::uint32_t used = state.metadata.used_cases;
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 20, 5 used cases
  // leave 15, while 23 used cases leave 0 and not a huge number.
  const std::size_t remaining = used >= configuration.daily_case_limit ? 0 : configuration.daily_case_limit - used;
  std::vector<HostCandidate> changes;
  // Host changes take from the budget first and connections get the rest: of 15 remaining, 4
  // changes leave room for 11 connections. Stopping at the limit also keeps the subtraction in the
  // call below from wrapping.
  for (const auto& c : state.host_candidates) {
    if (changes.size() >= remaining) break;
    if (c.covered_by(findings)) continue;
    if (auto program = program_of(c); program && verified_binaries_.contains(*program)) continue;
    changes.push_back(c);
  }
  auto connections = nolt_ai::case_builder::CaseBuilder::novel_connections(flows, findings, state, *catalog,
                                                                           remaining - changes.size(), now);

  std::vector<nolt_ai::session::RequestSource> sources;
  std::size_t next_change = 0;
  std::size_t next_flow = 0;
  const auto& lead_flows = connections.input.flows;
  while (next_change < changes.size() || next_flow < lead_flows.size()) {
    nolt_ai::pseudonymizer::CaseInput input;
    input.mode = nolt_ai::wire::CaseKind::clues;
    nolt_ai::session::RequestSource source;
    // Starts at the maximum so that the first item replaces it. The outer loop runs only while an
    // item is left, so each case lowers it at least once before it is used.
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    while (next_change < changes.size() && input.candidates.size() < kMaxItemsPerCase) {
      earliest = std::min(earliest, changes[next_change].observed_at);
      input.candidates.push_back(changes[next_change++]);
    }
    while (next_flow < lead_flows.size() && input.candidates.size() + input.flows.size() < kMaxItemsPerCase) {
      earliest = std::min(earliest, lead_flows[next_flow].last_seen_unix_ms);
      // Keys and flows are parallel lists, so the key must be read before next_flow advances on
      // the next line.
      source.candidate_keys.push_back(connections.keys[next_flow]);
      input.flows.push_back(lead_flows[next_flow++]);
    }
    for (const auto& c : input.candidates)
      source.candidate_keys.push_back(std::string(nolt_ai::session::kHostKeyPrefix) + c.id);
    // Must precede the preparation, which reads the same profiles through a pointer and so already
    // finds this case's flows there.
    state.profiles.remember(input.flows, *catalog, mask, now);
    auto prepared = nolt_ai::pseudonymizer::Pseudonymizer::prepare(
        nolt_ai::pseudonymizer::Pseudonymizer(*catalog, mask, &state.profiles), input);
    if (!prepared) return err(CoreError::analysis(prepared.error()));
    source.prepared_case = std::move(*prepared);
    // The oldest item decides: with items seen 2 and 20 hours ago, the source expires 4 hours from
    // now.
    source.source_expires_at = nolt_shared::saturating_add(earliest, kLeadSourceMs);
    // Counts the items inside the case, so a source with 5 changes and 8 flows counts as 13 and
    // not as one.
    source.case_count = static_cast<std::uint32_t>(input.candidates.size() + input.flows.size());
    sources.push_back(std::move(source));
  }
  auto batch = state.prepare_lead_batch(std::move(sources), now);
  if (!batch) return err(CoreError::analysis(batch.error()));
  take_batch(std::move(*batch));
  return reply;
}

}  // namespace nolt_core
