/*
 * Tests the saving and loading of the AI state through SqliteStore, against a real database file.
 * The fixture opens a new store in a scratch directory for each test; put() plants rows without
 * going through a save, and StatementLog records the SQL that a save runs. The last test works
 * without the fixture: it kills a saving child process again and again and checks that one
 * complete state is left each time.
 */
#include "core/store/ai_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "core/store/sqlite_store.h"
#include "core/store/test_support.h"

namespace nolt_store {
namespace {

using nolt_ai::session::AuditRecord;
using nolt_ai::session::LocalState;
using nolt_ai::session::Metadata;
using nolt_ai::session::PendingRequest;

// Zero padding makes the ids sort as text in the order of their numbers, so a list in falling
// order differs from key order. The text is 36 characters long and fits the buffer with its
// terminator.
std::string uuid_text(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

PendingRequest pending(int n) {
  PendingRequest p;
  p.prepared.id = uuid_text(n);
  p.prepared.body = {123, 125};
  p.prepared.case_count = 1;
  return p;
}

// The status is what tests vary to change a row's text while its key stays the same.
AuditRecord audit(int n, std::string status = "sent") {
  // clang-format off
  return AuditRecord{uuid_text(n), {1, 2, 3}, "https://example.com/v1/chat/completions", n, std::move(status),
                     std::nullopt};
  // clang-format on
}

// Counts the statements that reach one table, by their text.
struct StatementLog {
  std::vector<std::string> statements;
  // For SQLITE_TRACE_STMT, SQLite passes the pointer given at registration second, here the log
  // itself, and the prepared statement third.
  static int trace(unsigned, void* self, void* stmt, void*) {
    // The expanded text is a copy that must be released with sqlite3_free, and it is null when
    // SQLite cannot build it, for example when memory runs out.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) {
      static_cast<StatementLog*>(self)->statements.emplace_back(sql);
      sqlite3_free(sql);
    }
    return 0;
  }
  // The table is matched as a substring, so one call can cover several tables: the prefix DELETE
  // with ai_ counts deletions from all of the AI tables.
  std::size_t count(std::string_view prefix, std::string_view table) const {
    std::size_t n = 0;
    for (const auto& s : statements) {
      if (s.starts_with(prefix) && s.find(table) != std::string::npos) ++n;
    }
    return n;
  }
};

class AiStateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStore::open(dir_.database());
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(*opened));
  }
  StoreDatabase& db() { return store_->database(); }
  // Writes past the save's checks, so a test can store broken or over-long text. A failed ASSERT
  // leaves only this helper; the calling test runs on.
  void put(std::string_view table, const std::string& id, const std::string& json) {
    ASSERT_TRUE(db().execute("INSERT INTO " + std::string(table) + "(id, record_json) VALUES (?1, ?2)", id, json).ok());
  }

  // Declared before store_, so the store is destroyed first and the directory object after it.
  testing::ScratchDir dir_;
  std::optional<SqliteStore> store_;
};

TEST_F(AiStateStore, NewDatabaseGivesTheFreshState) {
  auto state = store_->load_ai_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, LocalState{});
  // A missing metadata row is not an unreadable one, so nothing is counted.
  EXPECT_EQ(store_->unreadable_records(), 0u);
}

// Both lists are saved with falling ids, so a load that sorted by key instead of rowid would
// return them reversed and fail.
TEST_F(AiStateStore, SavedStateReadsBackInOrder) {
  LocalState s;
  s.metadata.configuration.enabled = true;
  s.metadata.used_cases = 3;
  s.metadata.seen_pairs = {{"k", 5}};
  s.metadata.novelty.observe("key", 1000, 1000);
  for (int i = 20; i > 0; --i) s.audits.push_back(audit(i));  // keys in falling order
  s.pending = {pending(2), pending(1)};
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  // Rewrite one early record: it must keep its place.
  s.audits[0].status = "completed";
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  auto back = store_->load_ai_state();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST_F(AiStateStore, ASecondSaveWritesOnlyTheDifference) {
  LocalState s;
  s.audits = {audit(1), audit(2), audit(3)};
  s.pending = {pending(1)};
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  StatementLog log;
  sqlite3* raw = db().connection().handle();
  sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, &StatementLog::trace, &log);
  // The metadata upsert runs even when nothing differs, so the test compares the number of changed
  // rows and not just the statements.
  const int changes_before = sqlite3_total_changes(raw);
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  EXPECT_EQ(sqlite3_total_changes(raw), changes_before);
  EXPECT_EQ(log.count("INSERT INTO ai_audits", "ai_audits"), 0u);
  EXPECT_EQ(log.count("DELETE", "ai_"), 0u);

  log.statements.clear();
  s.audits[1].status = "failed";
  // Audit 2 has a new status and audit 3 is gone, so one upsert and one deletion are expected,
  // with the pending table left alone.
  s.audits.erase(s.audits.begin() + 2);
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  EXPECT_EQ(log.count("INSERT INTO ai_audits", "ai_audits"), 1u);
  EXPECT_EQ(log.count("DELETE FROM ai_audits", "ai_audits"), 1u);
  EXPECT_EQ(log.count("INSERT INTO ai_pending", "ai_pending"), 0u);
  EXPECT_EQ(log.count("DELETE FROM ai_pending", "ai_pending"), 0u);
  // The connection belongs to the fixture and outlives the log, so the callback is removed before
  // its target goes away.
  sqlite3_trace_v2(raw, 0, nullptr, nullptr);
}

