#include "core/store/store_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/store/test_support.h"
#include "platform/log/log.h"
#include "shared/base/uuid.h"

namespace nolt_store {
namespace {

using sqlite::Statement;

// Both readers take column 0, so a query passed with them must select the wanted value first.
auto read_text = [](Statement& s) { return s.column_string(0); };
auto read_int = [](Statement& s) { return s.column_int64(0); };

StoreDatabase open_or_die(const std::string& path) {
  auto db = StoreDatabase::open(path);
  if (!db) ADD_FAILURE() << db.error().to_string();
  return std::move(*db);
}

std::set<std::string> schema_names(sqlite::Connection& c, const char* type) {
  // Names beginning with sqlite_ belong to SQLite itself, such as the automatic index behind a
  // TEXT PRIMARY KEY, and would otherwise appear among the store's own indexes.
  auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt->bind_all(type).ok());
  std::set<std::string> names;
  while (*stmt->step()) names.insert(*stmt->column_string(0));
  return names;
}

// Runs raw SQL on a database file without the store's opening sequence.
void raw(const std::string& path, std::string_view sql) {
  auto c = sqlite::Connection::open(path);
  // ASSERT macros return from the enclosing function, which must therefore be void. A failure here
  // ends this helper and is recorded, but the calling test carries on.
  ASSERT_TRUE(c.ok());
  auto r = c->execute_script(sql);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST(StoreOpening, NewFileGetsTheWholeSchemaInWalMode) {
  testing::ScratchDir dir;
  auto db = open_or_die(dir.database());
  auto& c = db.connection();
  // The comparison is of whole sets, so a table added to the schema fails here until it is listed,
  // just as a missing one does.
  EXPECT_EQ(schema_names(c, "table"),
            (std::set<std::string>{"schema_metadata", "installation_identity", "network_flows", "file_activities",
                                   "file_flow_correlations", "security_findings", "host_state", "rule_settings",
                                   "enforcement_state", "ai_metadata", "ai_pending", "ai_audits", "ai_assessments",
                                   "ai_candidates", "ai_profiles", "trust_state"}));
  EXPECT_EQ(schema_names(c, "index"),
            (std::set<std::string>{"idx_network_flows_last_seen", "idx_network_flows_restore",
                                   "idx_network_flows_application", "idx_file_activities_timestamp",
                                   "idx_file_activities_restore", "idx_file_activities_process",
                                   "idx_security_findings_detected"}));
  // WAL mode is stored in the file, but synchronous, foreign_keys, busy_timeout and cache_size
  // belong to a connection. They have to be read through the store's own connection, since a
  // second one would show its own settings. A negative cache_size counts KiB instead of pages, so
  // -8192 is 8 MiB.
  EXPECT_EQ(*c.query_row("PRAGMA journal_mode", read_text), "wal");
  EXPECT_EQ(*c.query_row("PRAGMA synchronous", read_int), 1);  // NORMAL
  EXPECT_EQ(*c.query_row("PRAGMA secure_delete", read_int), 1);
  EXPECT_EQ(*c.query_row("PRAGMA foreign_keys", read_int), 1);
  EXPECT_EQ(*c.query_row("PRAGMA busy_timeout", read_int), 5000);
  EXPECT_EQ(*c.query_row("PRAGMA cache_size", read_int), -8192);  // KiB
  EXPECT_EQ(*c.query_row("SELECT value FROM schema_metadata WHERE key='schema_version'", read_text), "1");
  EXPECT_EQ(*c.query_row("SELECT value FROM schema_metadata WHERE key='installation_identity_initialized'", read_text),
            "1");
}

TEST(StoreOpening, ReopeningKeepsTheInstallationIdentity) {
  testing::ScratchDir dir;
  std::string first;
  {
    // The inner block destroys the first store before the file is opened again, so the second
    // identity has to come from disk and not from a live object.
    auto db = open_or_die(dir.database());
    auto id = db.installation_id();
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    first = *id;
  }
  // The text form has 32 hex digits and 4 hyphens. Counting from 0, position 14 holds the version
  // digit and position 19 the variant digit: in 0b5a3b0e-3e2f-4c1d-9a4b-... these are the 4 of
  // 4c1d and the 9 of 9a4b.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
  // Parsing and printing must give back the same characters, which shows that the identity was
  // stored in the canonical spelling.
  EXPECT_EQ(first, nolt_shared::Uuid::parse(first)->to_string());
  auto db = open_or_die(dir.database());
  EXPECT_EQ(*db.installation_id(), first);
}

TEST(StoreOpening, RefusesAnotherSchemaVersionBeforeTheScript) {
  testing::ScratchDir dir;
  raw(dir.database(),
      "CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO schema_metadata VALUES ('schema_version', '2');");
  auto db = StoreDatabase::open(dir.database());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "store.unsupported_version: unsupported database schema version: 2");
  // A plain connection is used for the check because the store refuses this file. Finding
  // schema_metadata alone shows that the refusal came before any other table was created.
  auto c = sqlite::Connection::open(dir.database());
  EXPECT_EQ(schema_names(*c, "table"), std::set<std::string>{"schema_metadata"});
}

TEST(StoreOpening, VersionStoredAsAnotherTypeIsAnSqliteError) {
  testing::ScratchDir dir;
  // The value column has no declared type, so the integer 1 keeps its INTEGER storage class. A
  // TEXT column would turn it into '1' and the file would open normally. The number itself is the
  // supported version, so what fails is the typed read, and the error is store.sqlite instead of
  // store.unsupported_version.
  raw(dir.database(),
      "CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value);"
      "INSERT INTO schema_metadata VALUES ('schema_version', 1);");
  auto db = StoreDatabase::open(dir.database());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().code(), "store.sqlite");
}

