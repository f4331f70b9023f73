/*
 * Runs the SQLite binding against real database files, from the errors of single calls to what a
 * second connection can read after a commit. The SqliteBinding tests share a fixture that gives
 * each test its own open connection and an empty table t, while the SqliteOpen and FrameWrites
 * tests open their own connections. Calls that can fail return a Result, which a test checks or
 * dereferences before comparing a value, an error kind, a SQLite code or a message. The
 * FrameWrites tests pair a writer from the binding with a plain read-only sqlite3 handle, so what
 * they compare has left the writer's own page cache.
 */
#include "core/store/sqlite.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <limits>

#include "core/store/test_support.h"

namespace nolt_store::sqlite {
namespace {

using Kind = SqliteError::Kind;

class SqliteBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.database());
    ASSERT_TRUE(c.ok()) << c.error().message();
    connection_.emplace(std::move(*c));
    // Column v has no declared type, so SQLite applies no conversion and keeps the storage class
    // of each inserted value. ColumnReadsCheckTheStorageClass depends on that.
    ASSERT_TRUE(db().execute_script("CREATE TABLE t (k TEXT PRIMARY KEY, v);").ok());
  }
  // Dereferences without a check: a fatal failure in SetUp keeps GoogleTest from running the test
  // body, so the optional is filled by then.
  Connection& db() { return *connection_; }

  // Declared before connection_ so that it is destroyed after it: the connection closes while the
  // directory object still exists.
  testing::ScratchDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(SqliteBinding, RefusesWhatTheCallerGotWrong) {
  struct Case {
    const char* name;
    Kind kind;
    // A plain function pointer is enough because the lambdas capture nothing; the connection comes
    // in as the argument.
    Result<std::int64_t, SqliteError> (*run)(Connection&);
  };
  const Case cases[] = {
      {"two statements", Kind::kMultipleStatements,
       [](Connection& c) -> Result<std::int64_t, SqliteError> {
         auto s = c.prepare("DELETE FROM t; DELETE FROM t");
         if (!s) return nolt_shared::err(s.error());
         return 0;
       }},
      {"too few values", Kind::kParameterCount,
       [](Connection& c) -> Result<std::int64_t, SqliteError> {
         // The text itself is valid, so prepare succeeds and the mismatch of two parameters and
         // one value shows up only in execute.
         auto s = c.prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
         return s->execute("a");
       }},
      {"too many values", Kind::kParameterCount,
       [](Connection& c) -> Result<std::int64_t, SqliteError> {
         auto s = c.prepare("DELETE FROM t WHERE k = ?1");
         return s->execute("a", std::int64_t{1});
       }},
      {"execute of a query", Kind::kUnexpectedRow,
       [](Connection& c) -> Result<std::int64_t, SqliteError> {
         // Also valid SQL: the refusal comes from execute, because the statement yields a row that
         // the caller would otherwise lose unnoticed.
         auto s = c.prepare("SELECT 1");
         return s->execute();
       }},
      {"no row", Kind::kNoRow,
       [](Connection& c) { return c.query_row("SELECT 1 FROM t", [](Statement& s) { return s.column_int64(0); }); }},
      {"syntax error", Kind::kSqlite,
       [](Connection& c) -> Result<std::int64_t, SqliteError> {
         auto s = c.prepare("SELEC 1");
         if (!s) return nolt_shared::err(s.error());
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(db());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
  }
}

TEST_F(SqliteBinding, RefusesStatementTextLongerThanSqliteCanBeTold) {
  // One byte more than an int can count, in zero pages the kernel maps lazily:
  // cut to an int, the length would turn negative and SQLite would read the
  // text only up to its first NUL (here: nothing, "successfully").
  const std::size_t size = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  // An anonymous mapping reads as zeros, and MAP_NORESERVE avoids reserving swap for its 2 GiB.
  // Nothing may write to it, as it is mapped PROT_READ.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(pages), size);
  auto prepared = db().prepare(huge);
  auto script = db().execute_script(huge);
  // Unmapped before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the mapping behind.
  munmap(pages, size);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().sqlite_code, SQLITE_TOOBIG);
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().sqlite_code, SQLITE_TOOBIG);
}

TEST_F(SqliteBinding, TrailingWhiteSpaceAndCommentsAreOneStatement) {
  // SQLite stops compiling after the first semicolon and leaves the rest as a tail. A tail that is
  // not empty is therefore no proof of a second statement; this one holds only white space and a
  // comment.
  EXPECT_TRUE(db().prepare("SELECT 1;  \n -- done\n").ok());
}

