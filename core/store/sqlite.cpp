/*
 * Wraps SQLite's C interface in owning types that return failures as Result values. A Connection
 * compiles text into Statements; a Statement is bound, stepped, read by column and reset before
 * its next use. Transactions are plain BEGIN, COMMIT and ROLLBACK statements run on the same
 * connection, and SQLite's autocommit flag tells whether one is still open. Errors are read from
 * the connection's last reported failure, so they must be built before another call on it replaces
 * that.
 */
#include "core/store/sqlite.h"

#include "core/store/frame_writes.h"

#include <sqlite3.h>

#include <limits>

#include "shared/base/utf8.h"

namespace nolt_store::sqlite {
namespace {

using nolt_shared::err;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Code 0 marks a failure found here, with no SQLite result code behind it.
SqliteError own_error(SqliteError::Kind kind, std::string text) { return SqliteError{kind, 0, std::move(text)}; }

// SQLite takes a statement text's length as an int; a longer view would be
// read up to its first NUL instead.
constexpr std::size_t kMaxSqlBytes = static_cast<std::size_t>(std::numeric_limits<int>::max());

// Built by hand: SQLite was never called, so the connection has no matching error to read.
SqliteError too_long_sql() {
  return SqliteError{SqliteError::Kind::kSqlite, SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)};
}

}  // namespace

// With a connection, `code` is ignored in favour of what the connection last reported: a broken
// UNIQUE constraint ends in "(code 2067)", not the primary code 19. Without one, only the general
// text for `code` is available.
SqliteError error_from(sqlite3* db, int code) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  text += " (code ";
  text += std::to_string(extended);
  text += ")";
  return SqliteError{SqliteError::Kind::kSqlite, extended, std::move(text)};
}

// ---- Statement ----

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

SqliteError Statement::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

void Statement::reset() { sqlite3_reset(stmt_.get()); }

// The reset comes first because SQLite refuses to bind to a statement that is still being stepped.
// Its result is ignored, since it only repeats the previous run's failure. The count is checked
// because SQLite would silently run an unbound parameter as NULL.
Result<void, SqliteError> Statement::start_binding(int count) {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  const int expected = parameter_count();
  if (count != expected) {
    return err(own_error(SqliteError::Kind::kParameterCount, "wrong number of parameters: statement takes " +
                                                                 std::to_string(expected) + ", given " +
                                                                 std::to_string(count)));
  }
  return {};
}

// Parameter indexes count from 1, while column indexes count from 0.
Result<void, SqliteError> Statement::bind_one(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return err(last_error());
  return {};
}

Result<void, SqliteError> Statement::bind_one(int index, std::string_view value) {
  // SQLITE_STATIC: the caller's text outlives the execution it is bound for,
  // and every execution starts by resetting and clearing the bindings.
  // SQLite binds a null pointer as NULL, so an empty view without storage
  // must still point at some text to stay the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return err(last_error());
  }
  return {};
}

Result<void, SqliteError> Statement::bind_one(int index, Null) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return err(last_error());
  return {};
}

// The count returned is that of the latest INSERT, UPDATE or DELETE on the connection, so after a
// statement such as BEGIN it still describes an earlier one.
Result<std::int64_t, SqliteError> Statement::execute_bound() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_DONE) {
    const auto changes = static_cast<std::int64_t>(sqlite3_changes64(db_));
    sqlite3_reset(stmt_.get());
    return changes;
  }
  // Without the reset the statement would stay half-run and keep its read transaction open.
  if (rc == SQLITE_ROW) {
    sqlite3_reset(stmt_.get());
    return err(own_error(SqliteError::Kind::kUnexpectedRow, "execute returned results"));
  }
  SqliteError e = error_from(db_, rc);
  sqlite3_reset(stmt_.get());
  return err(std::move(e));
}

// Does not reset at the end or on an error; that is left to reset() or the next binding.
Result<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_from(db_, rc));
}

// SQLite would convert a mismatch silently, reading the text "abc" as the integer 0. This must run
// before the value is read, as a conversion leaves the reported type undefined.
Result<void, SqliteError> Statement::check_type(int column, int expected) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type == expected) return {};
  return err(own_error(SqliteError::Kind::kWrongType, std::string("invalid column type ") + storage_class_name(type) +
                                                          " at index " + std::to_string(column) + ", expected " +
                                                          storage_class_name(expected)));
}

