// The snapshot road: a pending evaluation when the throttle allows, then the
// record the screens show, read from the store and from memory.

#include <algorithm>
#include <limits>

#include "core/engine/core.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;

// Correlations this many times fewer than the flows held are found from
// the correlations: walking the flows would read nearly all of them.
constexpr std::size_t kFewCorrelationsFactor = 4;

// The store reads a negative limit as no limit; a 64-bit unsigned limit
// beyond the signed range is no limit either.
std::int64_t store_limit(std::uint64_t limit) {
  // The largest signed value still passes as itself; one more becomes -1.
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(limit);
}

}  // namespace

// Sets the call's clock even when nothing is pending. An evaluation that is not yet due leaves
// evaluation_pending_ set, so a later call can still run it.
CoreResult<void> Core::refresh_for_snapshot(std::int64_t now) {
  call_clock_ = now;
  if (!evaluation_pending_) return {};
  // A first evaluation, or one without throttles, is due at once. A clock that was set back also
  // counts as due; otherwise evaluations would stop until it had caught up. With a last evaluation
  // at 1000 and a throttle of 500, a call at 1499 waits and one at 1500 runs.
  const bool due = !throttles_ || !last_evaluation_ || now < *last_evaluation_ ||
                   nolt_shared::saturating_sub(now, *last_evaluation_) >= throttles_->first;
  if (!due) return {};
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

// Lists the network rules before the host rules, each with its setting and state. A rule that is
// neither disabled nor skipped keeps the state a new RuleStatus starts with.
std::vector<nolt_api::RuleStatus> Core::rule_statuses() const {
  std::vector<std::string> ids;
  for (auto& id : network_rules_.rule_ids()) ids.emplace_back(id);
  for (auto& id : host_rules_.rule_ids()) ids.emplace_back(id);
  std::vector<nolt_api::RuleStatus> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    const domain::RuleSetting setting = rule_settings_.get(id);
    nolt_api::RuleStatus status;
    status.auto_block = setting.auto_block;
    status.severity_override = setting.severity_override;
    // Disabled comes before skipped: a disabled rule that also lacks data is shown as disabled,
    // with no missing capabilities filled in.
    if (!setting.enabled) {
      status.state = nolt_api::RuleState::disabled;
    } else if (auto skipped = std::find_if(skipped_rules_.begin(), skipped_rules_.end(),
                                           [&](const auto& s) { return s.rule_id == id; });
               skipped != skipped_rules_.end()) {
      status.state = nolt_api::RuleState::skipped;
      status.missing_capabilities = skipped->missing_capabilities;
    }
    // The id is moved last because the search through the skipped rules still reads it.
    status.rule_id = std::move(id);
    out.push_back(std::move(status));
  }
  return out;
}

// Joins what the store counts now with the limits and eviction totals that the core itself keeps.
CoreResult<nolt_api::StorageStatus> Core::storage_status() {
  auto usage = store_.usage();
  if (!usage) return err(CoreError::store(usage.error()));
  nolt_api::StorageStatus status;
  status.last_eviction_unix_ms = last_eviction_;
  status.oldest_flow_unix_ms = usage->oldest_flow_unix_ms;
  status.database_bytes = usage->database_bytes;
  status.flow_count = usage->flow_count;
  status.file_activity_count = usage->file_activity_count;
  status.finding_count = usage->finding_count;
  status.max_flows = kMaxStoredFlows;
  status.max_file_activities = kMaxStoredFileActivities;
  status.evicted_flows = evicted_flows_;
  status.evicted_file_activities = evicted_file_activities_;
  status.retention_ms = retention_ms_;
  return status;
}

// Reads the four lists first and moves them into the record at the end. Any failed read returns
// its error, so a caller never gets a partly filled snapshot.
CoreResult<nolt_api::CoreSnapshot> Core::snapshot(std::int64_t since, std::uint64_t flow_limit,
                                                  std::uint64_t finding_limit) {
  // The flow limit also bounds file activities and correlations, each list on its own: a limit of
  // 100 allows up to 100 of each.
  const std::int64_t flows_limit = store_limit(flow_limit);
  auto flows = store_.recent_flows_kept(since, flows_limit);
  if (!flows) return err(CoreError::store(flows.error()));
  auto activities = store_.recent_file_activities_kept(since, flows_limit);
  if (!activities) return err(CoreError::store(activities.error()));
  auto correlations = store_.recent_correlations_kept(since, flows_limit);
  if (!correlations) return err(CoreError::store(correlations.error()));
  auto findings = store_.recent_findings_kept(since, store_limit(finding_limit));
  if (!findings) return err(CoreError::store(findings.error()));
  auto out = snapshot_besides_lists();
  if (!out) return out;
  out->flows = std::move(*flows);
  out->file_activities = std::move(*activities);
  out->file_flow_correlations = std::move(*correlations);
  out->findings = std::move(*findings);
  return out;
}

