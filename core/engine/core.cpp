// The core object's lifecycle: opening the store, building, restoring the
// last retention window, and the per-call tick.

#include "core/engine/core.h"

#include <algorithm>
#include <limits>

#include "core/engine/engine_helpers.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;

using nolt_shared::saturating_sub;

// Keeps flows that were merely attempted, or whose establishment is in doubt, out of the baseline
// when old flows are replayed, so that a connection that may never have existed does not count as
// normal.
bool baseline_worthy(const domain::NetworkFlow& flow) {
  return flow.state != domain::FlowState::attempted && !flow.establishment_unconfirmed;
}

// Pages through one table newest first. `unreadable` reads the store's
// count of skipped rows, so a page full of unreadable rows still advances.
template <typename Read, typename Take>
CoreResult<void> read_pages(nolt_store::SqliteStore& store, std::size_t page_size, Read read, Take take) {
  // A page size of 0 is raised to 1. With a limit of 0, nothing would be read and the end test,
  // consumed < limit, would never hold, so the loop would not end.
  const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(page_size, 1));
  std::int64_t offset = 0;
  for (;;) {
    // Taken before the read, because the store's counter is a running total and only its growth
    // belongs to this page.
    const std::uint64_t unreadable_before = store.unreadable_records();
    auto page = read(limit, offset);
    if (!page) return err(CoreError::store(page.error()));
    const std::uint64_t skipped = store.unreadable_records() - unreadable_before;
    const std::uint64_t consumed = nolt_shared::saturating_add<std::uint64_t>(page->size(), skipped);
    for (auto& record : *page) take(std::move(record));
    const auto step = static_cast<std::int64_t>(
        std::min<std::uint64_t>(consumed, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    offset = nolt_shared::saturating_add<std::int64_t>(offset, step);
    // A short page is the last one, counting skipped rows too. With a limit of 100, 60 records and
    // 40 skipped rows make a full page and the next read starts at offset 100; 60 and 10 make 70
    // and end the loop.
    if (consumed < static_cast<std::uint64_t>(limit)) return {};
  }
}

}  // namespace

nolt_shared::Result<nolt_store::SqliteStore, nolt_store::StoreError> open_store(std::string_view path) {
  return nolt_store::SqliteStore::open(path);
}

Core::Core(nolt_store::SqliteStore store, std::int64_t retention_ms)
    : store_(std::move(store)), retention_ms_(retention_ms) {
  // Set in the body, when the rules and capabilities that skipped_now reads have been built.
  // Stored state is not loaded here but in restore.
  skipped_rules_ = skipped_now();
}

std::vector<nolt_risk::SkippedRule> Core::skipped_now() const {
  return skipped_without_data(network_rules_, host_rules_, capabilities_);
}

void Core::note_clock(std::int64_t now) {
  // Set before anything else in a call, because tick measures the maintenance interval from it and
  // collect_host_candidates dates its candidates by it.
  call_clock_ = now;
  // A mark far ahead of the clock means the clock was set back after running
  // ahead: without this every observation would be refused as expired.
  if (saturating_sub(newest_time_, now) > kClockSetBackMs) newest_time_ = now;
}

// Expired blocks are handled before the throttle, so they end on time even in calls that skip
// maintenance.
CoreResult<void> Core::tick(std::int64_t now) {
  note_clock(now);
  const bool any_expired =
      std::any_of(enforcement_.blocked_programs.begin(), enforcement_.blocked_programs.end(), [&](const auto& program) {
        // The end time is inclusive: a block that ends exactly at now has expired. A block without
        // a scope or an end time does not count as expired here.
        return program.scope && program.scope->expires_at_unix_ms && *program.scope->expires_at_unix_ms <= now;
      });
  if (any_expired) {
    // Works on a copy and swaps it in after the save. If the save fails, memory and store still
    // agree, and the next tick finds the same blocks expired and tries again.
    auto next = enforcement_;
    next.expire_blocks(now);
    if (auto saved = store_.save_enforcement_state(next); !saved) return err(CoreError::store(saved.error()));
    enforcement_ = std::move(next);
  }
  if (throttles_ && last_maintenance_) {
    const std::int64_t elapsed = saturating_sub(*call_clock_, *last_maintenance_);
    // Skips maintenance while the interval runs. Say the full interval is 60 and the pressed one
    // 10: at 5 it waits, at 30 it runs only if files press for it, and at 60 it runs anyway. A
    // negative elapsed time, after the clock was set back, also leads to maintenance instead of a
    // long wait.
    if (elapsed >= 0 && elapsed < throttles_->second &&
        !(elapsed >= kPressedMaintenanceIntervalMs && files_press_for_pass(now))) {
      raise_newest_time(now);
      return {};
    }
  }
  return maintain(now);
}

