#pragma once

// The store interface the core engine is written against. SqliteStore is its
// one implementation; the core holds that type directly, so calls need no
// run-time dispatch. Every operation runs on the thread that holds the core
// handle, one at a time, and returns its result or a StoreError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ai/session.h"
#include "core/schema/domain.h"
#include "core/schema/host.h"
#include "core/store/store_database.h"
#include "core/store/store_error.h"
#include "shared/base/result.h"

namespace nolt_store {

class CoreStore {
 public:
  virtual ~CoreStore() = default;

  // ---- Size, compaction, identity.
  virtual Result<std::uint64_t, StoreError> used_bytes() = 0;
  virtual Result<StoreUsage, StoreError> usage() = 0;
  virtual Result<void, StoreError> compact() = 0;
  virtual Result<std::string, StoreError> installation_id() = 0;

  // ---- Flows and file activities. since/limit/offset follow SQLite's LIMIT
  // and OFFSET: a negative limit means no limit, a negative offset counts as 0.
  virtual Result<void, StoreError> upsert_flow(const nolt_schema::domain::NetworkFlow& flow) = 0;
  virtual Result<std::uint64_t, StoreError> delete_flows(std::span<const std::string> ids) = 0;
  virtual Result<std::vector<RecordAge>, StoreError> flow_ages() = 0;
  virtual Result<std::vector<nolt_schema::domain::NetworkFlow>, StoreError> recent_flows_page(std::int64_t since,
                                                                                              std::int64_t limit,
                                                                                              std::int64_t offset) = 0;
  // The first page of recent_flows_page for a reader that asks again and
  // again (the screens' snapshot): rows it read before and nothing wrote
  // since come from memory instead of their stored text.
  virtual Result<std::vector<nolt_schema::domain::NetworkFlow>, StoreError> recent_flows_kept(std::int64_t since,
                                                                                              std::int64_t limit) = 0;
  virtual Result<void, StoreError> upsert_file_activity(const nolt_schema::domain::FileActivityRecord& record) = 0;
  virtual Result<std::uint64_t, StoreError> delete_file_activities(std::span<const std::string> ids) = 0;
  virtual Result<std::vector<RecordAge>, StoreError> file_activity_ages() = 0;
  virtual Result<std::vector<nolt_schema::domain::FileActivityRecord>, StoreError> recent_file_activities_page(
      std::int64_t since, std::int64_t limit, std::int64_t offset) = 0;
  // As recent_flows_kept, for recent_file_activities_page.
  virtual Result<std::vector<nolt_schema::domain::FileActivityRecord>, StoreError> recent_file_activities_kept(
      std::int64_t since, std::int64_t limit) = 0;

  // ---- Correlations and findings.
  virtual Result<std::vector<nolt_schema::domain::FileFlowCorrelation>, StoreError> recent_correlations(
      std::int64_t since, std::int64_t limit) = 0;
  // As recent_flows_kept, for recent_correlations.
  virtual Result<std::vector<nolt_schema::domain::FileFlowCorrelation>, StoreError> recent_correlations_kept(
      std::int64_t since, std::int64_t limit) = 0;
  virtual Result<void, StoreError> replace_correlations(
      std::span<const nolt_schema::domain::FileFlowCorrelation> correlations) = 0;
  virtual Result<std::vector<nolt_schema::domain::SecurityFinding>, StoreError> recent_findings(std::int64_t since,
                                                                                                std::int64_t limit) = 0;
  // As recent_flows_kept, for recent_findings.
  virtual Result<std::vector<nolt_schema::domain::SecurityFinding>, StoreError> recent_findings_kept(
      std::int64_t since, std::int64_t limit) = 0;
  virtual Result<void, StoreError> replace_findings(std::span<const nolt_schema::domain::SecurityFinding> findings) = 0;

  // ---- Retention and clear.
  virtual Result<void, StoreError> prune_before(std::int64_t cutoff) = 0;
  virtual Result<void, StoreError> clear() = 0;

  // ---- Single-row state records.
  virtual Result<std::optional<nolt_schema::host::HostState>, StoreError> load_host_state() = 0;
  virtual Result<void, StoreError> save_host_state(const nolt_schema::host::HostState& state) = 0;
  virtual Result<nolt_schema::domain::TrustState, StoreError> load_trust_state() = 0;
  virtual Result<void, StoreError> save_trust_state(const nolt_schema::domain::TrustState& state) = 0;
  virtual Result<nolt_schema::domain::RuleSettings, StoreError> load_rule_settings() = 0;
  virtual Result<void, StoreError> save_rule_settings(const nolt_schema::domain::RuleSettings& settings) = 0;
  virtual Result<nolt_schema::domain::EnforcementState, StoreError> load_enforcement_state() = 0;
  virtual Result<void, StoreError> save_enforcement_state(const nolt_schema::domain::EnforcementState& state) = 0;

  // ---- AI local state: loaded and saved whole around every AI call.
  virtual Result<nolt_ai::session::LocalState, StoreError> load_ai_state() = 0;
  virtual Result<void, StoreError> save_ai_state(const nolt_ai::session::LocalState& state) = 0;
};

}  // namespace nolt_store
