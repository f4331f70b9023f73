/*
 * Opens a SQLite database in write-ahead-log mode, gives it its settings, tables and installation
 * identity, and offers the shared row, size and deletion operations. A write passes through the
 * connection's update hook, which marks the row stale in the in-memory caches; operations the hook
 * does not report must empty those caches by hand. Deletion and compaction are paired with log
 * checkpoints, because freed content reaches the log before the file. SQLite errors are turned
 * into StoreError at this layer. Opening runs in a fixed order: settings, version check and
 * schema, then identity.
 */
#include "core/store/store_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "platform/log/log.h"
#include "shared/base/uuid.h"

namespace nolt_store {
namespace {

using nolt_shared::err;
using sqlite::SqliteError;
using sqlite::Statement;

// The size of the file at `path`; 0 when it is missing (or `path` is empty).
std::uint64_t file_size_or_zero(const std::string& path) {
  // The empty path is answered here, without asking the file system.
  if (path.empty()) return 0;
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a missing log file, which is
  // normal, ends as 0. Other failures to read the size end as 0 as well.
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(bytes);
}

// Apart from the WAL mode, which the file remembers, these settings belong to the connection and
// must be set again at each opening. busy_timeout is in milliseconds and bounds how long the
// checkpoints below wait for readers. A negative cache_size counts KiB rather than pages: 8192 KiB
// is the 8 MiB named below.
constexpr std::string_view kConfigureScript =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA foreign_keys=ON;\n"
    "PRAGMA secure_delete=ON;\n"
    "PRAGMA busy_timeout=5000;\n"
    // Without it a log that once grew (a vacuum writes the whole file into
    // it) keeps its size on disk after every later checkpoint.
    "PRAGMA journal_size_limit=4194304;\n"
    // 8 MiB of pages: with the default 2 MiB the indexes a flow's upsert
    // touches in a store at its 50 MB limit are read from the file again
    // and again (about twice the reads a connection).
    "PRAGMA cache_size=-8192;\n";
static_assert(kJournalSizeLimitBytes == 4'194'304, "the configure script spells the journal size limit");

// The whole schema: runs on every opening; IF NOT EXISTS makes it change
// nothing but the schema_version row.
constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "INSERT OR REPLACE INTO schema_metadata(key, value) VALUES ('schema_version', '1');\n"
    "CREATE TABLE IF NOT EXISTS installation_identity (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "installation_uuid TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS network_flows (id TEXT PRIMARY KEY, first_seen_unix_ms INTEGER NOT NULL, "
    "last_seen_unix_ms INTEGER NOT NULL, application_id TEXT, destination_ip TEXT NOT NULL, "
    "destination_port INTEGER NOT NULL, record_json TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_network_flows_last_seen ON network_flows(last_seen_unix_ms DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_network_flows_restore ON network_flows(last_seen_unix_ms DESC, id ASC);\n"
    "CREATE INDEX IF NOT EXISTS idx_network_flows_application ON network_flows(application_id, "
    "last_seen_unix_ms DESC);\n"
    "CREATE TABLE IF NOT EXISTS file_activities (id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL, "
    "process_instance_id TEXT NOT NULL, process_id INTEGER, record_json TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_file_activities_timestamp ON file_activities(timestamp_unix_ms DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_file_activities_restore ON file_activities(timestamp_unix_ms DESC, id ASC);\n"
    "CREATE INDEX IF NOT EXISTS idx_file_activities_process ON file_activities(process_instance_id, "
    "timestamp_unix_ms DESC);\n"
    "CREATE TABLE IF NOT EXISTS file_flow_correlations (flow_id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS security_findings (id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, "
    "severity INTEGER NOT NULL, detected_at_unix_ms INTEGER NOT NULL, application_id TEXT, "
    "record_json TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_security_findings_detected ON security_findings(detected_at_unix_ms DESC);\n"
    "CREATE TABLE IF NOT EXISTS host_state (id INTEGER PRIMARY KEY CHECK (id = 1), record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS rule_settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS enforcement_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_metadata (id INTEGER PRIMARY KEY CHECK (id = 1), record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_pending (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_audits (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_assessments (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_candidates (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS ai_profiles (id TEXT PRIMARY KEY NOT NULL, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS trust_state (id INTEGER PRIMARY KEY CHECK (id = 1), record_json TEXT NOT NULL);\n";

// Settings and identity are left out on purpose of this list: schema_metadata,
// installation_identity, rule_settings, enforcement_state, trust_state and ai_metadata keep their
// rows. A new table of observations has to be added here, or its rows survive a clear.
constexpr std::string_view kClearStatements[] = {
    "DELETE FROM network_flows",   "DELETE FROM security_findings",
    "DELETE FROM file_activities", "DELETE FROM file_flow_correlations",
    "DELETE FROM host_state",      "DELETE FROM ai_pending",
    "DELETE FROM ai_audits",       "DELETE FROM ai_assessments",
    "DELETE FROM ai_candidates",   "DELETE FROM ai_profiles",
};

// Order matters: delete_by_ids counts the rows changed by the first statement alone, so the
// record's own table comes first. The schema declares no foreign keys, so a flow's correlation
// goes only because the second statement deletes it.
constexpr std::string_view kDeleteFlowStatements[] = {
    "DELETE FROM network_flows WHERE id = ?1",
    "DELETE FROM file_flow_correlations WHERE flow_id = ?1",
};
// Correlations are keyed by flow, so deleting a file activity leaves them alone.
constexpr std::string_view kDeleteFileActivityStatements[] = {
    "DELETE FROM file_activities WHERE id = ?1",
};

// Readers of column 0 for query_one and query_row; each passes on the column's own Result, so a
// value that cannot be read comes back as an error.
auto read_int64 = [](Statement& s) { return s.column_int64(0); };
auto read_bool = [](Statement& s) { return s.column_bool(0); };
auto read_string = [](Statement& s) { return s.column_string(0); };

// Returns a query's one value, or the StoreError of its failure.
template <typename F>
auto query_one(sqlite::Connection& connection, std::string_view sql, F read)
    -> Result<typename std::invoke_result_t<F, Statement&>::value_type, StoreError> {
  auto value = connection.query_row(sql, read);
  if (!value) return err(StoreError::sqlite(value.error()));
  return std::move(*value);
}

// Turns SQLite's signed counts into unsigned ones without wrapping: -1 and 0 give 0, 7 gives 7.
std::uint64_t non_negative(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// SQLite calls this in the middle of a running statement, where the connection must not be used,
// so it merely notes the rowid; refresh_keyed_rows reads the row later. Inserts, updates and
// deletes are treated alike, since each makes the cached copy stale.
void StoreDatabase::forget_written_row(void* watch, int /*operation*/, const char* database, const char* table,
                                       long long rowid) {
  // The hook also fires for temporary tables and attached databases, whose rowids have nothing to
  // do with the rows cached from the main one.
  if (std::string_view(database) != "main") return;
  auto& rows_watched = *static_cast<RowWatch*>(watch);
  // A table that nobody has read through a cache has no entry, so its writes cost no more than
  // this search.
  for (auto& [name, rows] : rows_watched.tables) {
    if (name == table) rows->forget(rowid);
  }
  for (auto& [name, rows] : rows_watched.keyed) {
    if (name == table) rows->forget(rowid);
  }
}

// The hooks are in place before the opening sequence writes its first row. They hold the address
// of the RowWatch, not of this object, which may still be moved.
StoreDatabase::StoreDatabase(sqlite::Connection connection)
    : watch_(std::make_unique<RowWatch>()), connection_(std::move(connection)) {
  // The header declares the hook with long long; SQLite's callback type uses sqlite3_int64. The
  // two must be one type for the function pointer to fit.
  static_assert(std::is_same_v<sqlite3_int64, long long>);
  // A connection has one update hook and one rollback hook. Code that gets the connection through
  // connection() and installs its own replaces these, and the caches would go on serving old rows.
  sqlite3_update_hook(connection_.handle(), &StoreDatabase::forget_written_row, watch_.get());
  sqlite3_rollback_hook(connection_.handle(), &StoreDatabase::forget_rolled_back, watch_.get());
}

// For changes the update hook does not report: VACUUM and the emptying of whole tables.
void StoreDatabase::RowWatch::forget_all() {
  for (auto& [name, rows] : tables) rows->forget_all();
  for (auto& [name, rows] : keyed) rows->forget_all();
}

// Every walk over a table shares one key map, created at first use. The reference stays good when
// the vector grows, because the KeyedRows itself sits on the heap.
KeyedRows& StoreDatabase::keyed_rows(std::string_view table) {
  for (auto& [name, rows] : watch_->keyed) {
    if (name == table) return *rows;
  }
  return *watch_->keyed.emplace_back(std::string(table), std::make_unique<KeyedRows>()).second;
}

// Two ways to catch up: a first or invalidated map is filled from the whole table, otherwise just
// the rowids the hook noted since the last call are looked up. Must run before a walk uses the
// map, as each_cached_row_by_key does.
Result<void, StoreError> StoreDatabase::refresh_keyed_rows(KeyedRows& rows, const KeyedTable& table) {
  if (rows.whole_read_due()) {
    rows.start_whole_read();
    auto stmt = connection_.prepare_cached(table.keys_sql);
    if (!stmt) return err(StoreError::sqlite(stmt.error()));
    Statement& keys = **stmt;
    // The loop sits in a lambda so that each of its exits passes the reset below. The statement is
    // cached: left in mid-read it would keep its snapshot open and hold up checkpoints.
    auto read = [&]() -> Result<void, StoreError> {
      if (auto b = keys.bind_all(); !b) return err(StoreError::sqlite(b.error()));
      while (true) {
        auto row = keys.step();
        if (!row) return err(StoreError::sqlite(row.error()));
        if (!*row) return {};
        auto key = keys.column_text(0);
        if (!key) continue;  // no walk's key is anything but text
        auto rowid = keys.column_int64(1);
        if (!rowid) return err(StoreError::sqlite(rowid.error()));
        rows.add(*key, *rowid);
      }
    }();
    keys.reset();
    if (!read) return read;
    // Reached only after the last row came; a read that failed halfway is never marked as ended.
    rows.end_whole_read();
    return {};
  }
  // With nothing written since the last call, the map is current and no SQL runs.
  const std::vector<std::int64_t> written = rows.take_written();
  if (written.empty()) return {};
  // The rows taken are no longer named anywhere: a failure leaves a whole read due.
  const auto failed = [&](const SqliteError& error) -> Result<void, StoreError> {
    rows.forget_all();
    return err(StoreError::sqlite(error));
  };
  auto stmt = connection_.prepare_cached(table.key_sql);
  if (!stmt) return failed(stmt.error());
  Statement& key_of = **stmt;
  for (const std::int64_t rowid : written) {
    if (auto b = key_of.bind_all(rowid); !b) return failed(b.error());
    auto row = key_of.step();
    // No row means the noted write was a deletion, or was followed by one; the key is then not
    // added again. The key is a view into the statement's row, so it has to be added before the
    // reset.
    if (row && *row) {
      if (auto key = key_of.column_text(0)) rows.add(*key, rowid);
    }
    // Reset comes before the error check, so that the cached statement is released on the failing
    // path too.
    key_of.reset();
    if (!row) return failed(row.error());
  }
  return {};
}

// Decoded records need no such emptying: each_cached_key keeps them only in autocommit mode.
// refresh_keyed_rows makes no such distinction and may have taken in keys inside the transaction
// now undone.
void StoreDatabase::forget_rolled_back(void* watch) {
  // What a rolled-back statement wrote is back as it was, and the hook has
  // only been told of the writes.
  for (auto& [name, rows] : static_cast<RowWatch*>(watch)->keyed) rows->forget_all();
}

// Copies the text out because the column's view dies with the reset. The caller passes the same
// string for row after row, so its buffer is reused; when the result is false or an error, it
// still holds the previous text.
Result<bool, StoreError> StoreDatabase::record_text(Statement& stmt, std::int64_t rowid, std::string& text) {
  if (auto b = stmt.bind_all(rowid); !b) return err(StoreError::sqlite(b.error()));
  auto found = [&]() -> Result<bool, StoreError> {
    auto row = stmt.step();
    if (!row) return err(StoreError::sqlite(row.error()));
    // The row went away after its key was read; each_cached_key passes over it without counting it
    // as unreadable.
    if (!*row) return false;
    auto read = stmt.column_text(0);
    if (!read) return err(StoreError::sqlite(read.error()));
    text.assign(*read);
    return true;
  }();
  stmt.reset();
  return found;
}

Result<StoreDatabase, StoreError> StoreDatabase::open(std::string_view path) {
  auto connection = sqlite::Connection::open(path);
  if (!connection) return err(StoreError::sqlite(connection.error()));
  // From here on the object owns the connection, so each early return below closes it.
  StoreDatabase db(std::move(*connection));
  // The order is needed: the journal mode cannot be changed inside a transaction and should hold
  // before the first write, and the identity step reads and writes schema_metadata, which migrate
  // creates.
  if (auto r = db.configure(); !r) return err(std::move(r.error()));
  if (auto r = db.migrate(); !r) return err(std::move(r.error()));
  if (auto r = db.initialize_installation_id(); !r) return err(std::move(r.error()));
  return db;
}

Result<void, StoreError> StoreDatabase::configure() {
  if (auto r = connection_.execute_script(kConfigureScript); !r) return err(StoreError::sqlite(r.error()));
  return {};
}

// Despite its name it converts nothing: it accepts an empty database or one of the current
// version, and creates whatever tables and indexes are absent.
Result<void, StoreError> StoreDatabase::migrate() {
  auto exists =
      query_one(connection_, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_metadata')",
                read_bool);
  if (!exists) return err(std::move(exists.error()));
  // A new file has no schema_metadata, and selecting from a missing table would be an SQL error
  // rather than an empty result, hence the look into sqlite_master first.
  if (*exists) {
    auto version = connection_.query_row("SELECT value FROM schema_metadata WHERE key='schema_version'", read_string);
    // A metadata table without a version row is accepted; the schema script then writes the row.
    if (!version && !version.error().is_no_row()) return err(StoreError::sqlite(version.error()));
    // Must come before the schema script, which overwrites the version. A store that says "2" is
    // refused with its text in the error; run the other way round, it would be stamped "1".
    if (version && *version != kSchemaVersion) return err(StoreError::unsupported_version(*version));
  }
  if (auto r = connection_.execute_script(kSchemaScript); !r) return err(StoreError::sqlite(r.error()));
  return {};
}

// Creates the installation's UUID once. The marker in schema_metadata records that this has
// happened, apart from the row itself, so a lost row can be told from a new store.
Result<void, StoreError> StoreDatabase::initialize_installation_id() {
  return in_transaction(
      [&]() -> Result<void, StoreError> {
        auto initialized = query_one(
            connection_, "SELECT EXISTS(SELECT 1 FROM schema_metadata WHERE key='installation_identity_initialized')",
            read_bool);
        if (!initialized) return err(std::move(initialized.error()));
        // With the marker set nothing is created, even if the identity row is gone:
        // installation_id() then reports an error instead of the installation quietly getting a
        // new identity.
        if (*initialized) return {};
        auto uuid = nolt_shared::Uuid::new_v4();
        if (!uuid) {
          // The failure is not SQLite's; it travels as a SqliteError with code 0 and its own
          // message.
          return err(
              StoreError::sqlite(SqliteError{SqliteError::Kind::kSqlite, 0, "entropy source failed: " + uuid.error()}));
        }
        const std::string text = uuid->to_string();
        // A row that exists without its marker keeps its UUID: the insert does nothing and the
        // marker is added to it.
        auto inserted = execute(
            "INSERT INTO installation_identity(id,installation_uuid) VALUES(1,?1) ON CONFLICT(id) DO NOTHING", text);
        if (!inserted) return err(std::move(inserted.error()));
        // Written in the same transaction as the row, so the marker cannot be stored without it.
        auto marked = execute("INSERT INTO schema_metadata(key,value) VALUES('installation_identity_initialized','1')");
        if (!marked) return err(std::move(marked.error()));
        return {};
      },
      sqlite::Transaction::Mode::kImmediate);
}

// Trusts neither part alone: a missing or odd marker, a missing row and a malformed text all give
// the same identity error, while a failing query stays an SQLite error.
Result<std::string, StoreError> StoreDatabase::installation_id() {
  auto marker = connection_.query_row("SELECT value FROM schema_metadata WHERE key='installation_identity_initialized'",
                                      read_string);
  if (!marker) {
    if (marker.error().is_no_row()) return err(StoreError::installation_identity());
    return err(StoreError::sqlite(marker.error()));
  }
  if (*marker != "1") return err(StoreError::installation_identity());
  auto stored = connection_.query_row("SELECT installation_uuid FROM installation_identity WHERE id=1", read_string);
  if (!stored) {
    if (stored.error().is_no_row()) return err(StoreError::installation_identity());
    return err(StoreError::sqlite(stored.error()));
  }
  auto uuid = nolt_shared::Uuid::parse(*stored);
  // Printing the parsed UUID and comparing it with the stored text rejects spellings that parse
  // but are not the canonical one, so callers can compare identities as plain strings.
  if (!uuid || uuid->version() != 4 || !uuid->is_rfc4122_variant() || uuid->to_string() != *stored) {
    return err(StoreError::installation_identity());
  }
  return std::move(*stored);
}

// Free pages are subtracted, so the figure falls as soon as rows are deleted, though the file
// keeps its size until a compaction. usage() and disk_size() do not subtract them.
Result<std::uint64_t, StoreError> StoreDatabase::used_bytes() {
  // One statement kept prepared: the tick measures it while the files may
  // press for a pass, and the plain PRAGMA page_count and page_size
  // statements are prepared again at every run.
  auto stmt = connection_.prepare_cached(
      "SELECT page_count, freelist_count, page_size FROM pragma_page_count(), pragma_freelist_count(), "
      "pragma_page_size()");
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  Statement& s = **stmt;
  std::int64_t values[3] = {};
  auto read = [&]() -> Result<void, SqliteError> {
    if (auto b = s.bind_all(); !b) return err(std::move(b.error()));
    auto row = s.step();
    if (!row) return err(std::move(row.error()));
    if (!*row) return err(SqliteError{SqliteError::Kind::kNoRow, 0, "a page count returned no row"});
    for (int i = 0; i < 3; ++i) {
      auto value = s.column_int64(i);
      if (!value) return err(std::move(value.error()));
      values[i] = *value;
    }
    return {};
  }();
  // Releases the cached statement, and with it the read snapshot, before the outcome is looked at.
  s.reset();
  if (!read) return err(StoreError::sqlite(read.error()));
  using nolt_shared::saturating_mul;
  using nolt_shared::saturating_sub;
  // For 1000 pages of 4096 bytes with 200 of them free: (1000 - 200) × 4096 = 3,276,800. The free
  // count comes off before the multiplication, and overflow stops at the limit instead of
  // wrapping.
  const std::int64_t bytes = saturating_mul(saturating_sub(values[0], values[1]), values[2]);
  return bytes < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(bytes);
}

// Each figure comes from its own statement, so a write by another connection in between can show
// in some of them and not in others.
Result<StoreUsage, StoreError> StoreDatabase::usage() {
  StoreUsage usage;
  auto pages = query_one(connection_, "PRAGMA page_count", read_int64);
  if (!pages) return err(std::move(pages.error()));
  auto page_size = query_one(connection_, "PRAGMA page_size", read_int64);
  if (!page_size) return err(std::move(page_size.error()));
  // MIN over an empty table still gives one row, holding NULL. The optional reader turns that into
  // nullopt, where read_int64 is not meant for it.
  auto oldest = query_one(connection_, "SELECT MIN(last_seen_unix_ms) FROM network_flows",
                          [](Statement& s) { return s.column_optional_int64(0); });
  if (!oldest) return err(std::move(oldest.error()));
  usage.oldest_flow_unix_ms = *oldest;
  const std::int64_t bytes = nolt_shared::saturating_mul(*pages, *page_size);
  usage.database_bytes = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
  // Pairs each table with the field its count goes to; the pointers lead into the local `usage`,
  // filled by the loop below.
  const std::pair<std::string_view, std::uint64_t*> counts[] = {
      {"network_flows", &usage.flow_count},
      {"file_activities", &usage.file_activity_count},
      {"security_findings", &usage.finding_count},
  };
  for (const auto& [table, out] : counts) {
    auto n = count_rows(table);
    if (!n) return err(std::move(n.error()));
    *out = *n;
  }
  return usage;
}

// Must be called outside a transaction, since VACUUM refuses to run in one.
Result<void, StoreError> StoreDatabase::compact() {
  // VACUUM writes the compacted copy into the log while the file keeps its
  // size: an empty log to start from keeps the peak at file plus copy.
  if (auto r = checkpoint_step("before compaction"); !r) return r;
  // VACUUM may give rows other rowids, and tells no hook.
  watch_->forget_all();
  if (auto r = connection_.execute_script("VACUUM;"); !r) return err(StoreError::sqlite(r.error()));
  // The compacted copy is still in the log at this point; the file shrinks when this checkpoint
  // brings it over. With a reader in the way the call succeeds all the same, and the space comes
  // back at a later checkpoint.
  return checkpoint_step("after compaction");
}

// Keeps two outcomes apart: a checkpoint statement that fails is an error for the caller, one held
// up by a reader is logged and counts as success. `when` only completes the log message.
Result<void, StoreError> StoreDatabase::checkpoint_step(std::string_view when) {
  auto truncated = truncate_log();
  if (!truncated) return err(std::move(truncated.error()));
  if (!*truncated) {
    nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Store",
                       "WAL checkpoint " + std::string(when) + " could not truncate the log: the database is busy");
  }
  return {};
}

Result<bool, StoreError> StoreDatabase::truncate_log() {
  // A truncating checkpoint waits (within the busy time-out) for readers of
  // older snapshots instead of stopping at them as the automatic passive ones
  // do, so readers that keep overlapping cannot keep the log growing.
  auto busy = query_one(connection_, "PRAGMA wal_checkpoint(TRUNCATE);", read_int64);
  if (!busy) return err(std::move(busy.error()));
  // Column 0 of the checkpoint's row is the busy flag. It is the one sign of a reader in the way,
  // as the statement itself succeeds.
  return *busy == 0;
}

std::string StoreDatabase::log_path() const {
  const char* name = sqlite3_db_filename(connection_.handle(), "main");
  // SQLite gives no name, or an empty one, for in-memory and temporary databases. Otherwise the
  // name is copied, as its memory belongs to the connection.
  if (name == nullptr || *name == '\0') return {};
  return std::string(name) + "-wal";
}

Result<DiskSize, StoreError> StoreDatabase::disk_size() {
  const std::string log = log_path();
  if (log.empty()) {
    // A temporary or in-memory database has no file: its pages are its size.
    auto usage = this->usage();
    if (!usage) return err(std::move(usage.error()));
    return DiskSize{usage->database_bytes, 0};
  }
  // log_path() appended the suffix to the database's own name, so cutting it off gives that name
  // back: "a.sqlite3-wal" becomes "a.sqlite3".
  const std::string database = log.substr(0, log.size() - std::string_view("-wal").size());
  return DiskSize{file_size_or_zero(database), file_size_or_zero(log)};
}

Result<void, StoreError> StoreDatabase::clear(const std::optional<std::string>& ai_metadata_json) {
  auto cleared = in_transaction([&]() -> Result<void, StoreError> {
    for (std::string_view sql : kClearStatements) {
      if (auto r = execute(sql); !r) return err(std::move(r.error()));
    }
    // Without a new text the old metadata row stays, as no clear statement touches that table.
    if (ai_metadata_json) {
      auto r = execute("INSERT OR REPLACE INTO ai_metadata(id, record_json) VALUES (1, ?1)", *ai_metadata_json);
      if (!r) return err(std::move(r.error()));
    }
    return {};
  });
  // A clear that failed was rolled back and its rows are still stored, so the decoded records may
  // stay cached.
  if (!cleared) return cleared;
  // Emptying a whole table tells the update hook nothing.
  watch_->forget_all();
  // The deletions are committed: the clear has happened whatever the
  // checkpoint does, so its failure must not be reported as a failed clear.
  // A checkpoint that meets a reader is no error to SQLite: it answers with
  // busy = 1 in its row and leaves the deleted content in the log.
  auto busy = connection_.query_row("PRAGMA wal_checkpoint(TRUNCATE);", read_int64);
  if (!busy) {
    nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Store",
                       "WAL checkpoint after clear failed: " + busy.error().message());
  } else if (*busy != 0) {
    nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Store",
                       "WAL checkpoint after clear could not truncate the log: the database is busy");
  }
  return {};
}

// Ids without a row and repeated ids are harmless: their statements change nothing and add nothing
// to the count. Needs to be called outside a transaction, because it begins its own and
// checkpoints between them.
Result<std::uint64_t, StoreError> StoreDatabase::delete_by_ids(std::span<const std::string> ids,
                                                               std::span<const std::string_view> statements) {
  // An empty list returns before the settings are touched and runs no checkpoint.
  if (ids.empty()) return std::uint64_t{0};
  std::vector<Statement> prepared;
  // Prepared once and executed for every id of every chunk, in the order of `statements`.
  for (std::string_view sql : statements) {
    auto stmt = connection_.prepare(sql);
    if (!stmt) return err(StoreError::sqlite(stmt.error()));
    prepared.push_back(std::move(*stmt));
  }
  auto page_size = query_one(connection_, "PRAGMA page_size", read_int64);
  if (!page_size) return err(std::move(page_size.error()));
  auto autocheckpoint = query_one(connection_, "PRAGMA wal_autocheckpoint", read_int64);
  if (!autocheckpoint) return err(std::move(autocheckpoint.error()));
  // Each chunk's pages reach the file through the one checkpoint after it:
  // a chunk writes about as many pages as the automatic checkpoint waits
  // for, so its commit would copy and sync them first and the checkpoint
  // after it sync again.
  sqlite3* handle = connection_.handle();
  sqlite3_wal_autocheckpoint(handle, 0);
  // Puts the previous setting back on every way out, including the error returns in the loop;
  // otherwise the connection's log would go on growing after a failed deletion. The clamp fits the
  // 64-bit value into SQLite's int, and 0 keeps a disabled checkpoint disabled.
  struct RestoreAutocheckpoint {
    sqlite3* handle;
    int pages;
    ~RestoreAutocheckpoint() { sqlite3_wal_autocheckpoint(handle, pages); }
  } restore{handle, static_cast<int>(std::clamp<std::int64_t>(*autocheckpoint, 0, std::numeric_limits<int>::max()))};

  // Secure deletion overwrites every freed page through the log: in chunks,
  // each committed and checkpointed away, the log stays small however much
  // goes. The chunks are as large as the log's budget allows: the index pages
  // that rows share are written once per chunk, so chunks of a fixed small
  // count rewrote most of them many times over, each time synced by its own
  // checkpoint. A row goes in the same transaction as everything that
  // belongs to it. Between chunks the log is restarted, not truncated: the
  // next chunk writes over its blocks instead of having the file system
  // allocate them again; the last chunk's checkpoint truncates it.
  const auto frame_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 0)) + kWalFrameHeaderBytes;
  // What a busy checkpoint left in the log, to be subtracted from the next count of frames.
  std::int64_t frames_left = 0;
  std::uint64_t deleted = 0;
  // Nothing has been measured yet, so the first chunk takes the smallest size.
  std::size_t rows = kDeleteChunkRows;
  for (std::size_t start = 0; start < ids.size();) {
    const auto chunk = ids.subspan(start, std::min(rows, ids.size() - start));
    auto removed = in_transaction([&]() -> Result<std::uint64_t, StoreError> {
      std::uint64_t n = 0;
      for (const std::string& id : chunk) {
        for (std::size_t i = 0; i < prepared.size(); ++i) {
          auto changed = prepared[i].execute(id);
          if (!changed) return err(StoreError::sqlite(changed.error()));
          // Counts only the record's own table: a flow deleted with its correlation adds 1, not 2.
          if (i == 0) n = nolt_shared::saturating_add(n, non_negative(*changed));
        }
      }
      return n;
    });
    if (!removed) return removed;
    deleted = nolt_shared::saturating_add(deleted, *removed);
    start += chunk.size();
    // The last chunk needs no restart, as the truncating checkpoint after the loop deals with its
    // frames.
    if (start == ids.size()) break;
    auto restarted = restart_log();
    if (!restarted) return err(std::move(restarted.error()));
    if (restarted->busy) {
      nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Store",
                         "WAL checkpoint after deletion could not restart the log: the database is busy");
    }
    // The frames the chunk wrote: the log holds them after what a busy
    // checkpoint left there.
    if (restarted->log_frames > frames_left) {
      // Greater than zero, since the condition above demands at least one new frame and a frame
      // has at least its header; the division below relies on it. A log count of -1 never gets
      // here, and the chunk size then stays as it is.
      const auto written = static_cast<std::uint64_t>(restarted->log_frames - frames_left) * frame_bytes;
      // Scales the chunk just done to the budget. If 128 rows wrote 500 frames of 4096 + 24 bytes,
      // that is 2,060,000 bytes, and 128 × 4,194,304 / 2,060,000 gives 260 rows next. Rows that
      // write more than the budget still go 128 at a time.
      rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(chunk.size() * kDeleteLogBudgetBytes / written,
                                                                kDeleteChunkRows, kMaxDeleteChunkRows));
    }
    // After a busy checkpoint the next chunk is appended to the old frames: with 700 left and 1100
    // reported next time, that chunk wrote 400. After a completed one the count starts again from
    // 0.
    frames_left = restarted->busy ? std::max<std::int64_t>(restarted->log_frames, 0) : 0;
  }
  if (auto r = checkpoint_step("after deletion"); !r) return err(std::move(r.error()));
  return deleted;
}