// Loads settings and rule state first, then replays flows and file activities, and judges the
// whole at the end. An error returns at once and leaves the parts loaded so far in place, so a
// core whose restore failed is only partly filled.
CoreResult<void> Core::restore(std::int64_t since, std::size_t page_size) {
  auto settings = store_.load_rule_settings();
  if (!settings) return err(CoreError::store(settings.error()));
  rule_settings_ = std::move(*settings);
  auto enforcement = store_.load_enforcement_state();
  if (!enforcement) return err(CoreError::store(enforcement.error()));
  enforcement_ = std::move(*enforcement);
  auto trust = store_.load_trust_state();
  if (!trust) return err(CoreError::store(trust.error()));
  trust_ = std::move(*trust);
  verified_binaries_.clear();

  auto host_state = store_.load_host_state();
  if (!host_state) return err(CoreError::store(host_state.error()));
  if (*host_state) {
    host_rules_ = nolt_risk::host::HostRuleEngine(std::move(**host_state));
    // The engine was just replaced by one built from the stored state, so the known capabilities
    // have to be applied to it again.
    host_rules_.apply_capabilities(capabilities_);
  }
  if (auto saved = save_host_rules(); !saved) return saved;

  std::int64_t latest_restored = 0;
  auto flows = read_pages(
      store_, page_size,
      [&](std::int64_t limit, std::int64_t offset) { return store_.recent_flows_page(since, limit, offset); },
      [&](domain::NetworkFlow flow) {
        latest_restored = std::max(latest_restored, flow.last_seen_unix_ms);
        if (flow.application) (void)identity_.resolve(*flow.application);
        domain::or_capabilities(capabilities_, flow.capabilities);
        if (baseline_worthy(flow)) (void)baseline_.observe(flow);
        // Comes last because it moves the flow away; the steps above still read it.
        flows_.restore(std::move(flow));
      });
  if (!flows) return flows;

  std::vector<domain::FileActivityRecord> activities;
  auto files = read_pages(
      store_, page_size,
      [&](std::int64_t limit, std::int64_t offset) { return store_.recent_file_activities_page(since, limit, offset); },
      [&](domain::FileActivityRecord record) { activities.push_back(std::move(record)); });
  if (!files) return files;
  if (!activities.empty()) capabilities_.file_events = true;
  // The pages arrive newest first, but the correlator is to see the activities in the order they
  // happened. The stable sort keeps the read order among equal times.
  std::stable_sort(activities.begin(), activities.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_unix_ms < b.timestamp_unix_ms; });
  for (const auto& activity : activities) correlator_.restore(activity);
  network_findings_.invalidate();

  if (geoip_) enrich_flows(flows_, enrichment_cache_, *geoip_);
  apply_host_capabilities();
  // What the previous run knew, it has already judged: automatic blocking
  // that was on takes in only what is found after it.
  for (const auto& finding : host_rules_.findings()) {
    latest_restored = std::max(latest_restored, finding.detected_at_unix_ms);
  }
  auto_block_since_.clear();
  for (const auto& [rule_id, setting] : rule_settings_.rules) {
    // The start lies one millisecond past the newest restored item: if that was at 5000, blocking
    // takes in findings from 5001 on, and the one at 5000 is left alone. With nothing restored, it
    // starts at 1.
    if (setting.auto_block)
      auto_block_since_.emplace(rule_id, nolt_shared::saturating_add<std::int64_t>(latest_restored, 1));
  }
  // Runs last, since it needs the replayed flows and activities as well as the start times set
  // above.
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

}  // namespace nolt_core
