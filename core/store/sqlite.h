#pragma once

// A thin RAII binding over SQLite's C API: one connection, statements prepared
// from one statement of text with numbered parameters, multi-statement
// scripts, transactions and checked column reads. Values are always bound,
// never formatted into SQL. Not thread-safe: the connection is opened without
// a per-connection mutex, so one caller at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shared/base/result.h"
#include "shared/base/seeded_hash.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nolt_store::sqlite {

using nolt_shared::Result;

// What went wrong: a result code of SQLite (with its message) or one of the
// binding's own conditions.
struct SqliteError {
  enum class Kind {
    kSqlite,              // SQLite reported a failure; `sqlite_code` holds it
    kMultipleStatements,  // prepare() got a text with a second statement
    kParameterCount,      // bound values do not match the statement's parameters
    kUnexpectedRow,       // execute() met a statement that yields rows
    kWrongType,           // a column holds another storage class than the one read
    kInvalidUtf8,         // a text column is not valid UTF-8
    kNoRow,               // exactly one row was required and there was none
    kInvalidPath,         // the database path holds a NUL byte
  };
  Kind kind = Kind::kSqlite;
  int sqlite_code = 0;  // extended result code, 0 for the binding's own kinds
  std::string text;

  bool is_no_row() const { return kind == Kind::kNoRow; }
  // Returns the text shown after the store's "SQLite operation failed: ".
  const std::string& message() const { return text; }
};

// A parameter value: NULL, a signed 64-bit integer or UTF-8 text. Text is
// referenced, not copied: it must outlive the execution it is bound for.
struct Null {};

class Statement;
class Connection;

// One prepared statement. Finalized when dropped. Each execution binds every
// parameter anew (?1, ?2, … in order) and checks that their number equals the
// statement's parameter count.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Binds `params` to ?1…?N, steps once and requires that no row comes back.
  // Returns the number of rows the statement changed.
  template <typename... P>
  Result<std::int64_t, SqliteError> execute(const P&... params) {
    if (auto b = bind_all(params...); !b) return nolt_shared::err(std::move(b.error()));
    return execute_bound();
  }

  // Binds `params` to ?1…?N for a query; then step() row by row.
  template <typename... P>
  Result<void, SqliteError> bind_all(const P&... params) {
    if (auto r = start_binding(static_cast<int>(sizeof...(P))); !r) return r;
    int index = 0;
    Result<void, SqliteError> result;
    ((result.ok() ? (void)(result = bind_one(++index, params)) : (void)0), ...);
    return result;
  }

  // Advances to the next row. Returns true when a row is ready, false when
  // the statement is done.
  Result<bool, SqliteError> step();

  // Column reads of the current row; reading another storage class than the
  // one stored is kWrongType.
  Result<std::int64_t, SqliteError> column_int64(int column) const;
  // NULL gives nullopt.
  Result<std::optional<std::int64_t>, SqliteError> column_optional_int64(int column) const;
  // An integer column; non-zero is true.
  Result<bool, SqliteError> column_bool(int column) const;
  // TEXT only (never BLOB), checked to be UTF-8. The view lives until the
  // next step, reset or drop of the statement.
  Result<std::string_view, SqliteError> column_text(int column) const;
  Result<std::string, SqliteError> column_string(int column) const;

  int parameter_count() const;

  // Ends the statement's current run: a statement left on a row holds a read
  // of the database open, which keeps a checkpoint or VACUUM from completing.
  void reset();

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Result<void, SqliteError> start_binding(int count);
  Result<std::int64_t, SqliteError> execute_bound();
  Result<void, SqliteError> bind_one(int index, std::int64_t value);
  Result<void, SqliteError> bind_one(int index, std::string_view value);
  Result<void, SqliteError> bind_one(int index, Null);
  Result<void, SqliteError> bind_one(int index, const std::string& value) {
    return bind_one(index, std::string_view(value));
  }
  Result<void, SqliteError> bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                                    !std::is_same_v<I, std::int64_t>>>
  Result<void, SqliteError> bind_one(int index, I value) {
    static_assert(sizeof(I) < 8 || std::is_signed_v<I>, "unsigned 64-bit values do not fit a column");
    return bind_one(index, static_cast<std::int64_t>(value));
  }
  template <typename T>
  Result<void, SqliteError> bind_one(int index, const std::optional<T>& value) {
    if (!value) return bind_one(index, Null{});
    return bind_one(index, *value);
  }
  Result<void, SqliteError> check_type(int column, int expected) const;
  SqliteError last_error() const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// The one connection of a store. Closed when dropped (statements first).
class Connection {
 public:
  // Opens `path` read-write, creating it when missing, URI names allowed, no
  // per-connection mutex.
  static Result<Connection, SqliteError> open(std::string_view path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Prepares exactly one statement; a text with a second statement fails.
  Result<Statement, SqliteError> prepare(std::string_view sql);

  // Returns the statement of `sql`, prepared on first use and kept until the
  // connection closes. Only for the fixed texts of the hottest writes: every
  // distinct text stays prepared for the connection's life.
  Result<Statement*, SqliteError> prepare_cached(std::string_view sql);

  // Runs every statement of `sql` in turn, stepping each once; rows are ignored.
  // Statements that completed before a failing one stay done.
  Result<void, SqliteError> execute_script(std::string_view sql);

  // Prepares `sql`, binds `params` and requires exactly one row, handing the
  // statement positioned on it to `read`. No row is kNoRow.
  template <typename F, typename... P>
  auto query_row(std::string_view sql, F&& read, const P&... params)
      -> Result<typename std::invoke_result_t<F, Statement&>::value_type, SqliteError> {
    auto stmt = prepare(sql);
    if (!stmt) return nolt_shared::err(std::move(stmt.error()));
    if (auto b = stmt->bind_all(params...); !b) return nolt_shared::err(std::move(b.error()));
    auto row = stmt->step();
    if (!row) return nolt_shared::err(std::move(row.error()));
    if (!*row) return nolt_shared::err(SqliteError{SqliteError::Kind::kNoRow, 0, "query returned no rows"});
    return read(*stmt);
  }

  // True when no transaction is open.
  bool is_autocommit() const;
  // Rows changed by every statement since the connection opened.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after db_, so the statements are finalised before it closes.
  // Found by the text's view: a lookup for each statement run copies nothing.
  std::unordered_map<std::string, Statement, nolt_shared::SeededHash, nolt_shared::TextEqual> cached_;
};

// An open transaction. Dropping it without commit() rolls back when the
// connection is still inside a transaction (a rollback failure is ignored:
// the first failure is the one reported).
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  // Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  static Result<Transaction, SqliteError> begin(Connection& connection, Mode mode);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Runs "COMMIT". If the connection is still inside a transaction afterwards
  // (the commit failed and left it open), rolls back. Returns the commit's result.
  Result<void, SqliteError> commit();

  Connection& connection() { return *connection_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void rollback_if_open();
  Connection* connection_;
};

// The error text for a failure reported by SQLite on `db` with result `code`.
SqliteError error_from(sqlite3* db, int code);

}  // namespace nolt_store::sqlite
