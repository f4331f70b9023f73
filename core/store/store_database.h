#pragma once

// The record-agnostic half of the core's store: the one connection to
// "nolt-core.sqlite3", its settings, schema and version check, the
// installation identity, the write-transaction discipline, size queries,
// compaction, clear, and the row operations shared by every table (text
// pages, skip-and-count decoding, key maps, differential saves). SqliteStore
// puts the domain records on top. Not thread-safe: the core calls it from the
// one thread that holds the core handle.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/row_cache.h"
#include "core/store/sqlite.h"
#include "core/store/store_error.h"
#include "shared/base/result.h"
#include "shared/base/saturating.h"

namespace nolt_store {

using nolt_shared::Result;

// The value of `usage`.
struct StoreUsage {
  std::optional<std::int64_t> oldest_flow_unix_ms;
  std::uint64_t database_bytes = 0;
  std::uint64_t flow_count = 0;
  std::uint64_t file_activity_count = 0;
  std::uint64_t finding_count = 0;
  friend bool operator==(const StoreUsage&, const StoreUsage&) = default;
};

// The store's files as the file system counts them: what a user sees on disk.
struct DiskSize {
  std::uint64_t database_file = 0;
  std::uint64_t log_file = 0;  // the write-ahead log
  std::uint64_t total() const { return nolt_shared::saturating_add(database_file, log_file); }
  friend bool operator==(const DiskSize&, const DiskSize&) = default;
};

// One (time, id text) pair of an age list.
struct RecordAge {
  std::int64_t unix_ms = 0;
  std::string id;
  friend bool operator==(const RecordAge&, const RecordAge&) = default;
};

// The stored text of one row of a differential save, by key.
struct StoredRow {
  std::string json;
  std::int64_t rowid = 0;  // read only where the table keeps its rows' order
};
using KeyMap = std::unordered_map<std::string, StoredRow>;

// The key and JSON text of one record about to be saved.
struct EncodedRow {
  std::string key;
  std::string json;
};

// The table of a differential save.
struct DifferentialTable {
  std::string_view table;
  std::string_view key_column;
  std::string_view write_sql;  // INSERT OR REPLACE of every column
};

// Orders nothing: a differential save that keeps no order among its rows.
struct NoRowOrder {};

// The group key type an order callable returns.
template <typename Order>
struct RowOrderGroup {
  using type = std::decay_t<std::invoke_result_t<Order, std::size_t>>;
};
template <>
struct RowOrderGroup<NoRowOrder> {
  using type = int;
};

// The connection's schema version; any other stored text stops the opening.
inline constexpr std::string_view kSchemaVersion = "1";
// What a checkpoint leaves of the write-ahead log on disk at most.
inline constexpr std::uint64_t kJournalSizeLimitBytes = 4 * 1024 * 1024;
// Rows deleted per transaction: the first chunk's count, and the fewest
// and most a chunk sized by what the previous one wrote into the log.
inline constexpr std::size_t kDeleteChunkRows = 128;
inline constexpr std::size_t kMaxDeleteChunkRows = 8192;
// What one chunk of secure deletion may write into the log: what a
// checkpoint may leave of it on disk anyway.
inline constexpr std::uint64_t kDeleteLogBudgetBytes = kJournalSizeLimitBytes;
// What each page written into the log takes beside the page itself.
inline constexpr std::uint64_t kWalFrameHeaderBytes = 24;
// Initial capacity of a record's JSON buffer.
inline constexpr std::size_t kJsonBufferCapacity = 128;

class StoreDatabase {
 public:
  // Opens (creating when missing) the database at `path` and runs configure,
  // migrate and initialize_installation_id in this order. The first failure
  // closes the connection and is returned.
  static Result<StoreDatabase, StoreError> open(std::string_view path);

  StoreDatabase(StoreDatabase&&) noexcept = default;
  StoreDatabase& operator=(StoreDatabase&&) noexcept = default;

  // The opening sequence, public so that tests can replay a step.
  Result<void, StoreError> configure();
  Result<void, StoreError> migrate();
  Result<void, StoreError> initialize_installation_id();