// Steps the statement by hand because two columns of its one row are needed: the busy flag and the
// number of frames in the log. A reader in the way is reported in the result and not as an error,
// so the caller can go on deleting.
Result<StoreDatabase::LogRestart, StoreError> StoreDatabase::restart_log() {
  auto stmt = connection_.prepare("PRAGMA wal_checkpoint(RESTART);");
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return err(StoreError::sqlite(row.error()));
  if (!*row) return err(StoreError::sqlite(SqliteError{SqliteError::Kind::kNoRow, 0, "a checkpoint returned no row"}));
  auto busy = stmt->column_int64(0);
  if (!busy) return err(StoreError::sqlite(busy.error()));
  auto frames = stmt->column_int64(1);
  if (!frames) return err(StoreError::sqlite(frames.error()));
  return LogRestart{*busy != 0, *frames};
}

Result<std::uint64_t, StoreError> StoreDatabase::delete_flows(std::span<const std::string> ids) {
  return delete_by_ids(ids, kDeleteFlowStatements);
}

Result<std::uint64_t, StoreError> StoreDatabase::delete_file_activities(std::span<const std::string> ids) {
  return delete_by_ids(ids, kDeleteFileActivityStatements);
}

// The comparison is strict: with a cutoff of 1000 a row at 999 goes and one at 1000 stays. Unlike
// delete_by_ids it works in a single transaction and runs no checkpoint of its own.
Result<void, StoreError> StoreDatabase::prune_before(std::int64_t cutoff) {
  return in_transaction([&]() -> Result<void, StoreError> {
    constexpr std::string_view kByTime[] = {
        "DELETE FROM network_flows WHERE last_seen_unix_ms < ?1",
        "DELETE FROM security_findings WHERE detected_at_unix_ms < ?1",
        "DELETE FROM file_activities WHERE timestamp_unix_ms < ?1",
    };
    for (std::string_view sql : kByTime) {
      if (auto r = execute(sql, cutoff); !r) return err(std::move(r.error()));
    }
    // Has to follow the deletion of flows above, since it finds orphans by what is left in
    // network_flows.
    auto r = execute("DELETE FROM file_flow_correlations WHERE flow_id NOT IN (SELECT id FROM network_flows)");
    if (!r) return err(std::move(r.error()));
    return {};
  });
}

