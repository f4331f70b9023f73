// Maintenance: the retention window, eviction under the byte limit and the
// row caps, compaction, and the database limit change.

#include <algorithm>
#include <unordered_map>

#include "core/engine/core.h"
#include "core/engine/engine_helpers.h"
#include "core/engine/eviction.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;
using nolt_shared::saturating_add;
using nolt_shared::saturating_sub;

template <typename T>
CoreResult<T> from_store(nolt_shared::Result<T, nolt_store::StoreError> r) {
  if (!r) return err(CoreError::store(r.error()));
  return std::move(*r);
}

CoreResult<void> from_store(nolt_shared::Result<void, nolt_store::StoreError> r) {
  if (!r) return err(CoreError::store(r.error()));
  return {};
}

}  // namespace

CoreResult<void> Core::maintain(std::int64_t t) {
  raise_newest_time(t);
  const std::int64_t cutoff = saturating_sub(newest_time_, retention_ms_);
  last_maintenance_ = call_clock_.value_or(t);
  // The store's pruning and eviction delete correlations of their own.
  correlations_pruned_ = true;

  if (auto pruned = from_store(store_.prune_before(cutoff)); !pruned) return pruned;
  if (auto upkept = ai_upkeep(t); !upkept) return upkept;

  std::uint64_t flows_removed = flows_.prune_before(cutoff);
  for (const auto& queued : correlator_.events()) {
    if (queued.time_unix_ms < cutoff) network_findings_.file_event_gone(queued.event);
  }
  std::uint64_t events_removed = correlator_.prune_before(cutoff);
  if (auto pending = evaluate_if_pending(); !pending) return pending;

  if (evaluated_once_) {
    const auto evicted_before = std::make_pair(evicted_flows_, evicted_file_activities_);
    // One round halves what may go; a store far over its limit (left so by
    // an older version, or by a limit just lowered) needs a few to fit.
    for (int round = 0; round < kMaxEvictionRounds; ++round) {
      const auto before = std::make_pair(evicted_flows_, evicted_file_activities_);
      auto evicted = evict(t);
      if (!evicted) return err(std::move(evicted).error());
      flows_removed = saturating_add(flows_removed, evicted->first);
      events_removed = saturating_add(events_removed, evicted->second);
      if (std::make_pair(evicted_flows_, evicted_file_activities_) == before) break;
      auto used = from_store(store_.used_bytes());
      if (!used) return err(std::move(used).error());
      if (*used < row_budget()) break;
    }
    // Once, after the last round: a compaction writes a copy of what is left
    // into the log, and the least is left at the end.
    if (std::make_pair(evicted_flows_, evicted_file_activities_) != evicted_before) {
      if (auto compacted = compact_if_due(t); !compacted) return compacted;
    }
  }

  if (auto kept = keep_files_within_limit(t); !kept) return kept;

  const bool host_changed = host_rules_.prune_before(cutoff);
  if (host_changed) {
    if (auto saved = from_store(store_.save_host_state(host_rules_.persistent_state())); !saved) return saved;
  }
  if (flows_removed > 0) rebuild_identity_and_baseline();
  if (flows_removed == 0 && events_removed == 0 && !host_changed) return {};
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

std::uint64_t Core::row_budget() const {
  return database_limit_ - std::min(nolt_store::kJournalSizeLimitBytes, database_limit_ / 2);
}

bool Core::files_press_for_pass(std::int64_t now) {
  // Measured a few times a second, not on every observation's tick.
  if (last_pressure_check_ && now >= *last_pressure_check_ &&
      saturating_sub(now, *last_pressure_check_) < kPressureCheckIntervalMs) {
    return false;
  }
  last_pressure_check_ = now;
  // A log within its share of the limit and free pages within the limit are
  // the store's steady state between passes: a pass would find nothing to
  // do about them. Rows past their budget, a log that checkpoints could not
  // keep small and a file past the limit are what it can mend.
  auto disk = store_.disk_size();
  if (!disk) return false;
  if (disk->database_file > database_limit_ || disk->log_file > database_limit_ - row_budget()) return true;
  auto used = store_.used_bytes();
  return used && *used >= row_budget();
}

void Core::rebuild_identity_and_baseline() {
  identity_.clear();
  baseline_.clear();
  // In the snapshot's order, as the identities' latest fields depend on it.
  flows_.for_each_newest_first([&](const domain::NetworkFlow& flow) {
    if (flow.application) (void)identity_.resolve(*flow.application);
    if (flow.state != domain::FlowState::attempted && !flow.establishment_unconfirmed) (void)baseline_.observe(flow);
  });
}

// Returns the flows and file events removed from memory.
CoreResult<std::pair<std::uint64_t, std::uint64_t>> Core::evict(std::int64_t t) {
  auto used = from_store(store_.used_bytes());
  if (!used) return err(std::move(used).error());
  const bool over_bytes = *used >= row_budget();
  auto usage = from_store(store_.usage());
  if (!usage) return err(std::move(usage).error());
  if (!over_bytes && usage->flow_count <= kMaxStoredFlows && usage->file_activity_count <= kMaxStoredFileActivities) {
    eviction_usage_mark_.reset();
    return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
  }
  if (eviction_usage_mark_ && *used <= *eviction_usage_mark_) return std::make_pair(std::uint64_t{0}, std::uint64_t{0});

  auto flow_ages = from_store(store_.flow_ages());
  if (!flow_ages) return err(std::move(flow_ages).error());
  std::unordered_map<std::string, std::int64_t, nolt_shared::SeededHash, nolt_shared::TextEqual> last_seen;
  last_seen.reserve(flow_ages->size());
  for (const auto& age : *flow_ages) last_seen.emplace(age.id, age.unix_ms);

  auto findings = all_findings();
  if (!findings) return err(std::move(findings).error());
  std::vector<std::vector<std::string>> related;
  related.reserve(findings->size() + suppressed_flow_lists_.size());
  for (const auto& finding : *findings) {
    auto& ids = related.emplace_back();
    ids.reserve(finding.related_flow_ids.size());
    for (const auto& id : finding.related_flow_ids) ids.push_back(id.to_string());
  }
  related.insert(related.end(), suppressed_flow_lists_.begin(), suppressed_flow_lists_.end());
  const auto protect = [&](std::size_t per_finding) {
    IdSet protected_ids;
    for (const auto& ids : related) {
      for (auto& id : most_recent_stored(ids, last_seen, per_finding)) protected_ids.insert(std::move(id));
    }
    return protected_ids;
  };
  IdSet protected_flows = protect(kMaxProtectedRelatedRecords);
  // Findings that hold most of the flows would keep a full store full.
  if (over_bytes && protected_flows.size() > flow_ages->size() / 2) {
    protected_flows = protect(kPressedProtectedRelatedRecords);
  }

  // Through the rows the snapshots keep decoded, none copied out.
  IdSet protected_files;
  auto correlations = from_store(store_.each_recent_correlation(
      std::numeric_limits<std::int64_t>::min(), -1, [&](const domain::FileFlowCorrelation& correlation, std::string&) {
        if (!protected_flows.contains(correlation.flow_id.to_string())) return;
        for (const auto& id : correlation.file_event_ids) protected_files.insert(id.to_string());
      }));
  if (!correlations) return err(std::move(correlations).error());

  const auto flow_victims = choose_eviction_victims(over_bytes, *flow_ages, protected_flows, kMaxStoredFlows);
  auto file_ages = from_store(store_.file_activity_ages());
  if (!file_ages) return err(std::move(file_ages).error());
  const auto file_victims = choose_eviction_victims(over_bytes, *file_ages, protected_files, kMaxStoredFileActivities);
  if (flow_victims.empty() && file_victims.empty()) {
    eviction_usage_mark_ = *used;
    return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
  }

  eviction_usage_mark_.reset();
  correlations_pruned_ = true;
  auto flows_deleted = from_store(store_.delete_flows(flow_victims));
  if (!flows_deleted) return err(std::move(flows_deleted).error());
  auto files_deleted = from_store(store_.delete_file_activities(file_victims));
  if (!files_deleted) return err(std::move(files_deleted).error());
  evicted_flows_ = saturating_add(evicted_flows_, *flows_deleted);
  evicted_file_activities_ = saturating_add(evicted_file_activities_, *files_deleted);
  last_eviction_ = t;

  std::vector<nolt_shared::Uuid> flow_ids;
  flow_ids.reserve(flow_victims.size());
  for (const auto& id : flow_victims) {
    if (auto parsed = nolt_shared::Uuid::parse(id)) flow_ids.push_back(*parsed);
  }
  const std::uint64_t flows_removed = flows_.remove(flow_ids);
  const IdSet file_set(file_victims.begin(), file_victims.end());
  const std::uint64_t events_removed = std::erase_if(correlator_.events(), [&](const auto& queued) {
    if (!file_set.contains(queued.event.event_id.to_string())) return false;
    network_findings_.file_event_gone(queued.event);
    return true;
  });
  return std::make_pair(flows_removed, events_removed);
}

CoreResult<void> Core::keep_files_within_limit(std::int64_t t) {
  auto disk = from_store(store_.disk_size());
  if (!disk) return err(std::move(disk).error());
  if (disk->log_file > 0) {
    if (auto truncated = from_store(store_.truncate_log()); !truncated) return err(std::move(truncated).error());
    disk = from_store(store_.disk_size());
    if (!disk) return err(std::move(disk).error());
  }
  if (disk->total() <= database_limit_) return {};
  // Only free pages can go without losing a row; a file that is all rows
  // waits for eviction.
  return compact_free_pages(disk->database_file, t);
}

CoreResult<void> Core::compact_free_pages(std::uint64_t file_bytes, std::int64_t now) {
  auto used = from_store(store_.used_bytes());
  if (!used) return err(std::move(used).error());
  if (file_bytes <= *used) return {};
  if (auto compacted = from_store(store_.compact()); !compacted) return compacted;
  last_compaction_ = now;
  return {};
}

CoreResult<void> Core::compact_if_due(std::int64_t now) {
  if (last_compaction_ && saturating_sub(now, *last_compaction_) < kCompactionIntervalMs) return {};
  auto usage = from_store(store_.usage());
  if (!usage) return err(std::move(usage).error());
  auto used = from_store(store_.used_bytes());
  if (!used) return err(std::move(used).error());
  if (usage->database_bytes <= *used) return {};
  const std::uint64_t free_bytes = usage->database_bytes - *used;
  if (free_bytes < usage->database_bytes / 4) return {};
  if (auto compacted = from_store(store_.compact()); !compacted) return compacted;
  last_compaction_ = now;
  return {};
}

CoreResult<void> Core::set_database_limit(std::uint64_t bytes, std::int64_t now) {
  if (bytes < kMinDatabaseLimitBytes || bytes > kMaxDatabaseLimitBytes) return err(CoreError::invalid_storage_limit());
  call_clock_ = now;
  const std::uint64_t old_limit = database_limit_;
  database_limit_ = bytes;
  if (bytes >= old_limit || !evaluated_once_) return {};

  auto shrink = [&]() -> CoreResult<void> {
    for (;;) {
      auto used = from_store(store_.used_bytes());
      if (!used) return err(std::move(used).error());
      if (*used < row_budget()) break;
      const auto before = std::make_pair(evicted_flows_, evicted_file_activities_);
      if (auto maintained = maintain(now); !maintained) return maintained;
      if (std::make_pair(evicted_flows_, evicted_file_activities_) == before) break;
    }
    auto usage = from_store(store_.usage());
    if (!usage) return err(std::move(usage).error());
    if (usage->database_bytes <= bytes) return {};
    return compact_free_pages(usage->database_bytes, now);
  };
  auto shrunk = shrink();
  if (!shrunk) database_limit_ = old_limit;
  return shrunk;
}

CoreResult<std::vector<domain::SecurityFinding>> Core::all_findings() {
  return from_store(store_.recent_findings(std::numeric_limits<std::int64_t>::min(), -1));
}

}  // namespace nolt_core