TEST_F(SqliteBinding, ColumnReadsCheckTheStorageClass) {
  // The last row gets bytes C3 28 as text, since the CAST changes the storage class without
  // checking the encoding. C3 opens a two-byte sequence and 28 cannot continue it, hence the error
  // of 1 byte at index 0 expected below.
  ASSERT_TRUE(db().execute_script("INSERT INTO t VALUES ('int', 7), ('real', 1.5), ('text', 'x'), "
                                  "('blob', x'41'), ('null', NULL), ('bad', CAST(x'C328' AS TEXT));")
                  .ok());
  // Takes the column reader as a parameter, so one row can be read in several ways; the key is
  // bound to ?1.
  auto read = [&](const char* key, auto column) { return db().query_row("SELECT v FROM t WHERE k = ?1", column, key); };
  auto as_int = [](Statement& s) { return s.column_int64(0); };
  auto as_text = [](Statement& s) { return s.column_string(0); };
  auto as_optional = [](Statement& s) { return s.column_optional_int64(0); };

  EXPECT_EQ(*read("int", as_int), 7);
  EXPECT_EQ(*read("text", as_text), "x");
  // Two layers: the Result holds a value, and that value is an empty optional. NULL is an answer
  // here, while as_int below must treat it as an error.
  EXPECT_EQ(*read("null", as_optional), std::nullopt);
  EXPECT_EQ(*read("int", as_optional), 7);
  // SQLite's own column functions would convert silently: 1.5 reads as 1, 'x' and NULL read as 0,
  // and the integer 7 read as text gives "7". The binding has to report kWrongType instead.
  EXPECT_EQ(read("real", as_int).error().kind, Kind::kWrongType);
  EXPECT_EQ(read("text", as_int).error().kind, Kind::kWrongType);
  EXPECT_EQ(read("null", as_int).error().kind, Kind::kWrongType);
  EXPECT_EQ(read("blob", as_text).error().kind, Kind::kWrongType);
  EXPECT_EQ(read("int", as_text).error().kind, Kind::kWrongType);
  auto bad = read("bad", as_text);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::kInvalidUtf8);
  EXPECT_NE(bad.error().message().find("invalid utf-8 sequence of 1 bytes from index 0"), std::string::npos);
}

TEST_F(SqliteBinding, BoundTextIsNeverSql) {
  // Pasted between quotes, this would end the literal, drop t and comment out the rest. Bound as a
  // value it must come back byte for byte, from a table that still exists.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto s = db().prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(s->execute(hostile, Null{}).ok());
  auto back = db().query_row("SELECT k FROM t", [](Statement& st) { return st.column_string(0); });
  EXPECT_EQ(*back, hostile);
}

// A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer into
// SQL NULL whatever the length. The other two cases are empty with a pointer that is not null.
TEST_F(SqliteBinding, EmptyTextIsBoundAsTextNeverNull) {
  struct Case {
    const char* name;
    std::string_view value;
  };
  const Case cases[] = {
      {"view without storage", std::string_view()},
      {"empty literal", std::string_view("")},
      {"empty slice", std::string_view("abc").substr(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tells the two outcomes apart in one string: empty text gives "text:0", NULL would give
    // "null:-". Without ifnull the whole concatenation would become NULL.
    auto s = db().prepare("SELECT typeof(?1) || ':' || ifnull(length(?1), '-')");
    ASSERT_TRUE(s->bind_all(c.value).ok());
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->column_string(0), "text:0");
  }
}

TEST_F(SqliteBinding, StatementsAreReusedWithFreshBindings) {
  auto s = db().prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->execute("a", std::int64_t{1}), 1);
  // The same statement runs again without an explicit reset, and an empty optional takes the place
  // of the value 1 bound before. The result is the number of rows changed.
  EXPECT_EQ(*s->execute("b", std::optional<std::int64_t>()), 1);
  auto q = db().prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(q->bind_all().ok());
  std::vector<std::string> keys;
  while (*q->step()) keys.push_back(*q->column_string(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SqliteBinding, CachedStatementsArePreparedOnceAndOutliveSchemaChanges) {
  constexpr std::string_view kInsert = "INSERT INTO t(k, v) VALUES (?1, ?2)";
  auto first = db().prepare_cached(kInsert);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*(*first)->execute("a", std::int64_t{1}), 1);
  auto failed = (*first)->execute("a", std::int64_t{2});  // duplicate key: the statement is reset
  EXPECT_FALSE(failed.ok());
  // The insert names its columns, so it stays valid with a third column; SQLite recompiles the
  // statement on its next run.
  ASSERT_TRUE(db().execute_script("ALTER TABLE t ADD COLUMN w;").ok());
  auto again = db().prepare_cached(kInsert);
  ASSERT_TRUE(again.ok());
  // Compares pointers: the same text must lead to the same statement object, even after a failed
  // run and a schema change.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*(*again)->execute("b", std::int64_t{3}), 1);
  EXPECT_FALSE(db().prepare_cached("SELECT 1; SELECT 2").ok());  // a refused text is not kept
  EXPECT_FALSE(db().prepare_cached("SELECT 1; SELECT 2").ok());
}

TEST_F(SqliteBinding, ScriptKeepsWhatRanBeforeAFailure) {
  auto r = db().execute_script(
      "INSERT INTO t VALUES ('one', 1); INSERT INTO missing VALUES (1); "
      "INSERT INTO t VALUES ('two', 2);");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such table: missing"), std::string::npos);
  // Outside a transaction each statement of the script commits by itself, so 'one' stays. The
  // count of 1 also shows that the script stopped before 'two'.
  auto n = db().query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.column_int64(0); });
  EXPECT_EQ(*n, 1);
}