TEST(StoreOpening, MissingVersionRowIsWritten) {
  testing::ScratchDir dir;
  // A metadata table without a version row counts as a file still to be set up, not as an
  // unsupported version.
  raw(dir.database(), "CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  auto db = open_or_die(dir.database());
  EXPECT_EQ(*db.connection().query_row("SELECT value FROM schema_metadata WHERE key='schema_version'", read_text), "1");
}

TEST(StoreOpening, ExistingIdentityWithoutMarkerIsKept) {
  testing::ScratchDir dir;
  const std::string kept = "0b5a3b0e-3e2f-4c1d-9a4b-1f2e3d4c5b6a";
  raw(dir.database(),
      "CREATE TABLE installation_identity (id INTEGER PRIMARY KEY CHECK (id = 1), installation_uuid TEXT NOT NULL);"
      "INSERT INTO installation_identity VALUES (1, '" +
          kept + "');");
  auto db = open_or_die(dir.database());
  // installation_id() also demands the marker row, as the "no marker" case of the next test shows.
  // Its success here means that opening added the marker while leaving the UUID alone.
  EXPECT_EQ(*db.installation_id(), kept);
}

TEST(StoreInstallationId, RefusesWhatIsNotACanonicalVersion4Uuid) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // The first three cases spell a valid UUID in another way, the next three are well spelled but
  // have the wrong value, and the last three damage the rows around it. In "version 1" the digit
  // at position 14 is 1, and in "wrong variant" the digit at position 19 is 7, outside 8, 9, a and
  // b.
  const Case cases[] = {
      {"upper case", "UPDATE installation_identity SET installation_uuid='0B5A3B0E-3E2F-4C1D-9A4B-1F2E3D4C5B6A'"},
      {"braces", "UPDATE installation_identity SET installation_uuid='{0b5a3b0e-3e2f-4c1d-9a4b-1f2e3d4c5b6a}'"},
      {"no hyphens", "UPDATE installation_identity SET installation_uuid='0b5a3b0e3e2f4c1d9a4b1f2e3d4c5b6a'"},
      {"nil", "UPDATE installation_identity SET installation_uuid='00000000-0000-0000-0000-000000000000'"},
      {"version 1", "UPDATE installation_identity SET installation_uuid='0b5a3b0e-3e2f-1c1d-9a4b-1f2e3d4c5b6a'"},
      {"wrong variant", "UPDATE installation_identity SET installation_uuid='0b5a3b0e-3e2f-4c1d-7a4b-1f2e3d4c5b6a'"},
      {"no marker", "DELETE FROM schema_metadata WHERE key='installation_identity_initialized'"},
      {"marker not 1", "UPDATE schema_metadata SET value='yes' WHERE key='installation_identity_initialized'"},
      {"no row", "DELETE FROM installation_identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    // Opening first creates a valid identity and marker, so the single statement of the case is
    // the one thing wrong with the database.
    auto db = open_or_die(dir.database());
    ASSERT_TRUE(db.connection().execute_script(c.sql).ok());
    auto id = db.installation_id();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(),
              "store.installation_identity: the stored installation identity is missing or invalid");
    // A second call must fail too: creating a fresh identity on the first failure would silently
    // turn this installation into a different one.
    EXPECT_FALSE(db.installation_id().ok());  // never repaired
  }
}

