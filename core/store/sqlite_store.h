#pragma once

// The core's store over one SQLite file: the domain records written as
// compact JSON beside their ordering and filter columns. Not thread-safe: the
// core calls it from the one thread that holds the core handle.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/core_store.h"
#include "core/store/store_database.h"

namespace nolt_store {

// The flow and file-activity upserts as the store runs them; a benchmark
// prices the writes alone with the same statements.
inline constexpr std::string_view kUpsertFlow =
    "INSERT INTO network_flows(id, first_seen_unix_ms, last_seen_unix_ms, application_id, destination_ip, "
    "destination_port, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
    "first_seen_unix_ms=excluded.first_seen_unix_ms, last_seen_unix_ms=excluded.last_seen_unix_ms, "
    "application_id=excluded.application_id, destination_ip=excluded.destination_ip, "
    "destination_port=excluded.destination_port, record_json=excluded.record_json";
inline constexpr std::string_view kUpsertFileActivity =
    "INSERT INTO file_activities(id, timestamp_unix_ms, process_instance_id, process_id, record_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET timestamp_unix_ms=excluded.timestamp_unix_ms, "
    "process_instance_id=excluded.process_instance_id, process_id=excluded.process_id, "
    "record_json=excluded.record_json";

// The table of the file-flow correlations.
inline constexpr std::string_view kCorrelationsTableName = "file_flow_correlations";

class SqliteStore final : public CoreStore {
 public:
  // Opens or creates the database at `path`: settings, schema and version
  // check, installation identity. The first failure is returned.
  static Result<SqliteStore, StoreError> open(std::string_view path);

  SqliteStore(SqliteStore&&) noexcept = default;
  SqliteStore& operator=(SqliteStore&&) noexcept = default;

  // Stored records that failed to read back since the store was opened.
  std::uint64_t unreadable_records() const { return db_.unreadable_records(); }
  // The record-agnostic layer, for the AI state persistence and tests.
  StoreDatabase& database() { return db_; }

  Result<std::uint64_t, StoreError> used_bytes() override { return db_.used_bytes(); }
  Result<StoreUsage, StoreError> usage() override { return db_.usage(); }
  Result<void, StoreError> compact() override { return db_.compact(); }
  Result<bool, StoreError> truncate_log() { return db_.truncate_log(); }
  Result<DiskSize, StoreError> disk_size() { return db_.disk_size(); }
  Result<std::string, StoreError> installation_id() override { return db_.installation_id(); }

  Result<void, StoreError> upsert_flow(const nolt_schema::domain::NetworkFlow& flow) override;
  Result<std::uint64_t, StoreError> delete_flows(std::span<const std::string> ids) override {
    return db_.delete_flows(ids);
  }
  Result<std::vector<RecordAge>, StoreError> flow_ages() override { return db_.flow_ages(); }
  Result<std::vector<nolt_schema::domain::NetworkFlow>, StoreError> recent_flows_page(std::int64_t since,
                                                                                      std::int64_t limit,
                                                                                      std::int64_t offset) override;
  Result<std::vector<nolt_schema::domain::NetworkFlow>, StoreError> recent_flows_kept(std::int64_t since,
                                                                                      std::int64_t limit) override;
  Result<void, StoreError> upsert_file_activity(const nolt_schema::domain::FileActivityRecord& record) override;
  Result<std::uint64_t, StoreError> delete_file_activities(std::span<const std::string> ids) override {
    return db_.delete_file_activities(ids);
  }
  Result<std::vector<RecordAge>, StoreError> file_activity_ages() override { return db_.file_activity_ages(); }
  Result<std::vector<nolt_schema::domain::FileActivityRecord>, StoreError> recent_file_activities_page(
      std::int64_t since, std::int64_t limit, std::int64_t offset) override;
  Result<std::vector<nolt_schema::domain::FileActivityRecord>, StoreError> recent_file_activities_kept(
      std::int64_t since, std::int64_t limit) override;

