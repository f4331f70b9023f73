#pragma once

// The one object behind a core handle: it owns the store, the observation
// pipeline, the rule engines, the user's decisions and the counters that
// snapshots report, and runs every road on the caller's thread. It takes no
// lock and starts no thread: the caller enters it from one thread at a time.
//
// Expected failures are CoreError values. A broken invariant throws, so that
// the C interface's guard poisons the handle instead of going on undefined.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/baseline/baseline_engine.h"
#include "core/correlation/event_correlator.h"
#include "core/engine/network_findings.h"
#include "core/flow/flow_aggregator.h"
#include "core/geoip/geoip_database.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/session.h"
#include "core/identity/identity_resolver.h"
#include "core/interface/reply_codecs.h"
#include "core/interface/request_codecs.h"
#include "core/interface/core_error.h"
#include "core/normalize/normalizer.h"
#include "core/risk/host_rule_engine.h"
#include "core/risk/risk_engine.h"
#include "core/schema/domain.h"
#include "core/schema/snapshot.h"
#include "core/schema/update_requests.h"
#include "core/store/sqlite_store.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"

namespace nolt_core {

template <typename T>
using CoreResult = nolt_shared::Result<T, CoreError>;

// The core's fixed limits and intervals.
inline constexpr std::int64_t kRetentionMs = 86'400'000;
inline constexpr std::int64_t kEvaluationIntervalMs = 1'000;
inline constexpr std::int64_t kMaintenanceIntervalMs = 30'000;
inline constexpr std::size_t kRestorePageSize = 10'000;
inline constexpr std::int64_t kMaxFutureSkewMs = 300'000;
inline constexpr std::uint64_t kMaxStoredFlows = 250'000;
inline constexpr std::uint64_t kMaxStoredFileActivities = 250'000;
inline constexpr std::uint64_t kDefaultDatabaseLimitBytes = 52'428'800;
inline constexpr std::size_t kMaxEnrichmentCacheEntries = 4096;
inline constexpr std::int64_t kCompactionIntervalMs = 600'000;
// The least time between passes while the files on disk need one (rows past
// their budget, say): intake can fill the limit many times over within one
// regular interval.
inline constexpr std::int64_t kPressedMaintenanceIntervalMs = 1'000;
// The least time between two measurements of whether the files need a
// pressed pass: a few a second bound what arrives past the limit unseen.
inline constexpr std::int64_t kPressureCheckIntervalMs = 100;
// Once the database is over its byte limit and the rows that findings keep
// are most of the flows, each finding keeps only this many of its newest
// flows: what it shows stays, the rest of its evidence may go.
inline constexpr std::size_t kPressedProtectedRelatedRecords = 1;
// Eviction rounds one maintenance pass runs at most while the database stays
// over its byte limit: each halves what may go, so eight take any store a
// limit change allows down to its limit.
inline constexpr int kMaxEvictionRounds = 8;
// A newest-time mark further ahead of the clock than this is taken for a
// clock that was set back, and falls back to the clock.
inline constexpr std::int64_t kClockSetBackMs = 300'000;

// Opens the store at the UTF-8 path: open, settings, schema, identity.
nolt_shared::Result<nolt_store::SqliteStore, nolt_store::StoreError> open_store(std::string_view path);

// How an ingest that did not accept its observation ended: `counted` when
// the failure was counted in the ingest diagnostics (a rejection), else a
// failure of the tick or of the store.
struct IngestFailure {
  bool counted = false;
  CoreError error;
};

// The result record of one risk evaluation.
struct EvaluationResult {
  std::vector<nolt_schema::domain::FileFlowCorrelation> correlations;
  std::vector<nolt_schema::domain::SecurityFinding> findings;
  std::vector<nolt_risk::SkippedRule> skipped_rules;
};

// One binary-trust decision of the application.
struct BinaryApprove {
  nolt_schema::domain::Sha256 digest{};
};
struct BinaryObserved {
  std::optional<nolt_schema::domain::Sha256> digest;  // absent: not measured
};
struct BinaryRevoke {};
using BinaryTrustDecision = std::variant<BinaryApprove, BinaryObserved, BinaryRevoke>;

struct IngestDiagnostics {
  std::uint64_t rejected_observations = 0;
  std::map<std::string, std::uint64_t> rejections;  // byte order of the code
  std::optional<std::int64_t> last_rejected_unix_ms;
  std::uint64_t rejected_inventory_items = 0;
};

// Re-applies destination enrichment to every held flow: the cache entry of
// its address when there is one, else what the databases know. In memory only.
void enrich_flows(nolt_flow::FlowAggregator& flows,
                  const std::unordered_map<nolt_shared::IpAddress, nolt_schema::domain::DestinationEnrichment,
                                           nolt_shared::IpAddressHash>& cache,
                  const nolt_geoip::GeoIpDatabase& databases);

class Core {
 public:
  using TrustSubject = nolt_schema::domain::TrustSubject;