TEST(StoreUsageQueries, EmptyAndFilled) {
  testing::ScratchDir dir;
  auto db = open_or_die(dir.database());
  auto empty = db.usage();
  ASSERT_TRUE(empty.ok());
  // With no flows there is no oldest time, and the store reports that as an empty optional, which
  // cannot be confused with a flow seen at time 0.
  EXPECT_EQ(empty->oldest_flow_unix_ms, std::nullopt);
  EXPECT_EQ(empty->flow_count + empty->file_activity_count + empty->finding_count, 0u);
  // The third column of network_flows is the time the usage query looks at. The rows hold 50 and
  // 20 there, so the oldest is 20, although both have the smaller value 1 in the column before it.
  ASSERT_TRUE(db.connection()
                  .execute_script("INSERT INTO network_flows VALUES ('a', 1, 50, NULL, '1.2.3.4', 80, '{}');"
                                  "INSERT INTO network_flows VALUES ('b', 1, 20, NULL, '1.2.3.4', 80, '{}');"
                                  "INSERT INTO file_activities VALUES ('f', 5, 'p', NULL, '{}');")
                  .ok());
  auto usage = db.usage();
  EXPECT_EQ(usage->oldest_flow_unix_ms, 20);
  EXPECT_EQ(usage->flow_count, 2u);
  EXPECT_EQ(usage->file_activity_count, 1u);
  EXPECT_EQ(usage->finding_count, 0u);
  auto used = db.used_bytes();
  ASSERT_TRUE(used.ok());
  EXPECT_GT(*used, 0u);
  EXPECT_LE(*used, usage->database_bytes);
  EXPECT_TRUE(db.compact().ok());

  // The pages in use, not the file's: free pages after a deletion are left
  // out, and each call sees the pages as they are then.
  const auto pages_in_use = [&] {
    // Recomputes the expected figure from SQLite's own counters on every call. For example, 150
    // pages of which 30 are free, at 4096 bytes each, give 120 * 4096 = 491520.
    const auto pragma = [&](const char* sql) {
      return *db.connection().query_row(sql, [](sqlite::Statement& s) { return s.column_int64(0); });
    };
    return static_cast<std::uint64_t>((pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) *
                                      pragma("PRAGMA page_size"));
  };
  // The recursive query counts from 1 to 200 and inserts one row for each number. hex() doubles
  // the length, so 2000 random bytes become 4000 characters, which makes the rows large enough for
  // deletions to empty whole pages.
  ASSERT_TRUE(db.connection()
                  .execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                  "INSERT INTO file_activities SELECT 'g' || i, 5, 'p', NULL, hex(randomblob(2000)) "
                                  "FROM n;")
                  .ok());
  const std::uint64_t full = *db.used_bytes();
  EXPECT_EQ(full, pages_in_use());
  // Deleting every second row moves pages to the free list without shrinking the file. The
  // free-page check at the end proves that this happened; with no free pages the comparison could
  // not tell pages in use from file size.
  ASSERT_TRUE(db.connection().execute_script("DELETE FROM file_activities WHERE rowid % 2 = 0;").ok());
  EXPECT_EQ(*db.used_bytes(), pages_in_use());
  EXPECT_LT(*db.used_bytes(), full);
  EXPECT_GT(*db.connection().query_row("PRAGMA freelist_count", [](sqlite::Statement& s) { return s.column_int64(0); }),
            0);
}

// A minimal record for the generic row operations: a key and a text.
struct Item {
  std::string key;
  std::string text;
  // Stored in the severity column, and also the group within which an ordered save keeps the given
  // sequence.
  std::int64_t group = 0;
};

// INSERT OR REPLACE removes a row with the same id and inserts a new one, which gets a fresh row
// id after the existing ones. The ordered save test relies on this: rewriting a row moves it to
// the end of the rowid order.
constexpr DifferentialTable kItems{"security_findings", "id",
                                   "INSERT OR REPLACE INTO security_findings(id, rule_id, severity, "
                                   "detected_at_unix_ms, application_id, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"};

class StoreRows : public ::testing::Test {
 protected:
  StoreRows() : db_(open_or_die(dir_.database())) {}