  // Returns the stored installation UUID text, or kInstallationIdentity when
  // the marker or the row is missing or the text is not a canonical v4 UUID.
  Result<std::string, StoreError> installation_id();

  // Returns (page count − free pages) × page size, saturating, never negative.
  Result<std::uint64_t, StoreError> used_bytes();
  Result<StoreUsage, StoreError> usage();
  // A truncating WAL checkpoint, VACUUM, then another; a checkpoint kept
  // from truncating by a reader is logged, not failed.
  Result<void, StoreError> compact();
  // Runs a truncating WAL checkpoint; returns false when a reader kept it
  // from completing (the log then stays as it is).
  Result<bool, StoreError> truncate_log();
  // Returns the sizes of the database file and of its write-ahead log.
  Result<DiskSize, StoreError> disk_size();
  // The write-ahead log's path; empty for a database without a file.
  std::string log_path() const;

  // Empties the observation, finding, host-state and AI row tables in one
  // transaction, writing `ai_metadata_json` (when given) as the one AI
  // metadata row; then truncates the WAL. The checkpoint is best effort: once
  // the deletions are committed the clear is done, and a failing checkpoint
  // is only logged.
  Result<void, StoreError> clear(const std::optional<std::string>& ai_metadata_json);

  // Deletes flows (each with its correlations) or file activities by id in
  // transactions, each followed by a truncating checkpoint and sized so that
  // it writes about kDeleteLogBudgetBytes into the log; returns the number of flow or file-activity rows deleted. A
  // failure leaves the chunks before it deleted.
  Result<std::uint64_t, StoreError> delete_flows(std::span<const std::string> ids);
  Result<std::uint64_t, StoreError> delete_file_activities(std::span<const std::string> ids);
  // Deletes flows, findings and file activities before `cutoff` and every
  // correlation whose flow is gone, in one transaction.
  Result<void, StoreError> prune_before(std::int64_t cutoff);

  Result<std::vector<RecordAge>, StoreError> flow_ages();
  Result<std::vector<RecordAge>, StoreError> file_activity_ages();

  // Runs "SELECT COUNT(*) FROM " + table; a value below 1 gives 0.
  Result<std::uint64_t, StoreError> count_rows(std::string_view table);
  // Runs a query of (time, id text) rows and returns them in row order.
  Result<std::vector<RecordAge>, StoreError> load_ages(std::string_view sql);

  // Prepares `sql`, binds `params` and returns column 0 of every row as text.
  template <typename... P>
  Result<std::vector<std::string>, StoreError> query_texts(std::string_view sql, const P&... params) {
    auto stmt = connection_.prepare(sql);
    if (!stmt) return nolt_shared::err(StoreError::sqlite(stmt.error()));
    if (auto b = stmt->bind_all(params...); !b) return nolt_shared::err(StoreError::sqlite(b.error()));
    return collect_text_rows(*stmt);
  }
  // Steps every row of a bound query and collects column 0 as text.
  static Result<std::vector<std::string>, StoreError> collect_text_rows(sqlite::Statement& stmt);

  // Decodes each text with `decode` (text → Result<T, E>), in order; a text
  // that fails is skipped and counted as unreadable.
  template <typename T, typename Decode>
  std::vector<T> decode_rows(const std::vector<std::string>& texts, Decode&& decode) {
    std::vector<T> records;
    records.reserve(texts.size());
    for (const std::string& text : texts) {
      auto record = decode(std::string_view(text));
      if (!record) {
        count_unreadable();
        continue;
      }
      records.push_back(std::move(*record));
    }
    return records;
  }

  // Reads the rows `keys_sql` names, in its order: it binds `params` and
  // gives each row's rowid and id text. A row read before and not written
  // since comes from the table's cache; any other is read with `record_sql`
  // (its record_json by rowid as ?1), decoded with `decode` and kept. A text
  // that fails to decode is skipped and counted as unreadable, every time.
  // Each row goes to `use(const T&, std::string& piece)`: the piece of a kept
  // row holds what `use` left in it at an earlier read, until the row is
  // written; any other row's piece is empty each time.
  template <typename T, typename Decode, typename Use, typename... P>
  Result<void, StoreError> each_cached_row(std::string_view table, std::string_view keys_sql,
                                           std::string_view record_sql, Decode&& decode, Use&& use, const P&... params);