  // Builds the object around an open store with every default and no throttles.
  Core(nolt_store::SqliteStore store, std::int64_t retention_ms);
  Core(Core&&) = default;
  Core& operator=(Core&&) = delete;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Turns the throttles on (evaluation, maintenance intervals in ms).
  void set_throttles(std::int64_t evaluation_ms, std::int64_t maintenance_ms) {
    throttles_ = std::make_pair(evaluation_ms, maintenance_ms);
  }

  // ---- Lifecycle.
  CoreResult<void> restore(std::int64_t since_unix_ms, std::size_t page_size);
  CoreResult<void> tick(std::int64_t now);

  // ---- Ingest. The buffer holds 1 to 1 MiB (checked by the caller).
  nolt_shared::Result<void, IngestFailure> ingest(const std::uint8_t* data, std::size_t size, std::int64_t now);
  void record_rejection(std::string_view code, std::int64_t now);
  CoreResult<void> evaluate_if_due(std::int64_t reference);

  // ---- Evaluation.
  CoreResult<EvaluationResult> evaluate();
  // As evaluate(), for the roads that need only its effects.
  CoreResult<void> reevaluate();
  CoreResult<void> evaluate_if_pending();

  // ---- Snapshot.
  CoreResult<void> refresh_for_snapshot(std::int64_t now);
  CoreResult<nolt_api::CoreSnapshot> snapshot(std::int64_t since_unix_ms, std::uint64_t flow_limit,
                                              std::uint64_t finding_limit);
  // The bytes encode_snapshot gives for snapshot() with the same arguments.
  CoreResult<std::string> encoded_snapshot(std::int64_t since_unix_ms, std::uint64_t flow_limit,
                                           std::uint64_t finding_limit);
  std::vector<nolt_api::RuleStatus> rule_statuses() const;
  CoreResult<nolt_api::StorageStatus> storage_status();

  // ---- Maintenance.
  CoreResult<void> maintain(std::int64_t reference);
  CoreResult<void> compact_if_due(std::int64_t now);
  CoreResult<void> set_database_limit(std::uint64_t bytes, std::int64_t now);

  // ---- Decisions.
  CoreResult<void> update_trust(const nolt_api::TrustRequest& request, std::int64_t now);
  CoreResult<void> update_binary_trust(const TrustSubject& subject, const BinaryTrustDecision& decision,
                                       std::int64_t now);
  CoreResult<void> update_block(const nolt_api::BlockRequest& request, std::int64_t now);
  CoreResult<void> update_rule_setting(std::string_view rule_id, const nolt_schema::domain::RuleSetting& setting);
  CoreResult<void> clear();
  void set_paused(bool paused) { paused_ = paused; }

  // ---- Host inventories.
  CoreResult<void> observe_host_inventory(nolt_schema::host::HostInventory inventory, std::int64_t t);
  CoreResult<void> save_host_rules();
  void apply_host_capabilities();

  // ---- Enrichment and IP location.
  std::optional<nolt_schema::domain::DestinationEnrichment> enrich_destination(
      const nolt_shared::IpAddress& address) const;
  CoreResult<void> open_geoip(nolt_geoip::GeoIpDatabase databases);
  const std::optional<nolt_geoip::GeoIpDatabase>& geoip() const { return geoip_; }

  // ---- AI roads: each loads the AI state, runs one operation, saves the
  // state whatever the outcome and answers with the status as saved.
  CoreResult<wire::AiReply> ai_command(const wire::AiCommand& command, std::int64_t now);
  CoreResult<wire::AiReply> ai_prepare_request(const wire::AiPrepareRequest& request, std::int64_t now);
  CoreResult<wire::AiReply> ai_ingest_response(std::string_view request_id, std::span<const std::uint8_t> response,
                                               std::int64_t now);