// Oldest first; the id breaks ties, so flows of the same millisecond come in the same order at
// every call.
Result<std::vector<RecordAge>, StoreError> StoreDatabase::flow_ages() {
  return load_ages("SELECT last_seen_unix_ms, id FROM network_flows ORDER BY last_seen_unix_ms, id");
}

Result<std::vector<RecordAge>, StoreError> StoreDatabase::file_activity_ages() {
  return load_ages("SELECT timestamp_unix_ms, id FROM file_activities ORDER BY timestamp_unix_ms, id");
}

// A table name cannot be bound as a parameter, so it becomes part of the SQL text.
Result<std::uint64_t, StoreError> StoreDatabase::count_rows(std::string_view table) {
  // `table` is always one of the schema's own names, never outside input.
  auto n = query_one(connection_, "SELECT COUNT(*) FROM " + std::string(table), read_int64);
  if (!n) return err(std::move(n.error()));
  return non_negative(*n);
}

// One unreadable row fails the whole list and nothing partial is returned, whereas decode_rows
// skips the records it cannot read.
Result<std::vector<RecordAge>, StoreError> StoreDatabase::load_ages(std::string_view sql) {
  auto stmt = connection_.prepare(sql);
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  if (auto b = stmt->bind_all(); !b) return err(StoreError::sqlite(b.error()));
  std::vector<RecordAge> ages;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(StoreError::sqlite(row.error()));
    if (!*row) return ages;
    auto time = stmt->column_int64(0);
    if (!time) return err(StoreError::sqlite(time.error()));
    auto id = stmt->column_string(1);
    if (!id) return err(StoreError::sqlite(id.error()));
    ages.push_back(RecordAge{*time, std::move(*id)});
  }
}