  // How a table's rows are found by key: every key and rowid (`keys_sql`),
  // one row's key by rowid as ?1 (`key_sql`), one row's record_json by
  // rowid as ?1 (`record_sql`).
  struct KeyedTable {
    std::string_view table;
    std::string_view keys_sql;
    std::string_view key_sql;
    std::string_view record_sql;
  };
  // As each_cached_row, for the rows of `keyed.table` whose keys are among
  // those `walk_sql` gives (binding `params`; column 0 the key), in its
  // order, at most `limit` of them (a negative limit: all). Which keys have a
  // row, and its rowid, is kept in memory and followed through the rows
  // written since, so a walk over many keys of which few have a row looks
  // each up there rather than in the table's index.
  template <typename T, typename Decode, typename Use, typename... P>
  Result<void, StoreError> each_cached_row_by_key(const KeyedTable& keyed, std::string_view walk_sql, Decode&& decode,
                                                  Use&& use, std::int64_t limit, const P&... params);

  // Executes one statement in autocommit mode; returns the rows it changed.
  template <typename... P>
  Result<std::int64_t, StoreError> execute(std::string_view sql, const P&... params) {
    auto stmt = connection_.prepare(sql);
    if (!stmt) return nolt_shared::err(StoreError::sqlite(stmt.error()));
    auto changed = stmt->execute(params...);
    if (!changed) return nolt_shared::err(StoreError::sqlite(changed.error()));
    return *changed;
  }

  // As execute(), with the statement kept prepared between calls (the
  // per-observation upserts).
  template <typename... P>
  Result<std::int64_t, StoreError> execute_cached(std::string_view sql, const P&... params) {
    auto stmt = connection_.prepare_cached(sql);
    if (!stmt) return nolt_shared::err(StoreError::sqlite(stmt.error()));
    auto changed = (*stmt)->execute(params...);
    if (!changed) return nolt_shared::err(StoreError::sqlite(changed.error()));
    return *changed;
  }

  // Reads column 0 of the one row of a single-row state table as text;
  // nullopt when the table has no row.
  Result<std::optional<std::string>, StoreError> load_state_text(std::string_view sql);

  // Returns the key map of `table`: key column → stored JSON (and rowid when
  // `with_rowid`); a later row with the same key replaces an earlier one.
  Result<KeyMap, StoreError> load_key_map(std::string_view table, std::string_view key_column, bool with_rowid = false);
  // Deletes, by key, every row still named in `stale`.
  Result<void, StoreError> delete_stale_rows(std::string_view table, std::string_view key_column, const KeyMap& stale);

  // Makes `table` hold exactly `count` records, in one write transaction,
  // writing only rows whose JSON text changed and deleting keys that left the
  // set. `encode(i, row)` fills the key and JSON of record i
  // (Result<void, StoreError>); `write(stmt, i, row)` executes the prepared
  // write statement for it (Result<std::int64_t, SqliteError>).
  //
  // With an `order(i)` callable (a group key, e.g. severity and time) the
  // save also keeps the given order among records of one group in rowid
  // order: an unchanged row that would sort before one already placed in its
  // group is rewritten, which moves it behind. Saving the same list again
  // writes nothing.
  template <typename Encode, typename Write, typename Order = NoRowOrder>
  Result<void, StoreError> differential_save(const DifferentialTable& table, std::size_t count, Encode&& encode,
                                             Write&& write, Order&& order = {});

  // Writes `count` records over the rows of their keys and deletes the rows
  // of the `gone` keys, in one write transaction: the change between two
  // sets of records a caller knows, where differential_save compares every
  // stored row. `encode` and `write` are as for differential_save.
  template <typename Encode, typename Write>
  Result<void, StoreError> update_rows(const DifferentialTable& table, std::size_t count, Encode&& encode,
                                       Write&& write, std::span<const std::string> gone);