  Result<std::vector<nolt_schema::domain::FileFlowCorrelation>, StoreError> recent_correlations(
      std::int64_t since, std::int64_t limit) override;
  Result<std::vector<nolt_schema::domain::FileFlowCorrelation>, StoreError> recent_correlations_kept(
      std::int64_t since, std::int64_t limit) override;
  Result<void, StoreError> replace_correlations(
      std::span<const nolt_schema::domain::FileFlowCorrelation> correlations) override;
  // Writes `written` over the stored correlations of their flows and
  // deletes those of the `gone` flows, in one transaction: what changed since
  // a replace_correlations, without reading what is stored.
  // How many correlations are stored.
  Result<std::uint64_t, StoreError> correlation_count() { return db_.count_rows(kCorrelationsTableName); }
  Result<void, StoreError> update_correlations(std::span<const nolt_schema::domain::FileFlowCorrelation> written,
                                               std::span<const nolt_shared::Uuid> gone);
  // Highest severity first, newest first within a severity; findings equal
  // in both come in the order the last replace_findings was given them.
  Result<std::vector<nolt_schema::domain::SecurityFinding>, StoreError> recent_findings(std::int64_t since,
                                                                                        std::int64_t limit) override;
  Result<std::vector<nolt_schema::domain::SecurityFinding>, StoreError> recent_findings_kept(
      std::int64_t since, std::int64_t limit) override;
  Result<void, StoreError> replace_findings(std::span<const nolt_schema::domain::SecurityFinding> findings) override;

  // The rows the *_kept reads return, in their order, each handed to `use`
  // with its piece (StoreDatabase::each_cached_row) instead of copied out.
  template <typename T>
  using RowUse = std::function<void(const T&, std::string&)>;
  Result<void, StoreError> each_recent_flow(std::int64_t since, std::int64_t limit,
                                            const RowUse<nolt_schema::domain::NetworkFlow>& use);
  Result<void, StoreError> each_recent_file_activity(std::int64_t since, std::int64_t limit,
                                                     const RowUse<nolt_schema::domain::FileActivityRecord>& use);
  Result<void, StoreError> each_recent_correlation(std::int64_t since, std::int64_t limit,
                                                   const RowUse<nolt_schema::domain::FileFlowCorrelation>& use);
  // How the correlations of the recent flows are found: walking the flows
  // newest first (the cheaper while most flows have one), or walking the
  // correlations (while they are few beside the flows). The same rows come
  // in the same order either way.
  enum class CorrelationScan { by_flows, by_correlations };
  Result<void, StoreError> each_recent_correlation(std::int64_t since, std::int64_t limit,
                                                   const RowUse<nolt_schema::domain::FileFlowCorrelation>& use,
                                                   CorrelationScan scan);
  Result<void, StoreError> each_recent_finding(std::int64_t since, std::int64_t limit,
                                               const RowUse<nolt_schema::domain::SecurityFinding>& use);

  Result<void, StoreError> prune_before(std::int64_t cutoff) override { return db_.prune_before(cutoff); }
  Result<void, StoreError> clear() override;

  Result<std::optional<nolt_schema::host::HostState>, StoreError> load_host_state() override;
  Result<void, StoreError> save_host_state(const nolt_schema::host::HostState& state) override;
  Result<nolt_schema::domain::TrustState, StoreError> load_trust_state() override;
  Result<void, StoreError> save_trust_state(const nolt_schema::domain::TrustState& state) override;
  Result<nolt_schema::domain::RuleSettings, StoreError> load_rule_settings() override;
  Result<void, StoreError> save_rule_settings(const nolt_schema::domain::RuleSettings& settings) override;
  Result<nolt_schema::domain::EnforcementState, StoreError> load_enforcement_state() override;
  Result<void, StoreError> save_enforcement_state(const nolt_schema::domain::EnforcementState& state) override;

  Result<nolt_ai::session::LocalState, StoreError> load_ai_state() override;
  Result<void, StoreError> save_ai_state(const nolt_ai::session::LocalState& state) override;

 private:
  explicit SqliteStore(StoreDatabase db) : db_(std::move(db)) {}

  StoreDatabase db_;
  // The text of the record an upsert writes: one buffer for every event, so
  // that a flow's JSON (about 1.6 KB) is not grown anew from 128 bytes each time.
  std::string upsert_json_;
};

}  // namespace nolt_store