TEST_F(AiStateStore, RefusesToSaveAStateBeyondItsBounds) {
  LocalState saved;
  saved.audits = {audit(1)};
  ASSERT_TRUE(store_->save_ai_state(saved).ok());
  // Each case breaks one bound of an otherwise default state, and the row counts go over by one:
  // 17 against 16, 257 against 256 and 201 against 200. The lambdas capture nothing, so they
  // convert to plain function pointers.
  struct Case {
    const char* name;
    void (*change)(LocalState&);
  };
  // clang-format off
  const Case cases[] = {
      {"17 pending", [](LocalState& s) { for (int i = 0; i < 17; ++i) s.pending.push_back(pending(i)); }},
      {"257 audits", [](LocalState& s) { for (int i = 0; i < 257; ++i) s.audits.push_back(audit(i)); }},
      {"201 candidates", [](LocalState& s) { s.host_candidates.resize(201); }},
      {"4097 seen pairs",
       [](LocalState& s) { for (int i = 0; i < 4097; ++i) s.metadata.seen_pairs.emplace(std::to_string(i), 1); }},
      {"invalid novelty", [](LocalState& s) { s.metadata.novelty.entries.emplace("x", 1); }},
      {"negative observation start", [](LocalState& s) { s.metadata.network_observations_after = -1; }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s;
    c.change(s);
    auto r = store_->save_ai_state(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::kAiState);
    // The state saved earlier must still load unchanged, which shows that the refused save wrote
    // nothing.
    EXPECT_EQ(*store_->load_ai_state(), saved);
  }
}

TEST_F(AiStateStore, LoadingSkipsAndCountsWhatItCannotUse) {
  // Against the cap of 16, rows 1 to 16 load, row 17 is read and counted, and rows 18 to 20 lie
  // beyond the query's LIMIT.
  for (int i = 1; i <= 20; ++i) put("ai_pending", uuid_text(i), pending(i).to_json());
  put("ai_audits", "bad", "{\"id\":");
  nolt_ai::profiles::CachedProfile profile;
  profile.key = "domain:example.com";
  profile.profile = nolt_ai::profiles::DomainProfile{"example.com", std::nullopt};
  std::string fits = profile.to_json();
  // The letter needs no JSON escape, so each one adds a single byte and the padding brings the
  // text to exactly the 4096-byte limit, which is still accepted.
  profile.catalog_version = std::string(4096 - fits.size(), 'v');
  ASSERT_EQ(profile.to_json().size(), 4096u);
  put("ai_profiles", "a", profile.to_json());
  profile.catalog_version += "v";
  // The new key is as long as the old one, so the extra letter alone takes the text to 4097 bytes,
  // one too many.
  profile.key = "domain:examplf.com";
  ASSERT_EQ(profile.to_json().size(), 4097u);
  put("ai_profiles", "b", profile.to_json());
  auto state = store_->load_ai_state();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->pending.size(), 16u);
  EXPECT_EQ(state->pending.front().prepared.id, uuid_text(1));
  EXPECT_EQ(state->pending.back().prepared.id, uuid_text(16));
  EXPECT_TRUE(state->audits.empty());
  EXPECT_EQ(state->profiles.profiles().size(), 1u);
  EXPECT_EQ(store_->unreadable_records(), 3u);  // row 17, the bad audit, the long profile
}