  // The in-memory count of stored records that failed to read back.
  std::uint64_t unreadable_records() const { return unreadable_records_; }
  void count_unreadable() { unreadable_records_ = nolt_shared::saturating_add<std::uint64_t>(unreadable_records_, 1); }

  sqlite::Connection& connection() { return connection_; }

 private:
  explicit StoreDatabase(sqlite::Connection connection);

  // The caches of decoded rows by table; the connection's update hook tells
  // them of every row written. On the heap, so that the hook's pointer
  // survives a move of the database.
  struct RowWatch {
    std::vector<std::pair<std::string, std::unique_ptr<WatchedRows>>> tables;
    std::vector<std::pair<std::string, std::unique_ptr<KeyedRows>>> keyed;
    void forget_all();
  };
  // The connection's update hook: `watch` is the RowWatch.
  static void forget_written_row(void* watch, int operation, const char* database, const char* table, long long rowid);
  template <typename T>
  RowCache<T>& row_cache(std::string_view table);
  KeyedRows& keyed_rows(std::string_view table);
  // Brings `rows` up to date with `table`: whole, or the rows written since.
  Result<void, StoreError> refresh_keyed_rows(KeyedRows& rows, const KeyedTable& table);
  // The connection's rollback hook: `watch` is the RowWatch.
  static void forget_rolled_back(void* watch);
  // The cached-row read of each_cached_row over the (rowid, id) rows that
  // `next(rowid, id)` gives (Result<bool, StoreError>: false at the end; an id
  // that is no text comes as an error and is read each time, never kept).
  template <typename T, typename Decode, typename Use, typename Next>
  Result<void, StoreError> each_cached_key(RowCache<T>& cache, std::string_view record_sql, Decode& decode, Use& use,
                                           Next&& next);
  // Reads the record_json of `rowid` through `stmt` into `text`; false when the row is gone.
  Result<bool, StoreError> record_text(sqlite::Statement& stmt, std::int64_t rowid, std::string& text);

  // Fills `row` afresh with record i.
  template <typename Encode>
  static Result<void, StoreError> encode_row(Encode& encode, std::size_t i, EncodedRow& row) {
    row.key.clear();
    row.json.clear();
    return encode(i, row);
  }

  // Runs `body()` (Result<R, StoreError>) inside one write transaction begun
  // with `mode`; a failure rolls back, success commits.
  template <typename Body>
  auto in_transaction(Body&& body, sqlite::Transaction::Mode mode = sqlite::Transaction::Mode::kDeferred)
      -> std::invoke_result_t<Body>;

  struct LogRestart {
    bool busy = false;
    // Frames in the log when the checkpoint ran; -1 for a database without one.
    std::int64_t log_frames = 0;
  };
  // Waits (within the busy time-out) for the readers of older snapshots,
  // copies the whole log into the file and has the next writer start the log
  // over, writing over its blocks.
  Result<LogRestart, StoreError> restart_log();
  // Truncates the log; a reader that keeps it is logged, not an error.
  Result<void, StoreError> checkpoint_step(std::string_view when);
  Result<std::uint64_t, StoreError> delete_by_ids(std::span<const std::string> ids,
                                                  std::span<const std::string_view> statements);