// The caller has bound the parameters already and keeps the statement: it is not reset here, which
// matters if a cached one is passed in.
Result<std::vector<std::string>, StoreError> StoreDatabase::collect_text_rows(Statement& stmt) {
  std::vector<std::string> texts;
  while (true) {
    auto row = stmt.step();
    if (!row) return err(StoreError::sqlite(row.error()));
    if (!*row) return texts;
    auto text = stmt.column_string(0);
    if (!text) return err(StoreError::sqlite(text.error()));
    texts.push_back(std::move(*text));
  }
}

Result<std::optional<std::string>, StoreError> StoreDatabase::load_state_text(std::string_view sql) {
  auto text = connection_.query_row(sql, read_string);
  if (!text) {
    // An empty state table is a normal answer, told apart from a query that failed.
    if (text.error().is_no_row()) return std::optional<std::string>();
    return err(StoreError::sqlite(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// Loads the whole table into memory. differential_save takes each key it saves out of the map, so
// what remains at the end are the rows to delete.
Result<KeyMap, StoreError> StoreDatabase::load_key_map(std::string_view table, std::string_view key_column,
                                                       bool with_rowid) {
  std::string sql = "SELECT " + std::string(key_column) + ", record_json";
  // The rowid goes last, so the key and the JSON stay columns 0 and 1 either way; without it
  // StoredRow's rowid is 0 and means nothing.
  if (with_rowid) sql += ", rowid";
  sql += " FROM " + std::string(table);
  auto stmt = connection_.prepare(sql);
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  if (auto b = stmt->bind_all(); !b) return err(StoreError::sqlite(b.error()));
  KeyMap map;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(StoreError::sqlite(row.error()));
    if (!*row) return map;
    auto key = stmt->column_string(0);
    if (!key) return err(StoreError::sqlite(key.error()));
    auto json = stmt->column_string(1);
    if (!json) return err(StoreError::sqlite(json.error()));
    StoredRow stored{std::move(*json), 0};
    if (with_rowid) {
      auto rowid = stmt->column_int64(2);
      if (!rowid) return err(StoreError::sqlite(rowid.error()));
      stored.rowid = *rowid;
    }
    map.insert_or_assign(std::move(*key), std::move(stored));
  }
}

// Begins no transaction itself; differential_save calls it inside its own, so the writes and these
// deletions take effect together or not at all.
Result<void, StoreError> StoreDatabase::delete_stale_rows(std::string_view table, std::string_view key_column,
                                                          const KeyMap& stale) {
  if (stale.empty()) return {};
  auto stmt = connection_.prepare("DELETE FROM " + std::string(table) + " WHERE " + std::string(key_column) + " = ?1");
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  for (const auto& entry : stale) {
    if (auto r = stmt->execute(entry.first); !r) return err(StoreError::sqlite(r.error()));
  }
  return {};
}

}  // namespace nolt_store