TEST_F(SqliteBinding, TransactionRollsBackUnlessCommitted) {
  EXPECT_TRUE(db().is_autocommit());
  {
    // Nothing commits this one, so leaving the block has to roll it back through the destructor.
    auto t = Transaction::begin(db(), Transaction::Mode::kDeferred);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(db().is_autocommit());
    ASSERT_TRUE(db().prepare("INSERT INTO t VALUES ('gone', 1)")->execute().ok());
  }
  EXPECT_TRUE(db().is_autocommit());
  {
    auto t = Transaction::begin(db(), Transaction::Mode::kImmediate);
    ASSERT_TRUE(db().prepare("INSERT INTO t VALUES ('kept', 1)")->execute().ok());
    ASSERT_TRUE(t->commit().ok());
  }
  EXPECT_TRUE(db().is_autocommit());
  // Reads both outcomes at once: a surviving first insert would make this list both keys.
  auto keys = db().query_row("SELECT group_concat(k) FROM t", [](Statement& s) { return s.column_string(0); });
  EXPECT_EQ(*keys, "kept");
}

TEST_F(SqliteBinding, FailedCommitLeavesNoTransactionOpen) {
  // A deferred foreign key violation makes COMMIT fail and keeps the
  // transaction open: the only way SQLite leaves one behind.
  ASSERT_TRUE(db().execute_script("PRAGMA foreign_keys=ON;"
                                  "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                  "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);")
                  .ok());
  auto t = Transaction::begin(db(), Transaction::Mode::kDeferred);
  // Accepted although no parent 7 exists, because a deferred constraint is checked only at COMMIT.
  ASSERT_TRUE(db().prepare("INSERT INTO child VALUES (7)")->execute().ok());
  auto committed = t->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_NE(committed.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  // t is still in scope, so its destructor has not run: commit itself must have rolled back.
  // Otherwise the next begin would fail, as SQLite does not nest BEGIN.
  EXPECT_TRUE(db().is_autocommit());
  auto next = Transaction::begin(db(), Transaction::Mode::kDeferred);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->commit().ok());
  auto n = db().query_row("SELECT COUNT(*) FROM child", [](Statement& s) { return s.column_int64(0); });
  EXPECT_EQ(*n, 0);
}

TEST(SqliteOpen, RefusesAPathWithANulByte) {
  // The explicit length keeps the bytes after the NUL. SQLite takes file names as C strings and
  // would open "a" instead.
  auto c = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, Kind::kInvalidPath);
}

TEST(SqliteOpen, ReportsSqlitesMessage) {
  // SQLite creates a missing file but not a missing directory, so the open fails.
  auto c = Connection::open("/nonexistent-dir/x/y.sqlite3");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, Kind::kSqlite);
  EXPECT_NE(c.error().message().find("unable to open database file"), std::string::npos);
}