Result<std::int64_t, SqliteError> Statement::column_int64(int column) const {
  if (auto t = check_type(column, SQLITE_INTEGER); !t) return err(std::move(t.error()));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

Result<std::optional<std::int64_t>, SqliteError> Statement::column_optional_int64(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = column_int64(column);
  if (!v) return err(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

// Any non-zero integer is true, so 2 is; NULL is a wrong type, not false.
Result<bool, SqliteError> Statement::column_bool(int column) const {
  auto v = column_int64(column);
  if (!v) return err(std::move(v.error()));
  return *v != 0;
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize;
// column_string gives a copy that outlasts them.
Result<std::string_view, SqliteError> Statement::column_text(int column) const {
  if (auto t = check_type(column, SQLITE_TEXT); !t) return err(std::move(t.error()));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // Asked after the text, so that it counts the bytes of the UTF-8 form just produced.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column));
  const std::string_view text = data != nullptr ? std::string_view(data, size) : std::string_view();
  if (auto v = nolt_shared::validate_utf8(text); !v) {
    return err(own_error(SqliteError::Kind::kInvalidUtf8,
                         "text at index " + std::to_string(column) + " is not UTF-8: " + v.error().message()));
  }
  return text;
}

Result<std::string, SqliteError> Statement::column_string(int column) const {
  auto text = column_text(column);
  if (!text) return err(std::move(text.error()));
  return std::string(*text);
}

// ---- Connection ----

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection, SqliteError> Connection::open(std::string_view path) {
  // The C string would end at the NUL, and "a.db\0x" would open "a.db".
  if (path.find('\0') != std::string_view::npos) {
    return err(own_error(SqliteError::Kind::kInvalidPath, "database path holds a NUL byte"));
  }
  const std::string c_path(path);
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection: two threads must not use one at the same
  // time. URI lets a path starting with "file:" carry options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, frame_writes_vfs());
  // Takes the handle before the check, since a failed open usually still returns one that must be
  // closed.
  Connection connection(db);
  if (rc != SQLITE_OK) return err(error_from(db, rc));
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// Callers with the same text share one Statement, so their uses must not overlap: binding it again
// drops the rows the first is still reading. The text is matched byte for byte, and a failed
// preparation is not kept.
Result<Statement*, SqliteError> Connection::prepare_cached(std::string_view sql) {
  if (auto found = cached_.find(sql); found != cached_.end()) return &found->second;
  auto stmt = prepare(sql);
  if (!stmt) return err(std::move(stmt.error()));
  return &cached_.emplace(std::string(sql), std::move(*stmt)).first->second;
}

Result<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return err(too_long_sql());
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return err(error_from(db_.get(), rc));
  // Empty text or a lone comment prepares successfully but yields no statement.
  if (raw == nullptr) {
    return err(SqliteError{SqliteError::Kind::kSqlite, SQLITE_MISUSE, "statement text holds no statement"});
  }
  // Whatever follows the first statement must be white space or comments:
  // preparing it must give no statement.
  const auto rest = static_cast<int>(sql.data() + sql.size() - tail);
  if (rest > 0) {
    sqlite3_stmt* second = nullptr;
    // "SELECT 1; -- x" passes, as the rest compiles to nothing; "SELECT 1; SELECT 2" does not. A
    // rest that fails to compile is refused the same way.
    const int rc2 = sqlite3_prepare_v2(db_.get(), tail, rest, &second, nullptr);
    sqlite3_finalize(second);
    if (rc2 != SQLITE_OK || second != nullptr) {
      return err(own_error(SqliteError::Kind::kMultipleStatements, "multiple statements provided"));
    }
  }
  return stmt;
}

// Each statement is prepared only after the one before it has run, so it can use a table just
// created. There is no transaction around them: when the third fails, the first two stand unless
// the caller opened one.
Result<void, SqliteError> Connection::execute_script(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return err(too_long_sql());
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), next, static_cast<int>(end - next), &raw, &tail);
    Statement stmt(db_.get(), raw);
    if (rc != SQLITE_OK) return err(error_from(db_.get(), rc));
    if (raw == nullptr) break;  // only white space or comments remain
    const int step = sqlite3_step(raw);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return err(error_from(db_.get(), step));
    next = tail;
  }
  return {};
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }

std::int64_t Connection::total_changes() const { return static_cast<std::int64_t>(sqlite3_total_changes64(db_.get())); }

std::int64_t Connection::last_insert_rowid() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()));
}

// ---- Transaction ----

namespace {

// Prepares, executes and finalizes one statement without parameters.
Result<void, SqliteError> run_simple(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = stmt->execute(); !r) return err(std::move(r.error()));
  return {};
}

}  // namespace

// Immediate takes the write lock here, so a busy database shows up now and not at the first write.
// SQLite does not nest BEGIN: inside an open transaction this fails and leaves that one untouched.
Result<Transaction, SqliteError> Transaction::begin(Connection& connection, Mode mode) {
  const char* sql = mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto r = run_simple(connection, sql); !r) return err(std::move(r.error()));
  return Transaction(connection);
}

void Transaction::rollback_if_open() {
  // SQLite may already have rolled back by itself, after a full disk for instance, and a second
  // ROLLBACK would then fail.
  if (connection_ == nullptr || connection_->is_autocommit()) return;
  (void)run_simple(*connection_, "ROLLBACK");
}

Transaction::~Transaction() { rollback_if_open(); }

// A COMMIT refused as busy leaves the transaction open, so it is rolled back here, and the caller
// gets COMMIT's own error. Call it once at most: it uses connection_ unchecked and leaves it null,
// which also keeps the destructor from rolling back a later transaction.
Result<void, SqliteError> Transaction::commit() {
  Result<void, SqliteError> result = run_simple(*connection_, "COMMIT");
  rollback_if_open();
  connection_ = nullptr;
  return result;
}

}  // namespace nolt_store::sqlite