  // Saves the items as the complete wanted set of rows. The encoder fails at index fail_at to
  // imitate a record that cannot be encoded; the default SIZE_MAX matches no index.
  Result<void, StoreError> save(const std::vector<Item>& items, std::size_t fail_at = SIZE_MAX,
                                bool keep_order = false) {
    auto encode = [&](std::size_t i, EncodedRow& row) -> Result<void, StoreError> {
      if (i == fail_at) return nolt_shared::err(StoreError::encoding("boom"));
      row.key = items[i].key;
      // The text is pasted in without escaping, so test items must not contain quotes or
      // backslashes. The text "1" becomes {"t":"1"}, the form the expected values use.
      row.json = "{\"t\":\"" + items[i].text + "\"}";
      return {};
    };
    auto write = [&](Statement& s, std::size_t i, const EncodedRow& row) {
      // The arguments bind to ?1 through ?6 of the kItems statement by position, so the two must
      // change together.
      return s.execute(row.key, "rule", items[i].group, std::int64_t{0}, sqlite::Null{}, row.json);
    };
    if (keep_order) {
      // The additional function gives the group of an item by index, and with it the save looks
      // after the order of rows as well as their content.
      return db_.differential_save(kItems, items.size(), encode, write, [&](std::size_t i) { return items[i].group; });
    }
    return db_.differential_save(kItems, items.size(), encode, write);
  }
  std::vector<std::string> stored(const char* order = "id") {
    // The order is spliced into the SQL as a column name: "id" gives a stable listing, and "rowid"
    // shows the order in which rows were last inserted.
    return *db_.query_texts(std::string("SELECT id || '=' || record_json FROM security_findings ORDER BY ") + order);
  }

  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // database is opened in it and outlives the open database.
  testing::ScratchDir dir_;
  StoreDatabase db_;
};

TEST_F(StoreRows, DifferentialSaveWritesOnlyWhatChanged) {
  const std::vector<Item> items{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  ASSERT_TRUE(save(items).ok());
  // total_changes() counts rows inserted, updated or deleted since the connection opened. An equal
  // count after the second save therefore proves that nothing was written, which comparing the
  // stored rows could not show.
  const auto before = db_.connection().total_changes();
  ASSERT_TRUE(save(items).ok());
  EXPECT_EQ(db_.connection().total_changes(), before);

  ASSERT_TRUE(save({{"a", "1"}, {"b", "changed"}, {"d", "4"}}).ok());
  // The unchanged a adds nothing. Replacing b counts as one change, because SQLite does not count
  // the old row that REPLACE removes.
  EXPECT_EQ(db_.connection().total_changes(), before + 3);  // b rewritten, d inserted, c deleted
  EXPECT_EQ(stored(), (std::vector<std::string>{"a={\"t\":\"1\"}", "b={\"t\":\"changed\"}", "d={\"t\":\"4\"}"}));

  // When a key occurs twice in one save, the later item wins. The rows a, b and d are not in the
  // new set and disappear.
  ASSERT_TRUE(save({{"x", "1"}, {"x", "later"}}).ok());
  EXPECT_EQ(stored(), std::vector<std::string>{"x={\"t\":\"later\"}"});

  // An empty set is a valid request and deletes all rows; it does not mean "nothing to do".
  ASSERT_TRUE(save({}).ok());
  EXPECT_TRUE(stored().empty());
}

TEST_F(StoreRows, FailedSaveLeavesTheOldSet) {
  ASSERT_TRUE(save({{"a", "1"}, {"b", "2"}}).ok());
  const auto old = stored();
  // Items 0 and 1 encode well and item 2 fails. None of it may remain: c must not appear, a must
  // keep its old text and b must not be deleted.
  auto r = save({{"c", "3"}, {"a", "new"}, {"d", "4"}}, /*fail_at=*/2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "store.encoding: stored data could not be encoded or decoded: boom");
  EXPECT_EQ(stored(), old);
  // Autocommit is on only outside a transaction, so this shows that the failed save did not leave
  // one open.
  EXPECT_TRUE(db_.connection().is_autocommit());
  EXPECT_TRUE(save({{"e", "5"}}).ok());  // the next transaction begins normally
}

TEST_F(StoreRows, OrderedSaveKeepsTheGivenOrderAmongEqualGroups) {
  ASSERT_TRUE(save({{"a", "1", 1}, {"b", "2", 1}, {"c", "3", 2}}, SIZE_MAX, true).ok());
  EXPECT_EQ(stored("rowid"), (std::vector<std::string>{"a={\"t\":\"1\"}", "b={\"t\":\"2\"}", "c={\"t\":\"3\"}"}));
  const auto before = db_.connection().total_changes();
  ASSERT_TRUE(save({{"a", "1", 1}, {"b", "2", 1}, {"c", "3", 2}}, SIZE_MAX, true).ok());
  EXPECT_EQ(db_.connection().total_changes(), before);

  // The rules now give b before a: a moves behind b; c (another group) stays.
  ASSERT_TRUE(save({{"c", "3", 2}, {"b", "2", 1}, {"a", "1", 1}}, SIZE_MAX, true).ok());
  // One change suffices. Putting a back in gives it a higher row id than b. Although c now comes
  // first in the list, its place relative to group 1 does not matter, so it is not rewritten.
  EXPECT_EQ(db_.connection().total_changes(), before + 1);
  EXPECT_EQ(*db_.query_texts("SELECT id FROM security_findings WHERE severity = 1 ORDER BY rowid"),
            (std::vector<std::string>{"b", "a"}));

  // Row ids, and with them the order, survive compaction.
  ASSERT_TRUE(db_.compact().ok());
  EXPECT_EQ(*db_.query_texts("SELECT id FROM security_findings WHERE severity = 1 ORDER BY rowid"),
            (std::vector<std::string>{"b", "a"}));
}

TEST_F(StoreRows, UnreadableRowsAreSkippedAndCountedOnEveryRead) {
  ASSERT_TRUE(save({{"a", "1"}, {"b", "bad"}, {"c", "3"}}).ok());
  // Stands in for a real record decoder: texts containing "bad" give an error, others are passed
  // through.
  auto decode = [](std::string_view text) -> Result<std::string, std::string> {
    if (text.find("bad") != std::string_view::npos) return nolt_shared::err(std::string("unreadable"));
    return std::string(text);
  };
  // The counter adds up over reads and is not reset. The bad row stays in the table and is met
  // again, so the count is 1 after the first round and 2 after the second.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    auto texts = db_.query_texts("SELECT record_json FROM security_findings ORDER BY id");
    ASSERT_TRUE(texts.ok());
    auto records = db_.decode_rows<std::string>(*texts, decode);
    EXPECT_EQ(records, (std::vector<std::string>{"{\"t\":\"1\"}", "{\"t\":\"3\"}"}));
    EXPECT_EQ(db_.unreadable_records(), round);
  }
}

