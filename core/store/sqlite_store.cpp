/*
 * Keeps flows, file activities, correlations, findings and single-row state as JSON text in
 * SQLite, with the values that queries filter and sort on in columns of their own. Writes encode a
 * record first and touch the database only once that has worked. Recent rows can be read in two
 * ways: the page and plain reads fetch the JSON texts and decode them, while the kept reads and
 * the each_ functions fetch row keys in the same order and hand over rows through a cached lookup.
 * Both ways rest on pairs of SQL texts whose filter and order must agree. Errors from the database
 * layer are passed up unchanged, and unreadable state text is treated differently from one state
 * record to another.
 */
#include "core/store/sqlite_store.h"

#include <utility>

#include "core/store/ai_state.h"
#include "core/records/domain_codecs.h"
#include "core/records/records.h"
#include "core/store/stored_enforcement.h"

namespace nolt_store {
namespace {

namespace domain = nolt_schema::domain;
namespace host = nolt_schema::host;
using nolt_shared::err;
using sqlite::Null;
using sqlite::Statement;

using StoredEnforcement = BasicStoredEnforcement<domain::EnforcementState>;

// The lower bound ?1 is inclusive. Ordering by id after time gives flows seen in the same
// millisecond a fixed order, so consecutive pages fit together while the table does not change:
// with limit 50, offset 0 gives the first 50 rows and offset 50 the next 50.
constexpr std::string_view kFlowsPage =
    "SELECT record_json FROM network_flows WHERE last_seen_unix_ms >= ?1 "
    "ORDER BY last_seen_unix_ms DESC, id ASC LIMIT ?2 OFFSET ?3";
// Bound as since, limit and offset, in the same order as kFlowsPage, because both go through the
// same query_texts call shape.
constexpr std::string_view kFileActivitiesPage =
    "SELECT record_json FROM file_activities WHERE timestamp_unix_ms >= ?1 "
    "ORDER BY timestamp_unix_ms DESC, id ASC LIMIT ?2 OFFSET ?3";
// The same pages' rows as rowid and id, read from the covering indexes,
// and one row's text by rowid.
constexpr std::string_view kFlowKeysPage =
    "SELECT rowid, id FROM network_flows WHERE last_seen_unix_ms >= ?1 "
    "ORDER BY last_seen_unix_ms DESC, id ASC LIMIT ?2";
// A rowid names at most one row, so this needs neither an order nor a limit; the order comes from
// the key page that supplied the rowid.
constexpr std::string_view kFlowByRowid = "SELECT record_json FROM network_flows WHERE rowid = ?1";
// Must keep the filter and order of kFileActivitiesPage, or the kept read and the page read would
// disagree. There is no OFFSET: a key page starts at the newest row, so only since and limit are
// bound.
constexpr std::string_view kFileActivityKeysPage =
    "SELECT rowid, id FROM file_activities WHERE timestamp_unix_ms >= ?1 "
    "ORDER BY timestamp_unix_ms DESC, id ASC LIMIT ?2";
constexpr std::string_view kFileActivityByRowid = "SELECT record_json FROM file_activities WHERE rowid = ?1";
// The time window and the order come from the flow, since a correlation's row is written with only
// its flow id and JSON. The inner join leaves out a correlation whose flow is no longer stored.
constexpr std::string_view kRecentCorrelations =
    "SELECT correlation.record_json FROM file_flow_correlations correlation "
    "JOIN network_flows flow ON flow.id = correlation.flow_id WHERE flow.last_seen_unix_ms >= ?1 "
    "ORDER BY flow.last_seen_unix_ms DESC, flow.id ASC LIMIT ?2";
// rowid last: replace_findings keeps rows equal in severity and time in the
// order it was given them, so the rules' order survives the round trip.
constexpr std::string_view kRecentFindings =
    "SELECT record_json FROM security_findings WHERE detected_at_unix_ms >= ?1 "
    "ORDER BY severity DESC, detected_at_unix_ms DESC, rowid ASC LIMIT ?2";
// The same two reads as rowid and key, in the same order, and one row's
// text by rowid. The correlations come either from a walk of the flows'
// index newest first, each flow looked up among the correlations' keys kept
// in memory (a lookup in the correlations' index for each flow of the window
// cost as much as the rows when many flows have none), or from a walk of the
// correlations, sorted by their flows (the cheaper while they are few). Both
// give the same rows in the same order.
constexpr std::string_view kRecentFlowIds =
    "SELECT id FROM network_flows WHERE last_seen_unix_ms >= ?1 ORDER BY last_seen_unix_ms DESC, id ASC";
// In SQLite, CROSS JOIN keeps the planner from swapping the tables, so the correlations are the
// outer loop and each looks up its flow. A plain JOIN would leave that choice to the planner.
constexpr std::string_view kCorrelationKeysFromCorrelations =
    "SELECT correlation.rowid, correlation.flow_id FROM file_flow_correlations correlation "
    "CROSS JOIN network_flows flow ON flow.id = correlation.flow_id WHERE flow.last_seen_unix_ms >= ?1 "
    "ORDER BY flow.last_seen_unix_ms DESC, flow.id ASC LIMIT ?2";
constexpr std::string_view kCorrelationByRowid = "SELECT record_json FROM file_flow_correlations WHERE rowid = ?1";
// The first statement has no window and no limit: it lists every correlation with flow_id first
// and rowid second, the reverse of the key pages. The window is applied by the flow ids of
// kRecentFlowIds, which are matched against these keys.
constexpr StoreDatabase::KeyedTable kCorrelationsByFlow{
    kCorrelationsTableName, "SELECT flow_id, rowid FROM file_flow_correlations",
    "SELECT flow_id FROM file_flow_correlations WHERE rowid = ?1", kCorrelationByRowid};
// Filter and order have to stay identical to kRecentFindings, including the final rowid, or the
// two reads would return findings in different orders.
constexpr std::string_view kFindingKeys =
    "SELECT rowid, id FROM security_findings WHERE detected_at_unix_ms >= ?1 "
    "ORDER BY severity DESC, detected_at_unix_ms DESC, rowid ASC LIMIT ?2";
constexpr std::string_view kFindingByRowid = "SELECT record_json FROM security_findings WHERE rowid = ?1";

// The parameter numbers follow the argument order of the write callable in replace_findings, so a
// new column has to be added in both places. Binding checks only how many values there are, not
// whether two of them were swapped.
constexpr DifferentialTable kFindingsTable{
    "security_findings", "id",
    "INSERT OR REPLACE INTO security_findings(id, rule_id, severity, detected_at_unix_ms, application_id, "
    "record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"};
// The key column named here is the value that correlation_rows puts in row.key, and ?1 and ?2 are
// bound by write_correlation_row in that order.
constexpr DifferentialTable kCorrelationsTable{
    kCorrelationsTableName, "flow_id",
    "INSERT OR REPLACE INTO file_flow_correlations(flow_id, record_json) VALUES (?1, ?2)"};

// The read and write statements of a table that holds a single record. Both fix the id at 1, so a
// save replaces the previous record instead of adding a row, and a load finds at most one.
struct StateTable {
  std::string_view read_sql;
  std::string_view write_sql;
};
constexpr StateTable kHostState{"SELECT record_json FROM host_state WHERE id = 1",
                                "INSERT OR REPLACE INTO host_state(id, record_json) VALUES (1, ?1)"};
constexpr StateTable kTrustState{"SELECT record_json FROM trust_state WHERE id = 1",
                                 "INSERT OR REPLACE INTO trust_state(id, record_json) VALUES (1, ?1)"};
constexpr StateTable kRuleSettings{"SELECT record_json FROM rule_settings WHERE id = 1",
                                   "INSERT OR REPLACE INTO rule_settings(id, record_json) VALUES (1, ?1)"};
// The JSON in this table is written and read through StoredEnforcement rather than the record
// codecs, so save_state and load_strict do not fit it.
constexpr StateTable kEnforcementState{"SELECT record_json FROM enforcement_state WHERE id = 1",
                                       "INSERT OR REPLACE INTO enforcement_state(id, record_json) VALUES (1, ?1)"};

// ---- The record codecs, in one place.

template <typename T>
Result<void, StoreError> encode(const T& record, std::string& out) {
  // Only the codec's message is kept, wrapped as an encoding error, so callers can tell a record
  // that cannot be written from a database failure.
  if (auto s = records::serialize_into(record, out); !s) return err(StoreError::encoding(s.error().message));
  return {};
}

// Allocates a fresh string for each call, which suits the rarely repeated shape of a single
// record; the upserts use the overload above with a buffer they keep.
template <typename T>
Result<std::string, StoreError> encode(const T& record) {
  std::string out;
  out.reserve(kJsonBufferCapacity);
  if (auto s = encode(record, out); !s) return err(std::move(s.error()));
  return out;
}

// T appears only in the return type, so callers have to name it; it cannot be deduced from the
// text.
template <typename T>
auto decode(std::string_view text) {
  return records::deserialize<T>(text);
}

// Wraps decode in a callable that holds no state, so the database layer can be given the decoding
// step as a value and run it on whichever rows need it.
template <typename T>
auto decoder() {
  return [](std::string_view text) { return decode<T>(text); };
}

// The rows `each` hands over, copied out in its order.
template <typename T>
Result<std::vector<T>, StoreError> collected(
    SqliteStore& store,
    Result<void, StoreError> (SqliteStore::*each)(std::int64_t, std::int64_t, const SqliteStore::RowUse<T>&),
    std::int64_t since, std::int64_t limit) {
  // Rows gathered before a failure are dropped with this vector: the caller gets either the full
  // result or the error, not a partial list.
  std::vector<T> rows;
  // The row arrives as a const reference, so it is copied rather than moved out; the string
  // argument is not needed here.
  auto read = (store.*each)(since, limit, [&](const T& row, std::string&) { rows.push_back(row); });
  if (!read) return err(std::move(read.error()));
  return rows;
}

// Stored one higher than the enumerator's value: 0 becomes 1 and 2 becomes 3. Findings are sorted
// by this column in descending order, so reordering the enumerators would change the order of
// reads and disagree with rows already stored.
std::int64_t severity_column(domain::Severity severity) { return static_cast<std::int64_t>(severity) + 1; }

// The view points into the argument, which must outlive the statement's execution. An absent value
// is bound as NULL, while an empty string stays an empty text.
std::optional<std::string_view> optional_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

Result<SqliteStore, StoreError> SqliteStore::open(std::string_view path) {
  auto db = StoreDatabase::open(path);
  if (!db) return err(std::move(db.error()));
  return SqliteStore(std::move(*db));
}

// ---- Flows and file activities.

Result<void, StoreError> SqliteStore::upsert_flow(const domain::NetworkFlow& flow) {
  // The buffer is a member shared with upsert_file_activity, so its capacity can be reused from
  // one upsert to the next. It is bound by reference and must stay unchanged until the statement
  // has run.
  upsert_json_.clear();
  if (auto json = encode(flow, upsert_json_); !json) return json;
  // Without an application the column becomes NULL. Otherwise the view refers to the flow's own
  // string, which outlives the call below.
  const std::optional<std::string_view> application =
      flow.application ? std::optional<std::string_view>(flow.application->stable_id) : std::nullopt;
  // The id is written into a local array, so no string is allocated for it; the view below passes
  // its length explicitly instead of relying on a terminator.
  nolt_shared::Uuid::Text id{};
  flow.id.write_text(id);
  // The address text is a temporary, but it lives until the end of this full expression, which
  // covers the execution that reads it.
  auto r = db_.execute_cached(kUpsertFlow, std::string_view(id.data(), id.size()), flow.first_seen_unix_ms,
                              flow.last_seen_unix_ms, application, flow.destination.ip_address.to_string(),
                              static_cast<std::int64_t>(flow.destination.port), std::string_view(upsert_json_));
  if (!r) return err(std::move(r.error()));
  return {};
}

Result<std::vector<domain::NetworkFlow>, StoreError> SqliteStore::recent_flows_page(std::int64_t since,
                                                                                    std::int64_t limit,
                                                                                    std::int64_t offset) {
  // The arguments are bound to ?1, ?2 and ?3 in this order. All three are 64-bit integers, so
  // swapping two of them would compile and quietly return the wrong rows.
  auto texts = db_.query_texts(kFlowsPage, since, limit, offset);
  if (!texts) return err(std::move(texts.error()));
  return db_.decode_rows<domain::NetworkFlow>(*texts, decoder<domain::NetworkFlow>());
}

Result<std::vector<domain::NetworkFlow>, StoreError> SqliteStore::recent_flows_kept(std::int64_t since,
                                                                                    std::int64_t limit) {
  return collected(*this, &SqliteStore::each_recent_flow, since, limit);
}

Result<void, StoreError> SqliteStore::upsert_file_activity(const domain::FileActivityRecord& record) {
  upsert_json_.clear();
  if (auto json = encode(record, upsert_json_); !json) return json;
  // Tests for presence, not for a non-zero value: an absent process id is stored as NULL, and a
  // process id of 0 is stored as 0.
  const std::optional<std::int64_t> process_id =
      record.process_id ? std::optional<std::int64_t>(*record.process_id) : std::nullopt;
  nolt_shared::Uuid::Text id{};
  record.id.write_text(id);
  auto r = db_.execute_cached(kUpsertFileActivity, std::string_view(id.data(), id.size()), record.timestamp_unix_ms,
                              record.process_instance_id, process_id, std::string_view(upsert_json_));
  if (!r) return err(std::move(r.error()));
  return {};
}

Result<std::vector<domain::FileActivityRecord>, StoreError> SqliteStore::recent_file_activities_page(
    std::int64_t since, std::int64_t limit, std::int64_t offset) {
  auto texts = db_.query_texts(kFileActivitiesPage, since, limit, offset);
  if (!texts) return err(std::move(texts.error()));
  return db_.decode_rows<domain::FileActivityRecord>(*texts, decoder<domain::FileActivityRecord>());
}

Result<std::vector<domain::FileActivityRecord>, StoreError> SqliteStore::recent_file_activities_kept(
    std::int64_t since, std::int64_t limit) {
  return collected(*this, &SqliteStore::each_recent_file_activity, since, limit);
}

// ---- Correlations and findings.

Result<std::vector<domain::FileFlowCorrelation>, StoreError> SqliteStore::recent_correlations(std::int64_t since,
                                                                                              std::int64_t limit) {
  auto texts = db_.query_texts(kRecentCorrelations, since, limit);
  if (!texts) return err(std::move(texts.error()));
  return db_.decode_rows<domain::FileFlowCorrelation>(*texts, decoder<domain::FileFlowCorrelation>());
}

Result<std::vector<domain::FileFlowCorrelation>, StoreError> SqliteStore::recent_correlations_kept(std::int64_t since,
                                                                                                   std::int64_t limit) {
  // The parameter type of collected selects the three-argument overload of
  // each_recent_correlation, so this read walks the flows.
  return collected(*this, &SqliteStore::each_recent_correlation, since, limit);
}

namespace {

// A correlation's row: its flow's id and its JSON.
auto correlation_rows(std::span<const domain::FileFlowCorrelation> correlations) {
  // The span is captured by value because the parameter ends when correlation_rows returns. The
  // correlations themselves are not copied, so the caller's array must live until the save has
  // finished.
  return [correlations](std::size_t i, EncodedRow& row) -> Result<void, StoreError> {
    if (auto s = encode(correlations[i], row.json); !s) return s;
    // Uses the same text form of the id as update_correlations does for its removed keys, so both
    // sides name a row alike.
    row.key = correlations[i].flow_id.to_string();
    return {};
  };
}

// The index is ignored because the encoded row already holds both values to bind; a finding's
// writer needs it to reach the other columns.
auto write_correlation_row = [](Statement& write, std::size_t, const EncodedRow& row) {
  return write.execute(row.key, row.json);
};

}  // namespace

// Takes the complete set of correlations, while update_correlations takes only the changed ones
// and the ids that are gone. Both share the row encoder and writer, so a row looks the same
// whichever way it was saved.
Result<void, StoreError> SqliteStore::replace_correlations(std::span<const domain::FileFlowCorrelation> correlations) {
  return db_.differential_save(kCorrelationsTable, correlations.size(), correlation_rows(correlations),
                               write_correlation_row);
}

Result<void, StoreError> SqliteStore::update_correlations(std::span<const domain::FileFlowCorrelation> written,
                                                          std::span<const nolt_shared::Uuid> gone) {
  // The strings are owned here because the table is keyed by text while the caller passes binary
  // ids. They stay alive until update_rows returns.
  std::vector<std::string> gone_keys;
  gone_keys.reserve(gone.size());
  for (const auto& id : gone) gone_keys.push_back(id.to_string());
  return db_.update_rows(kCorrelationsTable, written.size(), correlation_rows(written), write_correlation_row,
                         gone_keys);
}

Result<std::vector<domain::SecurityFinding>, StoreError> SqliteStore::recent_findings(std::int64_t since,
                                                                                      std::int64_t limit) {
  auto texts = db_.query_texts(kRecentFindings, since, limit);
  if (!texts) return err(std::move(texts.error()));
  return db_.decode_rows<domain::SecurityFinding>(*texts, decoder<domain::SecurityFinding>());
}

Result<std::vector<domain::SecurityFinding>, StoreError> SqliteStore::recent_findings_kept(std::int64_t since,
                                                                                           std::int64_t limit) {
  return collected(*this, &SqliteStore::each_recent_finding, since, limit);
}

Result<void, StoreError> SqliteStore::each_recent_flow(std::int64_t since, std::int64_t limit,
                                                       const RowUse<domain::NetworkFlow>& use) {
  return db_.each_cached_row<domain::NetworkFlow>("network_flows", kFlowKeysPage, kFlowByRowid,
                                                  decoder<domain::NetworkFlow>(), use, since, limit);
}

Result<void, StoreError> SqliteStore::each_recent_file_activity(std::int64_t since, std::int64_t limit,
                                                                const RowUse<domain::FileActivityRecord>& use) {
  // The table name, the key page and the lookup by rowid must all refer to the same table, since a
  // rowid has a meaning only within its own table.
  return db_.each_cached_row<domain::FileActivityRecord>("file_activities", kFileActivityKeysPage, kFileActivityByRowid,
                                                         decoder<domain::FileActivityRecord>(), use, since, limit);
}

Result<void, StoreError> SqliteStore::each_recent_correlation(std::int64_t since, std::int64_t limit,
                                                              const RowUse<domain::FileFlowCorrelation>& use) {
  // Walking the flows is the default. The other overload exists so that a caller can pick the walk
  // of the correlations, which changes the cost but not the rows.
  return each_recent_correlation(since, limit, use, CorrelationScan::by_flows);
}

Result<void, StoreError> SqliteStore::each_recent_correlation(std::int64_t since, std::int64_t limit,
                                                              const RowUse<domain::FileFlowCorrelation>& use,
                                                              CorrelationScan scan) {
  // Each joined row is already a correlation, so the limit can be applied in SQL as ?2.
  if (scan == CorrelationScan::by_correlations) {
    return db_.each_cached_row<domain::FileFlowCorrelation>(kCorrelationsTableName, kCorrelationKeysFromCorrelations,
                                                            kCorrelationByRowid, decoder<domain::FileFlowCorrelation>(),
                                                            use, since, limit);
  }
  // The limit comes before since because it is not bound into kRecentFlowIds, which has only ?1.
  // It has to count correlations, not flows: if the newest flows are A, B and C and only B and C
  // have a correlation, a limit of 2 should give both, whereas LIMIT 2 on the flows would reach
  // only A and B.
  return db_.each_cached_row_by_key<domain::FileFlowCorrelation>(
      kCorrelationsByFlow, kRecentFlowIds, decoder<domain::FileFlowCorrelation>(), use, limit, since);
}

Result<void, StoreError> SqliteStore::each_recent_finding(std::int64_t since, std::int64_t limit,
                                                          const RowUse<domain::SecurityFinding>& use) {
  // Takes the table name from kFindingsTable, so the cached reads and the writes in
  // replace_findings refer to the table by one and the same name.
  return db_.each_cached_row<domain::SecurityFinding>(kFindingsTable.table, kFindingKeys, kFindingByRowid,
                                                      decoder<domain::SecurityFinding>(), use, since, limit);
}

// The last callable gives the severity and time by which reads sort before they fall back on
// rowid. Two findings that both give (3, 1000) are told apart only by rowid, so the order of the
// span matters for them. It must use severity_column like the writer, so that the pair matches the
// stored columns.
Result<void, StoreError> SqliteStore::replace_findings(std::span<const domain::SecurityFinding> findings) {
  return db_.differential_save(
      kFindingsTable, findings.size(),
      [&](std::size_t i, EncodedRow& row) -> Result<void, StoreError> {
        // Encoding comes first, and a failure ends this step before the key is set.
        if (auto s = encode(findings[i], row.json); !s) return s;
        row.key = findings[i].id;
        return {};
      },
      [&](Statement& write, std::size_t i, const EncodedRow& row) {
        // The index refers to the same span as the encoder's, so the columns bound here and the
        // JSON in the row describe the same finding.
        const domain::SecurityFinding& f = findings[i];
        return write.execute(row.key, f.rule_id, severity_column(f.severity), f.detected_at_unix_ms,
                             optional_text(f.application_id), row.json);
      },
      [&](std::size_t i) { return std::pair(severity_column(findings[i].severity), findings[i].detected_at_unix_ms); });
}

Result<void, StoreError> SqliteStore::clear() {
  // Settings and budget survive a clear; what was learnt of past traffic
  // (seen pairs, novelty baseline, observation start) does not.
  auto metadata = ai::cleared_metadata_json(db_);
  // The metadata to keep is worked out from the database before anything is removed. If that
  // fails, the function returns here and the clear does not start.
  if (!metadata) return nolt_shared::err(std::move(metadata.error()));
  return db_.clear(std::move(*metadata));
}

Result<nolt_ai::session::LocalState, StoreError> SqliteStore::load_ai_state() { return ai::load_local_state(db_); }

Result<void, StoreError> SqliteStore::save_ai_state(const nolt_ai::session::LocalState& state) {
  return ai::save_local_state(db_, state);
}

// ---- Single-row state records.

namespace {

// The record is encoded in full before the statement runs, so one that cannot be encoded leaves
// the stored row as it was.
template <typename T>
Result<void, StoreError> save_state(StoreDatabase& db, const StateTable& table, const T& record) {
  auto json = encode(record);
  if (!json) return err(std::move(json.error()));
  auto r = db.execute(table.write_sql, *json);
  if (!r) return err(std::move(r.error()));
  return {};
}

// Loads a record whose unreadable text fails the load; no row gives T{}.
template <typename T>
Result<T, StoreError> load_strict(StoreDatabase& db, const StateTable& table) {
  auto text = db.load_state_text(table.read_sql);
  if (!text) return err(std::move(text.error()));
  // Two layers are unwrapped: the check above catches a failed read, this one a table without a
  // row. Only then is there text to decode.
  if (!*text) return T{};
  auto record = decode<T>(**text);
  if (!record) return err(StoreError::encoding(record.error().message));
  return std::move(*record);
}

}  // namespace

// More lenient than load_strict: unreadable text is counted and then reported as no state, just
// like a missing row. A failed database read is still an error, so an empty result does not hide
// one.
Result<std::optional<host::HostState>, StoreError> SqliteStore::load_host_state() {
  auto text = db_.load_state_text(kHostState.read_sql);
  if (!text) return err(std::move(text.error()));
  if (!*text) return std::optional<host::HostState>();
  auto state = decode<host::HostState>(**text);
  if (!state) {
    db_.count_unreadable();
    return std::optional<host::HostState>();
  }
  return std::optional<host::HostState>(std::move(*state));
}

Result<void, StoreError> SqliteStore::save_host_state(const host::HostState& state) {
  return save_state(db_, kHostState, state);
}

Result<domain::TrustState, StoreError> SqliteStore::load_trust_state() {
  return load_strict<domain::TrustState>(db_, kTrustState);
}

Result<void, StoreError> SqliteStore::save_trust_state(const domain::TrustState& state) {
  return save_state(db_, kTrustState, state);
}

Result<domain::RuleSettings, StoreError> SqliteStore::load_rule_settings() {
  return load_strict<domain::RuleSettings>(db_, kRuleSettings);
}

Result<void, StoreError> SqliteStore::save_rule_settings(const domain::RuleSettings& settings) {
  return save_state(db_, kRuleSettings, settings);
}

Result<domain::EnforcementState, StoreError> SqliteStore::load_enforcement_state() {
  // A missing row gives a default state, as in load_strict, but text that cannot be read fails the
  // load instead of passing for an empty state.
  auto text = db_.load_state_text(kEnforcementState.read_sql);
  if (!text) return err(std::move(text.error()));
  if (!*text) return domain::EnforcementState{};
  auto stored = StoredEnforcement::read(**text);
  if (!stored) return err(StoreError::encoding(stored.error().text()));
  // Reading the text and building the state are separate steps. The stored form is moved from and
  // must not be used afterwards. The callable puts a block scope through validation and
  // normalisation again, so scopes from the database are not taken as they stand.
  auto state = std::move(*stored).rebuild(
      [](domain::BlockScope scope) { return domain::BlockScope::validate_and_normalize(std::move(scope)); });
  // Reported apart from the encoding error above: here the text was readable, but the state could
  // not be rebuilt from it.
  if (!state) return err(StoreError::invalid_block_scope());
  return std::move(*state);
}

Result<void, StoreError> SqliteStore::save_enforcement_state(const domain::EnforcementState& state) {
  std::string json;
  json.reserve(kJsonBufferCapacity);
  // Converts to the stored form that load_enforcement_state reads back, so a change to that form
  // affects both functions. This step reports no failure of its own; the only error returned comes
  // from the database write.
  StoredEnforcement::from(state).write(json);
  auto r = db_.execute(kEnforcementState.write_sql, json);
  if (!r) return err(std::move(r.error()));
  return {};
}

}  // namespace nolt_store