  // ---- Read access for the interface layer and tests.
  const IngestDiagnostics& diagnostics() const { return diagnostics_; }
  const nolt_schema::domain::CollectorCapabilities& effective_capabilities() const { return capabilities_; }
  bool evaluation_pending() const { return evaluation_pending_; }
  std::optional<std::int64_t> last_evaluation() const { return last_evaluation_; }
  std::optional<std::int64_t> last_maintenance() const { return last_maintenance_; }
  const std::vector<nolt_risk::SkippedRule>& skipped_rules() const { return skipped_rules_; }
  std::int64_t newest_time_mark() const { return newest_time_; }
  std::uint64_t database_limit() const { return database_limit_; }
  const nolt_schema::domain::EnforcementState& enforcement_state() const { return enforcement_; }
  const nolt_schema::domain::TrustState& trust_state() const { return trust_; }
  const nolt_schema::domain::RuleSettings& rule_settings() const { return rule_settings_; }
  const nolt_flow::FlowAggregator& flows() const { return flows_; }
  const nolt_correlation::EventCorrelator& correlator() const { return correlator_; }
  const nolt_risk::host::HostRuleEngine& host_rules() const { return host_rules_; }
  nolt_store::SqliteStore& store() { return store_; }

 private:
  using BehaviourKey = std::tuple<std::string, std::string, std::string>;
  using SubjectKey = std::pair<std::string, std::string>;

  static SubjectKey key_of(const TrustSubject& subject) { return {subject.executable_path, subject.signer}; }
  // "now" of the roads that have no clock of their own: the call clock, else the mark.
  std::int64_t current_time() const { return call_clock_.value_or(newest_time_); }
  void raise_newest_time(std::int64_t t) {
    if (t > newest_time_) newest_time_ = t;
  }
  void note_clock(std::int64_t now);

  nolt_shared::Result<void, IngestFailure> ingest_observation(nolt_schema::domain::ObservationEnvelope envelope,
                                                              std::int64_t now);
  CoreResult<void> ingest_activity(nolt_schema::domain::ObservationEnvelope&& envelope);
  bool maintenance_due() const;

  // Evaluation steps. `out`, when given, receives the result.
  CoreResult<void> evaluate_into(EvaluationResult* out);
  void remove_trusted(std::vector<nolt_schema::domain::SecurityFinding>& findings);
  nolt_schema::domain::EnforcementState auto_blocked(const std::vector<nolt_schema::domain::SecurityFinding>& findings,
                                                     std::int64_t now) const;

  // AI road steps.
  // Loads the AI state, runs `operation` on it and saves it, unless
  // `leave_unsaved` is true once the operation has run.
  template <typename Operation>
  CoreResult<wire::AiReply> ai_frame(Operation&& operation, const bool& leave_unsaved = false);
  CoreResult<std::int64_t> clearing_time(std::int64_t now);
  // Records the held flows' candidate keys in the novelty baseline.
  void observe_novelty(nolt_ai::session::LocalState& state, const nolt_catalog::PublicCatalog& catalog,
                       std::int64_t now) const;
  // The AI steps of maintenance and of the host road.
  CoreResult<void> ai_upkeep(std::int64_t t);
  CoreResult<void> collect_host_candidates(const nolt_schema::host::HostInventory& inventory, std::int64_t t);
  CoreResult<wire::AiReply> prepare_leads(nolt_ai::session::LocalState& state, std::int64_t now);
  // The findings an explanation may be about: the last day's, first page.
  CoreResult<std::vector<nolt_schema::domain::SecurityFinding>> ai_recent_findings(std::int64_t now);
  // Returns the stored explanation of `finding_id` that may answer a new
  // request to `recipient` with the configured model, if any.
  CoreResult<std::optional<nolt_ai::session::StoredAssessment>> reusable_explanation(
      const nolt_ai::session::LocalState& state, const std::string& finding_id, const std::string& recipient,
      std::int64_t now);
  CoreResult<nolt_ai::pseudonymizer::CaseInput> explanation_case(const std::string& finding_id, std::int64_t now,
                                                                 std::int64_t& source_expires_at);
  // Maintenance steps.
  CoreResult<std::pair<std::uint64_t, std::uint64_t>> evict(std::int64_t t);
  // Brings the files on disk within the limit where that loses nothing: the
  // log truncated, the free pages given back by a vacuum.
  CoreResult<void> keep_files_within_limit(std::int64_t t);
  // Compacts when a file of `file_bytes` holds free pages.
  CoreResult<void> compact_free_pages(std::uint64_t file_bytes, std::int64_t now);
  // True when a pass could bring the files back within their limit before
  // the regular interval: rows past their budget, a log past its share or a
  // database file past the limit; measured at most once a pressure check
  // interval, false in between. A size that cannot be read counts as within
  // it (the regular pass reports the failure).
  bool files_press_for_pass(std::int64_t now);
  // What the rows may take: the limit less what the log holds between
  // checkpoints, so that the two files together keep within the limit.
  std::uint64_t row_budget() const;
  void rebuild_identity_and_baseline();
  std::vector<nolt_risk::SkippedRule> skipped_now() const;
  // The snapshot's record with its four long lists left empty.
  CoreResult<nolt_api::CoreSnapshot> snapshot_besides_lists();