TEST_F(StoreRows, ValueOfTheWrongStorageClassFailsTheRead) {
  // The x'...' literal is a BLOB, and SQLite does not convert blobs to the type of the column. The
  // record in row a is proper text, yet the whole read fails: a wrong storage class is an SQLite
  // error, unlike a text that cannot be decoded, which is skipped and counted.
  ASSERT_TRUE(db_.connection()
                  .execute_script("INSERT INTO security_findings VALUES ('a', 'r', 1, 0, NULL, '{}');"
                                  "INSERT INTO security_findings VALUES ('b', 'r', 1, 0, NULL, x'7b7d');")
                  .ok());
  auto texts = db_.query_texts("SELECT record_json FROM security_findings");
  ASSERT_FALSE(texts.ok());
  EXPECT_EQ(texts.error().code(), "store.sqlite");
  EXPECT_EQ(db_.unreadable_records(), 0u);

  // 2.5 has no exact integer form, so even an INTEGER column keeps it as a REAL, and reading it as
  // a time must fail instead of rounding.
  ASSERT_TRUE(
      db_.connection().execute_script("INSERT INTO network_flows VALUES ('f', 1, 2.5, NULL, 'x', 1, '{}');").ok());
  auto ages = db_.flow_ages();
  ASSERT_FALSE(ages.ok());
  EXPECT_EQ(ages.error().code(), "store.sqlite");
}