TEST_F(AiStateStore, UnusableMetadataGivesTheFreshOneAndIsCounted) {
  // Starts from metadata with non-default values and spoils one thing, so a load that kept any of
  // those values would not equal the fresh metadata.
  auto with = [](auto change) {
    Metadata m;
    m.configuration.enabled = true;
    m.used_cases = 9;
    change(m);
    return m.to_json();
  };
  const std::string cases[] = {
      "{not json",
      with([](Metadata& m) {
        for (int i = 0; i < 4097; ++i) m.seen_pairs.emplace(std::to_string(i), 1);
      }),
      with([](Metadata& m) { m.network_observations_after = -1; }),
      with([](Metadata& m) { m.configuration.daily_case_limit = 0; }),
      with([](Metadata& m) { m.novelty.entries.emplace("x", 1); }),
  };
  std::uint64_t counted = 0;
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // The id is always 1, so each case replaces the row of the one before.
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO ai_metadata(id, record_json) VALUES (1, ?1)", text).ok());
    auto state = store_->load_ai_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->metadata, Metadata{});
    // The count runs on across loads of the same store: it is 1 after the first case and 5 after
    // the last.
    EXPECT_EQ(store_->unreadable_records(), ++counted);
  }
}

TEST_F(AiStateStore, ClearKeepsSettingsAndBudgetOnly) {
  LocalState s;
  s.metadata.configuration.enabled = true;
  s.metadata.used_cases = 4;
  s.metadata.budget_day = 7;
  s.metadata.seen_pairs = {{"k", 1}};
  s.metadata.novelty.observe("key", 1000, 1000);
  s.metadata.network_observations_after = 5;
  s.audits = {audit(1)};
  s.pending = {pending(1)};
  ASSERT_TRUE(store_->save_ai_state(s).ok());
  ASSERT_TRUE(store_->clear().ok());
  auto back = store_->load_ai_state();
  ASSERT_TRUE(back.ok());
  // Derived from the saved metadata by removing just the three cleared parts, so losing anything
  // else would fail the comparison.
  Metadata want = s.metadata;
  want.seen_pairs.clear();
  want.novelty.clear();
  want.network_observations_after.reset();
  EXPECT_EQ(back->metadata, want);
  EXPECT_TRUE(back->audits.empty());
  EXPECT_TRUE(back->pending.empty());
}

// The child saves a changing state over and over until it is killed.
[[noreturn]] void save_until_killed(const std::string& path, int report_fd) {
  auto store = SqliteStore::open(path);
  // _exit leaves at once, without destructors or exit handlers, and the codes 2, 3 and 4 tell an
  // open, a save and a report failure apart.
  if (!store) _exit(2);
  for (std::uint32_t n = 1;; ++n) {
    LocalState s;
    s.metadata.used_cases = n;
    // The number of audits and their status both follow from n, so rows of two saves cannot pass
    // for one: n = 9 gives two audits with status 9. At n = 14 there are none, so the saves delete
    // rows as well as add them.
    for (std::uint32_t i = 0; i < n % 7; ++i) s.audits.push_back(audit(static_cast<int>(i), std::to_string(n)));
    if (!store->save_ai_state(s)) _exit(3);
    // A number is reported only after its save has returned, so each reported number stands for a
    // finished save.
    if (write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

TEST(AiStateCrash, KilledSaverLeavesOneWholeSavedState) {
  // All rounds share one directory, so each child starts on the database that the previous kill
  // left behind.
  testing::ScratchDir dir;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto reported = testing::run_until_killed([&](int fd) { save_until_killed(dir.database(), fd); }, 5 + round * 7);
    ASSERT_TRUE(reported.has_value());
    auto store = SqliteStore::open(dir.database());
    ASSERT_TRUE(store.ok());
    auto state = store->load_ai_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(store->unreadable_records(), 0u);
    const std::uint32_t n = state->metadata.used_cases;
    if (!reported->empty()) {
      // The kill can fall between a save and its report, so the stored number may be ahead of the
      // last one reported. With no report at all, the store may still hold the state of an earlier
      // round, so there is nothing to compare.
      EXPECT_GE(n, reported->back());
    }
    // The metadata and the audits must agree on the same n; a half-applied save would pair the
    // number of one save with the rows of another.
    ASSERT_EQ(state->audits.size(), n % 7);
    for (const auto& a : state->audits) EXPECT_EQ(a.status, std::to_string(n));
  }
}

}  // namespace
}  // namespace nolt_store