CoreResult<std::string> Core::encoded_snapshot(std::int64_t since, std::uint64_t flow_limit,
                                               std::uint64_t finding_limit) {
  // Each stored row keeps its encoded piece until it is written again, so
  // a snapshot encodes only the rows that changed since the one before.
  nolt_api::SnapshotWriter writer;
  std::string out;
  // Room for the last snapshot and an eighth more, so 8 MB reserves 9 MB and modest growth needs
  // no new allocation while pieces are appended.
  out.reserve(last_snapshot_bytes_ + last_snapshot_bytes_ / 8);
  // Turns a writer call into a callback for the store: it encodes a record only when its kept
  // piece is empty, then appends the piece. The inner lambda copies write because it outlives the
  // parameter; the writer and out are held by reference and must outlive the reads.
  const auto piece = [&](auto write) {
    return [&, write](const auto& record, std::string& kept) {
      if (kept.empty()) write(record, kept);
      out.append(kept);
    };
  };
  const std::int64_t flows_limit = store_limit(flow_limit);
  // Each later read runs only if the one before succeeded, so the single check after the last one
  // reports the first failure and the partly written text is dropped.
  auto read = store_.each_recent_finding(
      since, store_limit(finding_limit),
      piece([&](const domain::SecurityFinding& f, std::string& into) { writer.finding(f, into); }));
  if (read) {
    writer.capabilities(capabilities_, out);
    read = store_.each_recent_flow(
        since, flows_limit, piece([&](const domain::NetworkFlow& f, std::string& into) { writer.flow(f, into); }));
  }
  if (read) {
    read = store_.each_recent_file_activity(
        since, flows_limit,
        piece([&](const domain::FileActivityRecord& a, std::string& into) { writer.file_activity(a, into); }));
  }
  // With the factor of 4 and 400 flows held, 100 correlations are still scanned by correlation,
  // while 101 go by flows.
  if (read) {
    // The last evaluation's count is a guide only: either scan gives the same rows.
    const auto scan = network_findings_.correlation_count() * kFewCorrelationsFactor <= flows_.size()
                          ? nolt_store::SqliteStore::CorrelationScan::by_correlations
                          : nolt_store::SqliteStore::CorrelationScan::by_flows;
    read = store_.each_recent_correlation(
        since, flows_limit,
        piece([&](const domain::FileFlowCorrelation& c, std::string& into) { writer.correlation(c, into); }), scan);
  }
  if (!read) return err(CoreError::store(read.error()));
  auto rest = snapshot_besides_lists();
  if (!rest) return err(std::move(rest).error());
  // The lists in the rest are empty here, since their records are already in the text.
  writer.tail(*rest, out);
  // Kept only after success, so a failed call leaves the earlier size as the guide for the next
  // reserve.
  last_snapshot_bytes_ = out.size();
  return out;
}

// Fills everything but the four lists, which stay empty for the caller. Both forms of the snapshot
// use it, so they agree on this part.
CoreResult<nolt_api::CoreSnapshot> Core::snapshot_besides_lists() {
  nolt_api::CoreSnapshot out;
  out.effective_capabilities = capabilities_;
  out.monitoring_paused = paused_;
  out.rules = rule_statuses();

  // Read once, so all programs are judged against the same moment.
  const std::int64_t now = current_time();
  for (const auto& program : enforcement_.blocked_programs) {
    // A block without a scope or an expiry never lapses. One that expires exactly now is already
    // left out; it is only hidden from the snapshot, not removed from enforcement_.
    const bool expired =
        program.scope && program.scope->expires_at_unix_ms && *program.scope->expires_at_unix_ms <= now;
    if (!expired) out.blocked_programs.push_back(program);
  }
  for (const auto& behaviour : trust_.behaviors) {
    nolt_api::TrustedBehaviorEntry entry{behaviour.rule_id, behaviour.subject, behaviour.trusted_at_unix_ms, 0};
    // The rule is part of the key, so one program trusted for two rules has two separate counts. A
    // behaviour without an entry keeps the 0 set above.
    auto found = behaviour_suppression_.find(
        BehaviourKey{behaviour.rule_id, behaviour.subject.executable_path, behaviour.subject.signer});
    if (found != behaviour_suppression_.end()) entry.suppressed_findings = found->second;
    out.trusted_behaviors.push_back(std::move(entry));
  }
  for (const auto& binary : trust_.binaries) {
    nolt_api::TrustedBinaryEntry entry{binary.subject, binary.sha256, binary.trusted_at_unix_ms, 0, false};
    // One key serves both lookups below; a binary found in neither shows 0 suppressed findings and
    // is not verified.
    const SubjectKey key = key_of(binary.subject);
    if (auto found = binary_suppression_.find(key); found != binary_suppression_.end()) {
      entry.suppressed_findings = found->second;
    }
    entry.verified = verified_binaries_.contains(key);
    out.trusted_binaries.push_back(std::move(entry));
  }

  out.unreadable_stored_records = store_.unreadable_records();
  out.rejections = diagnostics_.rejections;
  out.rejected_observations = diagnostics_.rejected_observations;
  out.rejected_inventory_items = diagnostics_.rejected_inventory_items;
  out.last_rejected_unix_ms = diagnostics_.last_rejected_unix_ms;
  auto storage = storage_status();
  if (!storage) return err(std::move(storage).error());
  out.storage = *storage;
  return out;
}

}  // namespace nolt_core