  CoreResult<std::vector<nolt_schema::domain::SecurityFinding>> all_findings();
  CoreResult<void> save_trust(nolt_schema::domain::TrustState next);

  // Declared in reverse release order: C++ destroys members last to first, and
  // the store must be closed first.
  std::optional<nolt_geoip::GeoIpDatabase> geoip_;
  std::unordered_map<nolt_shared::IpAddress, nolt_schema::domain::DestinationEnrichment, nolt_shared::IpAddressHash>
      enrichment_cache_;
  std::vector<nolt_risk::SkippedRule> skipped_rules_;
  IngestDiagnostics diagnostics_;
  std::vector<std::vector<std::string>> suppressed_flow_lists_;
  std::map<BehaviourKey, std::uint32_t> behaviour_suppression_;
  std::map<SubjectKey, std::uint32_t> binary_suppression_;
  std::set<SubjectKey> verified_binaries_;
  nolt_schema::domain::TrustState trust_;
  nolt_schema::domain::EnforcementState enforcement_;
  nolt_schema::domain::RuleSettings rule_settings_;
  // When automatic blocking of each rule that has it on took effect: it
  // blocks only what the rule finds from then on.
  std::map<std::string, std::int64_t, std::less<>> auto_block_since_;
  nolt_risk::host::HostRuleEngine host_rules_;
  nolt_risk::RiskEngine network_rules_;
  nolt_baseline::BaselineEngine baseline_;
  nolt_correlation::EventCorrelator correlator_;
  nolt_flow::FlowAggregator flows_{nolt_risk::application_key};
  NetworkFindings network_findings_;
  nolt_identity::IdentityResolver identity_;
  nolt_normalize::Normalizer normalizer_;
  nolt_store::SqliteStore store_;

  // Plain values.
  std::uint64_t database_limit_ = kDefaultDatabaseLimitBytes;
  std::int64_t retention_ms_;
  std::uint64_t evicted_flows_ = 0;
  std::uint64_t evicted_file_activities_ = 0;
  std::optional<std::int64_t> last_eviction_;
  std::optional<std::uint64_t> eviction_usage_mark_;
  std::optional<std::int64_t> last_compaction_;
  std::optional<std::pair<std::int64_t, std::int64_t>> throttles_;
  std::optional<std::int64_t> last_evaluation_;
  std::optional<std::int64_t> last_maintenance_;
  // When the tick last measured the files for a pressed pass.
  std::optional<std::int64_t> last_pressure_check_;
  std::optional<std::int64_t> call_clock_;
  std::int64_t newest_time_ = 0;
  // The last encoded snapshot's size, the room the next one starts with.
  std::size_t last_snapshot_bytes_ = 0;
  nolt_schema::domain::CollectorCapabilities capabilities_;
  bool paused_ = false;
  bool evaluation_pending_ = false;
  bool evaluated_once_ = false;
  // The stored correlations are those of the last evaluation: the next one
  // writes only what changed. A failed write clears it.
  bool correlations_stored_ = false;
  // Since then the store deleted correlations of its own (those of flows it
  // let go): the next evaluation counts what is left.
  bool correlations_pruned_ = false;
};

}  // namespace nolt_core