// The rows of table t and the length of their values, as a connection of
// the default layer (another process, as the soak's reader is) reads them.
std::pair<std::int64_t, std::int64_t> rows_and_bytes(sqlite3* plain) {
  sqlite3_stmt* stmt = nullptr;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(sqlite3_prepare_v2(plain, "SELECT COUNT(*), TOTAL(LENGTH(v)) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const auto rows = static_cast<std::int64_t>(sqlite3_column_int64(stmt, 0));
  // TOTAL returns a floating-point number, 0.0 for an empty table where SUM would give NULL. Sums
  // of this size convert exactly.
  const auto bytes = static_cast<std::int64_t>(sqlite3_column_double(stmt, 1));
  // Finalizing also ends the read transaction, so the next call sees the newest commit and the
  // handle can be closed.
  sqlite3_finalize(stmt);
  return std::make_pair(rows, bytes);
}

// The frames of a commit go out as one write: it must still be whole on
// file when it returns, for a connection of another layer (another process,
// as the soak's reader is) and after the writer is gone, whatever the page
// size and however many frames a commit writes.
TEST(FrameWrites, EveryCommitIsOnFileWhenItReturns) {
  for (const int page_size : {1024, 4096, 65536}) {
    SCOPED_TRACE(page_size);
    // A new directory for each size, since a database in WAL mode cannot change its page size.
    testing::ScratchDir dir;
    {
      auto writer = Connection::open(dir.database());
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(writer
                      ->execute_script("PRAGMA page_size=" + std::to_string(page_size) +
                                       "; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                       "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);")
                      .ok());
      sqlite3* plain = nullptr;
      ASSERT_EQ(sqlite3_open_v2(dir.database().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      auto insert = writer->prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)");
      ASSERT_TRUE(insert.ok());
      std::int64_t bytes = 0;
      // Each pass is one autocommitted insert. Value lengths climb by 97 and wrap: k = 206 gives
      // 19983 bytes, k = 207 gives 80.
      for (std::int64_t k = 1; k <= 300; ++k) {
        // From a few bytes to several pages: commits of one frame and of many.
        const std::string value(static_cast<std::size_t>(k * 97 % 20'000 + 1), static_cast<char>('a' + k % 26));
        ASSERT_TRUE(insert->execute(k, value).ok());
        bytes += static_cast<std::int64_t>(value.size());
        ASSERT_EQ(rows_and_bytes(plain), std::make_pair(k, bytes)) << "after commit " << k;
      }
      // Closing the reader leaves the writer as the last connection, and by default SQLite
      // checkpoints the WAL into the database when the last one closes.
      sqlite3_close(plain);
    }  // the writer is closed: what it committed stays
    auto again = Connection::open(dir.database());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->query_row("PRAGMA integrity_check", [](Statement& s) { return s.column_string(0); }), "ok");
    EXPECT_EQ(*again->query_row("SELECT COUNT(*) FROM t", [](Statement& s) { return s.column_int64(0); }), 300);
  }
}

// The frames a commit holds back go out whole however large the commit, and
// frames spilled by a transaction that then rolls back never stand in for
// the commits written over them.
TEST(FrameWrites, HeldFramesGoOutWithTheirCommitOnly) {
  // The cache set below is 16 pages of 1024 bytes, while the two large transactions rewrite about
  // 3 MB, so changed pages must go to the WAL before the commit.
  testing::ScratchDir dir;
  auto writer = Connection::open(dir.database());
  ASSERT_TRUE(writer.ok());
  // A small page cache makes a large transaction spill frames before its commit.
  ASSERT_TRUE(writer
                  ->execute_script("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                   "PRAGMA cache_size=16; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);")
                  .ok());
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.database().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // One commit of about 3 MiB of pages, far more than one write takes.
  ASSERT_TRUE(writer
                  ->execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                   "INSERT INTO t(k, v) SELECT i, printf('%.1000c', 'a') FROM n;")
                  .ok());
  EXPECT_EQ(rows_and_bytes(plain), std::make_pair(std::int64_t{3000}, std::int64_t{3'000'000}));
  // A transaction that spills and rolls back, then small commits over its frames.
  ASSERT_TRUE(writer->execute_script("BEGIN; UPDATE t SET v = printf('%.1000c', 'b'); ROLLBACK;").ok());
  // The 'b' values are as long as the 'a' values, so these totals cannot reveal a leaked update;
  // the LIKE 'b%' count at the end does.
  EXPECT_EQ(rows_and_bytes(plain), std::make_pair(std::int64_t{3000}, std::int64_t{3'000'000}));
  auto insert = writer->prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  for (std::int64_t k = 3001; k <= 3010; ++k) {
    ASSERT_TRUE(insert->execute(k, std::string(10, 'c')).ok());
    // Each commit adds ten bytes: 3,000,010 after k = 3001 and 3,000,100 after k = 3010.
    EXPECT_EQ(rows_and_bytes(plain), std::make_pair(k, 3'000'000 + (k - 3000) * 10)) << "after commit " << k;
  }
  sqlite3_close(plain);
  auto again = Connection::open(dir.database());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->query_row("PRAGMA integrity_check", [](Statement& s) { return s.column_string(0); }), "ok");
  EXPECT_EQ(
      *again->query_row("SELECT COUNT(*) FROM t WHERE v LIKE 'b%'", [](Statement& s) { return s.column_int64(0); }), 0);
}

}  // namespace
}  // namespace nolt_store::sqlite