  std::uint64_t unreadable_records_ = 0;
  // Declared before the connection, so it outlives every hook call.
  std::unique_ptr<RowWatch> watch_;
  sqlite::Connection connection_;
};

// ---- templates ----

template <typename T>
RowCache<T>& StoreDatabase::row_cache(std::string_view table) {
  for (auto& [name, rows] : watch_->tables) {
    if (name == table) return static_cast<RowCache<T>&>(*rows);
  }
  auto& added = watch_->tables.emplace_back(std::string(table), std::make_unique<RowCache<T>>());
  return static_cast<RowCache<T>&>(*added.second);
}

template <typename T, typename Decode, typename Use, typename Next>
Result<void, StoreError> StoreDatabase::each_cached_key(RowCache<T>& cache, std::string_view record_sql, Decode& decode,
                                                        Use& use, Next&& next) {
  // A row read inside a transaction may yet be rolled back, which no hook reports.
  const bool keeping = connection_.is_autocommit();
  auto record = connection_.prepare_cached(record_sql);
  if (!record) return nolt_shared::err(StoreError::sqlite(record.error()));
  std::size_t used = 0;
  std::string text;
  std::string loose_piece;
  while (true) {
    std::int64_t rowid = 0;
    Result<std::string_view, sqlite::SqliteError> id = std::string_view();
    auto more = next(rowid, id);
    if (!more) return nolt_shared::err(std::move(more.error()));
    if (!*more) break;
    if (id) {
      if (auto* kept = cache.find(rowid, *id)) {
        use(std::as_const(kept->record), kept->piece);
        ++used;
        continue;
      }
    }
    auto found = record_text(**record, rowid, text);
    if (!found) return nolt_shared::err(std::move(found.error()));
    if (!*found) continue;
    auto decoded = decode(std::string_view(text));
    if (!decoded) {
      count_unreadable();
      continue;
    }
    ++used;
    if (keeping && id) {
      auto& kept = cache.keep(rowid, *id, std::move(*decoded));
      use(std::as_const(kept.record), kept.piece);
    } else {
      loose_piece.clear();
      use(std::as_const(*decoded), loose_piece);
    }
  }
  cache.end_read(used);
  return {};
}

template <typename T, typename Decode, typename Use, typename... P>
Result<void, StoreError> StoreDatabase::each_cached_row(std::string_view table, std::string_view keys_sql,
                                                        std::string_view record_sql, Decode&& decode, Use&& use,
                                                        const P&... params) {
  RowCache<T>& cache = row_cache<T>(table);
  auto keys = connection_.prepare(keys_sql);
  if (!keys) return nolt_shared::err(StoreError::sqlite(keys.error()));
  if (auto b = keys->bind_all(params...); !b) return nolt_shared::err(StoreError::sqlite(b.error()));
  return each_cached_key(
      cache, record_sql, decode, use,
      [&](std::int64_t& rowid, Result<std::string_view, sqlite::SqliteError>& id) -> Result<bool, StoreError> {
        auto row = keys->step();
        if (!row) return nolt_shared::err(StoreError::sqlite(row.error()));
        if (!*row) return false;
        auto read = keys->column_int64(0);
        if (!read) return nolt_shared::err(StoreError::sqlite(read.error()));
        rowid = *read;
        id = keys->column_text(1);
        return true;
      });
}

template <typename T, typename Decode, typename Use, typename... P>
Result<void, StoreError> StoreDatabase::each_cached_row_by_key(const KeyedTable& table, std::string_view walk_sql,
                                                               Decode&& decode, Use&& use, std::int64_t limit,
                                                               const P&... params) {
  RowCache<T>& cache = row_cache<T>(table.table);
  KeyedRows& keyed = keyed_rows(table.table);
  if (auto fresh = refresh_keyed_rows(keyed, table); !fresh) return fresh;
  auto walk = connection_.prepare_cached(walk_sql);
  if (!walk) return nolt_shared::err(StoreError::sqlite(walk.error()));
  sqlite::Statement& keys = **walk;
  if (auto b = keys.bind_all(params...); !b) return nolt_shared::err(StoreError::sqlite(b.error()));
  // Once every kept key has come, no later one can have a row.
  const std::uint64_t wanted =
      limit < 0 ? keyed.size() : std::min<std::uint64_t>(keyed.size(), static_cast<std::uint64_t>(limit));
  std::uint64_t found = 0;
  auto read = each_cached_key(
      cache, table.record_sql, decode, use,
      [&](std::int64_t& rowid, Result<std::string_view, sqlite::SqliteError>& id) -> Result<bool, StoreError> {
        while (found < wanted) {
          auto row = keys.step();
          if (!row) return nolt_shared::err(StoreError::sqlite(row.error()));
          if (!*row) return false;
          auto key = keys.column_text(0);
          if (!key) continue;  // no text: no key of the table's
          const std::int64_t* kept = keyed.find(*key);
          if (kept == nullptr) continue;
          ++found;
          rowid = *kept;
          id = *key;
          return true;
        }
        return false;
      });
  keys.reset();
  return read;
}

template <typename Body>
auto StoreDatabase::in_transaction(Body&& body, sqlite::Transaction::Mode mode) -> std::invoke_result_t<Body> {
  auto transaction = sqlite::Transaction::begin(connection_, mode);
  if (!transaction) return nolt_shared::err(StoreError::sqlite(transaction.error()));
  auto result = body();
  if (!result) return result;  // the transaction's drop rolls back
  if (auto c = transaction->commit(); !c) return nolt_shared::err(StoreError::sqlite(c.error()));
  return result;
}

template <typename Encode, typename Write, typename Order>
Result<void, StoreError> StoreDatabase::differential_save(const DifferentialTable& table, std::size_t count,
                                                          Encode&& encode, Write&& write, Order&& order) {
  constexpr bool kKeepOrder = !std::is_same_v<std::decay_t<Order>, NoRowOrder>;
  return in_transaction([&]() -> Result<void, StoreError> {
    auto stored = load_key_map(table.table, table.key_column, kKeepOrder);
    if (!stored) return nolt_shared::err(std::move(stored.error()));
    {
      auto stmt = connection_.prepare(table.write_sql);
      if (!stmt) return nolt_shared::err(StoreError::sqlite(stmt.error()));
      using Group = typename RowOrderGroup<std::decay_t<Order>>::type;
      std::map<Group, std::int64_t> last_in_group;  // group → rowid of its last placed row
      EncodedRow row;
      row.json.reserve(kJsonBufferCapacity);
      for (std::size_t i = 0; i < count; ++i) {
        if (auto e = encode_row(encode, i, row); !e) return e;
        std::optional<std::int64_t> kept_rowid;
        if (auto node = stored->extract(row.key); !node.empty() && node.mapped().json == row.json) {
          kept_rowid = node.mapped().rowid;
        }
        [[maybe_unused]] std::int64_t* last = nullptr;
        if constexpr (kKeepOrder) {
          last = &last_in_group.try_emplace(order(i), std::numeric_limits<std::int64_t>::min()).first->second;
          if (kept_rowid && *kept_rowid < *last) kept_rowid.reset();
        }
        if (kept_rowid) {
          if constexpr (kKeepOrder) *last = *kept_rowid;
          continue;
        }
        auto written = write(*stmt, i, std::as_const(row));
        if (!written) return nolt_shared::err(StoreError::sqlite(written.error()));
        if constexpr (kKeepOrder) *last = connection_.last_insert_rowid();
      }
    }
    return delete_stale_rows(table.table, table.key_column, *stored);
  });
}

template <typename Encode, typename Write>
Result<void, StoreError> StoreDatabase::update_rows(const DifferentialTable& table, std::size_t count, Encode&& encode,
                                                    Write&& write, std::span<const std::string> gone) {
  return in_transaction([&]() -> Result<void, StoreError> {
    if (count > 0) {
      auto stmt = connection_.prepare(table.write_sql);
      if (!stmt) return nolt_shared::err(StoreError::sqlite(stmt.error()));
      EncodedRow row;
      row.json.reserve(kJsonBufferCapacity);
      for (std::size_t i = 0; i < count; ++i) {
        if (auto e = encode_row(encode, i, row); !e) return e;
        if (auto written = write(*stmt, i, std::as_const(row)); !written) {
          return nolt_shared::err(StoreError::sqlite(written.error()));
        }
      }
    }
    if (gone.empty()) return {};
    auto remove = connection_.prepare("DELETE FROM " + std::string(table.table) + " WHERE " +
                                      std::string(table.key_column) + " = ?1");
    if (!remove) return nolt_shared::err(StoreError::sqlite(remove.error()));
    for (const std::string& key : gone) {
      if (auto removed = remove->execute(key); !removed) return nolt_shared::err(StoreError::sqlite(removed.error()));
    }
    return {};
  });
}

}  // namespace nolt_store