TEST_F(StoreRows, AgesDeletesAndPruning) {
  ASSERT_TRUE(db_.connection()
                  .execute_script("INSERT INTO network_flows VALUES ('f2', 1, 20, NULL, 'x', 1, '{}');"
                                  "INSERT INTO network_flows VALUES ('f1', 1, 20, NULL, 'x', 1, '{}');"
                                  "INSERT INTO network_flows VALUES ('f0', 1, 10, NULL, 'x', 1, '{}');"
                                  "INSERT INTO file_flow_correlations VALUES ('f1', '{}');"
                                  "INSERT INTO file_flow_correlations VALUES ('orphan', '{}');"
                                  "INSERT INTO file_activities VALUES ('a', 30, 'p', 4, '{}');")
                  .ok());
  // Ages are sorted by time and then by id. The rows were inserted in the opposite order, so
  // insertion order could not pass.
  EXPECT_EQ(*db_.flow_ages(), (std::vector<RecordAge>{{10, "f0"}, {20, "f1"}, {20, "f2"}}));
  EXPECT_EQ(*db_.file_activity_ages(), (std::vector<RecordAge>{{30, "a"}}));

  const std::vector<std::string> ids{"f1", "nothing"};
  // The id of no row is ignored and not counted. The correlation of f1 goes with its flow, while
  // the orphan stays, because deletion touches only correlations of the ids it was given.
  EXPECT_EQ(*db_.delete_flows(ids), 1u);
  EXPECT_EQ(*db_.query_texts("SELECT flow_id FROM file_flow_correlations"), std::vector<std::string>{"orphan"});
  EXPECT_EQ(*db_.delete_flows({}), 0u);

  // With the cutoff at 20, f0 at 10 goes and f2 at 20 stays. Pruning also removes the orphan, a
  // correlation whose flow does not exist.
  ASSERT_TRUE(db_.prune_before(20).ok());  // a flow seen at the cutoff stays
  EXPECT_EQ(*db_.query_texts("SELECT id FROM network_flows"), std::vector<std::string>{"f2"});
  EXPECT_TRUE(db_.query_texts("SELECT flow_id FROM file_flow_correlations")->empty());
  // The activity at 30 survived the pruning. Naming it twice still counts one deleted row.
  EXPECT_EQ(*db_.delete_file_activities(std::vector<std::string>{"a", "a"}), 1u);
}

// Deletions large enough to take many chunks of changing size delete
// exactly the rows named, with their correlations, and leave no log behind.
TEST(StoreDeletion, ManyChunksDeleteExactlyTheNamedRows) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t record_bytes;
    std::size_t every;  // every n-th stored row is named
    bool with_misses;   // ids of no row, and repeats, among the named
  };
  // The number reported must count rows, not ids. For "small rows, every other", 3000 rows are
  // named, 429 of them twice (i divisible by 14), and 546 ids match no row (i divisible by 11).
  // That makes 3975 ids for 3000 deletions.
  const Case cases[] = {
      {"none named", 300, 100, 0, false},
      {"one chunk's worth and one more", kDeleteChunkRows + 1, 100, 1, false},
      {"small rows, every other", 6000, 200, 2, true},
      {"large rows, all of them", 3000, 3000, 1, false},
      {"large rows, every third", 3000, 3000, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    auto db = open_or_die(dir.database());
    // One transaction around the inserts avoids a commit for every row.
    ASSERT_TRUE(db.connection().execute_script("BEGIN").ok());
    const std::string record(c.record_bytes, 'r');
    std::vector<std::string> named;
    std::set<std::string> kept;
    for (std::size_t i = 0; i < c.rows; ++i) {
      const std::string id = nolt_shared::Uuid::new_v4()->to_string();
      ASSERT_TRUE(db.execute("INSERT INTO network_flows VALUES (?1, 1, ?2, 'app', 'x', 1, ?3)", id,
                             static_cast<std::int64_t>(i), record)
                      .ok());
      ASSERT_TRUE(db.execute("INSERT INTO file_flow_correlations VALUES (?1, '{}')", id).ok());
      if (c.every > 0 && i % c.every == 0) {
        named.push_back(id);
        if (c.with_misses && i % 7 == 0) named.push_back(id);
      } else {
        kept.insert(id);
      }
      if (c.with_misses && i % 11 == 0) named.push_back(nolt_shared::Uuid::new_v4()->to_string());
    }
    ASSERT_TRUE(db.connection().execute_script("COMMIT").ok());
    // The kept set holds exactly the rows that were not named, so the difference counts each named
    // row once, whatever repeats or misses the list contains.
    const std::size_t existing = c.rows - kept.size();
    const auto autocheckpoint = [&] {
      // The automatic checkpoint threshold is a setting of the connection. Comparing it before and
      // after shows that a deletion leaves it as it was.
      return *db.connection().query_row("PRAGMA wal_autocheckpoint", [](auto& s) { return s.column_int64(0); });
    };
    const std::int64_t pages_before_checkpoint = autocheckpoint();

    auto deleted = db.delete_flows(named);
    ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
    EXPECT_EQ(*deleted, existing);
    const auto flows = *db.query_texts("SELECT id FROM network_flows");
    EXPECT_EQ(std::set<std::string>(flows.begin(), flows.end()), kept);
    const auto correlations = *db.query_texts("SELECT flow_id FROM file_flow_correlations");
    EXPECT_EQ(std::set<std::string>(correlations.begin(), correlations.end()), kept);
    // With nothing named, the log may still hold the inserts made above, so its size is not
    // checked.
    if (!named.empty()) {
      EXPECT_EQ(db.disk_size()->log_file, 0u);
    }
    EXPECT_TRUE(db.connection().is_autocommit());
    EXPECT_EQ(autocheckpoint(), pages_before_checkpoint);
  }
}

// A deletion that fails in a later chunk keeps what the chunks before it
// committed, leaves every row of the failed chunk and after it with its
// correlation, and hands the connection back as it found it.
TEST(StoreDeletion, AFailingChunkLeavesWholeRowsAndTheConnectionAsFound) {
  testing::ScratchDir dir;
  auto db = open_or_die(dir.database());
  // SQLite's usual threshold is 1000 pages. Setting 700 lets the check below tell a restored value
  // from one merely reset to the default. The transaction begun here stays open until the COMMIT
  // in the trigger script.
  ASSERT_TRUE(db.connection().execute_script("PRAGMA wal_autocheckpoint=700; BEGIN").ok());
  const std::string record(3000, 'r');
  std::vector<std::string> named;
  for (std::size_t i = 0; i < 3000; ++i) {
    named.push_back(nolt_shared::Uuid::new_v4()->to_string());
    ASSERT_TRUE(db.execute("INSERT INTO network_flows VALUES (?1, 1, ?2, 'app', 'x', 1, ?3)", named.back(),
                           static_cast<std::int64_t>(i), record)
                    .ok());
    ASSERT_TRUE(db.execute("INSERT INTO file_flow_correlations VALUES (?1, '{}')", named.back()).ok());
  }
  const std::size_t failing = 2500;
  // The trigger refuses one row far into the list. RAISE(ABORT) undoes the current statement but
  // leaves its transaction open, so autocommit being on afterwards shows that delete_flows ended
  // the transaction itself.
  ASSERT_TRUE(db.connection()
                  .execute_script("CREATE TRIGGER refuse BEFORE DELETE ON network_flows WHEN OLD.id = '" +
                                  named[failing] + "' BEGIN SELECT RAISE(ABORT, 'refused'); END; COMMIT")
                  .ok());

  auto deleted = db.delete_flows(named);
  ASSERT_FALSE(deleted.ok());
  EXPECT_NE(deleted.error().to_string().find("refused"), std::string::npos) << deleted.error().to_string();
  EXPECT_TRUE(db.connection().is_autocommit());
  EXPECT_EQ(*db.connection().query_row("PRAGMA wal_autocheckpoint", [](auto& s) { return s.column_int64(0); }), 700);

  const auto flows = *db.query_texts("SELECT id FROM network_flows");
  const std::set<std::string> left(flows.begin(), flows.end());
  const auto correlations = *db.query_texts("SELECT flow_id FROM file_flow_correlations");
  // Flows and correlations must match exactly: a chunk removes both or neither, so the failed
  // chunk may not leave one without the other.
  EXPECT_EQ(std::set<std::string>(correlations.begin(), correlations.end()), left);
  // The named rows go in order: what is left is everything from some chunk's
  // start on, and that start is past the first chunk, before the refused row.
  ASSERT_LT(left.size(), named.size() - kDeleteChunkRows + 1);
  const std::size_t gone = named.size() - left.size();
  EXPECT_LE(gone, failing);
  for (std::size_t i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(i);
    // The deleted rows must be an unbroken prefix of the list. If gone were 2000, ids 0 to 1999
    // would be missing and 2000 to 2999 all present.
    EXPECT_EQ(left.contains(named[i]), i >= gone);
  }
  // Each chunk the log took was given back before the next one.
  EXPECT_LE(db.disk_size()->log_file, 2 * kDeleteLogBudgetBytes);
}

TEST_F(StoreRows, ClearKeepsDecisionsAndIdentityAndEmptiesTheLog) {
  const std::string id = *db_.installation_id();
  // Puts a row in every table that clear() is expected to empty and in the three whose rows must
  // survive, so that neither check can pass on an empty table.
  ASSERT_TRUE(db_.connection()
                  .execute_script("INSERT INTO network_flows VALUES ('f', 1, 20, NULL, 'x', 1, '{}');"
                                  "INSERT INTO file_activities VALUES ('a', 30, 'p', 4, '{}');"
                                  "INSERT INTO file_flow_correlations VALUES ('f', '{}');"
                                  "INSERT INTO security_findings VALUES ('s', 'r', 1, 0, NULL, '{}');"
                                  "INSERT INTO host_state VALUES (1, '{}');"
                                  "INSERT INTO trust_state VALUES (1, '{\"trust\":1}');"
                                  "INSERT INTO rule_settings VALUES (1, '{\"rules\":1}');"
                                  "INSERT INTO enforcement_state VALUES (1, '{\"blocked\":1}');"
                                  "INSERT INTO ai_pending VALUES ('p', '{}');"
                                  "INSERT INTO ai_audits VALUES ('p', '{}');"
                                  "INSERT INTO ai_assessments VALUES ('p', '{}');"
                                  "INSERT INTO ai_candidates VALUES ('p', '{}');"
                                  "INSERT INTO ai_profiles VALUES ('p', '{}');")
                  .ok());
  ASSERT_TRUE(db_.clear(std::string("{\"reset\":true}")).ok());
  for (const char* table :
       {"network_flows", "file_activities", "file_flow_correlations", "security_findings", "host_state", "ai_pending",
        "ai_audits", "ai_assessments", "ai_candidates", "ai_profiles"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(*db_.count_rows(table), 0u);
  }
  // The text handed to clear() becomes the only ai_metadata row, while the trust, rule and
  // enforcement records keep their exact content.
  EXPECT_EQ(*db_.query_texts("SELECT record_json FROM ai_metadata"), std::vector<std::string>{"{\"reset\":true}"});
  EXPECT_EQ(*db_.query_texts("SELECT record_json FROM trust_state"), std::vector<std::string>{"{\"trust\":1}"});
  EXPECT_EQ(*db_.query_texts("SELECT record_json FROM rule_settings"), std::vector<std::string>{"{\"rules\":1}"});
  EXPECT_EQ(*db_.query_texts("SELECT record_json FROM enforcement_state"), std::vector<std::string>{"{\"blocked\":1}"});
  EXPECT_EQ(*db_.installation_id(), id);
  // SQLite keeps the log file while the connection is open, so an emptied log shows as a file of
  // length 0, not as a missing one.
  EXPECT_EQ(std::filesystem::file_size(dir_.database() + "-wal"), 0u);
}

TEST_F(StoreRows, ClearWithACheckpointThatCannotRunStillReportsTheClear) {
  ASSERT_TRUE(
      db_.connection().execute_script("INSERT INTO network_flows VALUES ('f', 1, 20, NULL, 'x', 1, '{}');").ok());
  // A second connection holding a read transaction keeps the checkpoint from
  // truncating; the clear itself is committed and must be reported as done.
  auto reader = sqlite::Connection::open(dir_.database());
  // BEGIN alone takes no snapshot; the SELECT starts the read that pins the log. The timeouts of 0
  // on both connections make a blocked checkpoint give up at once instead of waiting out the
  // store's 5000 ms.
  ASSERT_TRUE(reader->execute_script("PRAGMA busy_timeout=0; BEGIN; SELECT COUNT(*) FROM network_flows;").ok());
  ASSERT_TRUE(db_.connection().execute_script("PRAGMA busy_timeout=0;").ok());
  EXPECT_TRUE(db_.clear(std::nullopt).ok());
  EXPECT_EQ(*db_.count_rows("network_flows"), 0u);
}

TEST_F(StoreRows, ClearLogsACheckpointThatLeftTheLogInPlace) {
  {
    // The first capture covers a clear that nothing blocks, which must log nothing. Its block ends
    // before the second capture starts.
    nolt_platform::ScopedLogCapture log;
    ASSERT_TRUE(db_.clear(std::nullopt).ok());
    EXPECT_TRUE(log.records().empty());
  }
  ASSERT_TRUE(
      db_.connection().execute_script("INSERT INTO network_flows VALUES ('f', 1, 20, NULL, 'x', 1, '{}');").ok());
  auto reader = sqlite::Connection::open(dir_.database());
  ASSERT_TRUE(reader->execute_script("PRAGMA busy_timeout=0; BEGIN; SELECT COUNT(*) FROM network_flows;").ok());
  ASSERT_TRUE(db_.connection().execute_script("PRAGMA busy_timeout=0;").ok());
  // Capturing starts after the set-up, so the records come from this clear alone.
  nolt_platform::ScopedLogCapture log;
  EXPECT_TRUE(db_.clear(std::nullopt).ok());
  EXPECT_EQ(*db_.count_rows("network_flows"), 0u);
  const auto records = log.records();
  // The clear still returns success, so this one error record is what tells that the log was not
  // truncated.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, nolt_platform::LogLevel::error);
  EXPECT_NE(records[0].message.find("could not truncate the log"), std::string::npos) << records[0].message;
}

}  // namespace
}  // namespace nolt_store
