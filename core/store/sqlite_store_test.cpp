/*
 * Exercises SqliteStore on a database in a scratch directory, both through its own calls and
 * through raw SQL on the same connection. Small builders make records that differ by a number or
 * an id, and records are mostly compared by their serialized text. The longest tests run a list of
 * write steps in order on one store; after a step they compare the reads that may reuse decoded
 * rows with reads taken afresh, and the two ways of walking correlations with the joined read.
 * Other tests cover ordering, saves that write just the differences, rollback after a failure,
 * unreadable rows and what a clear keeps. RowCache is also tested alone, without a database.
 */
#include "core/store/sqlite_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include "core/records/records.h"
#include "core/store/test_support.h"

namespace nolt_store {
namespace {

namespace domain = nolt_schema::domain;
namespace host = nolt_schema::host;

// The lowest possible `since`: no timestamp can be smaller, so the time filter excludes nothing.
constexpr std::int64_t kEverything = std::numeric_limits<std::int64_t>::min();

// Equal numbers give equal ids. The two fixed bytes set the version 4 and variant bits of a
// well-formed UUID, and since the number fills the last byte, ids sort in the order of their
// numbers, which the tie and range checks below rely on.
nolt_shared::Uuid uuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = n;
  return nolt_shared::Uuid(b);
}

// Reads order and filter flows by the last-seen time, so that is the varying time here; first-seen
// stays at 1. The parse result is dereferenced unchecked, so `ip` must be a valid address.
domain::NetworkFlow flow(std::uint8_t n, std::int64_t last_seen, const char* ip = "192.0.2.1") {
  domain::NetworkFlow f;
  f.id = uuid(n);
  f.first_seen_unix_ms = 1;
  f.last_seen_unix_ms = last_seen;
  domain::ApplicationIdentity app;
  app.stable_id = "bundle:org.example.app";
  f.application = app;
  f.destination.ip_address = *nolt_shared::IpAddress::parse(ip);
  f.destination.port = 443;
  f.collector_version = "1.0";
  return f;
}

// The rule id follows from the id, so "a" gives "rule.a"; the rows inserted by hand further down
// repeat that value in their own column and must stay in step with it.
domain::SecurityFinding finding(const std::string& id, domain::Severity severity, std::int64_t detected_at) {
  domain::SecurityFinding f;
  f.id = id;
  f.rule_id = "rule." + id;
  f.severity = severity;
  f.detected_at_unix_ms = detected_at;
  f.title_key = "title";
  return f;
}

// The id is fixed, so storing this record twice updates one row. No process id is set, which lets
// a later upsert show a null column being filled.
domain::FileActivityRecord activity() {
  domain::FileActivityRecord a;
  a.id = uuid(9);
  a.timestamp_unix_ms = 42;
  a.process_instance_id = "proc-1";
  a.path = "/tmp/x";
  a.executable_path = "/bin/cat";
  return a;
}

template <typename T>
std::string text_of(const T& record) {
  // Comparing this text covers whatever fields serialization writes, so a test need not list them.
  return *records::serialize(record);
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  // Needs `dir_` constructed first, since the database path comes from it.
  SqliteStoreTest() : store_(std::move(*SqliteStore::open(dir_.database()))) {}

  sqlite::Connection& sql() { return store_.database().connection(); }
  // Returns one string per row, so a query over several columns joins them with `||` into a single
  // text.
  std::vector<std::string> column(const std::string& query) { return *store_.database().query_texts(query); }
  // SQLite's running count of rows changed on this connection. It does not restart at a statement,
  // so tests take a value beforehand and compare the difference.
  std::int64_t changes() { return sql().total_changes(); }
  void run(std::string_view script) {
    auto r = sql().execute_script(script);
    // A fatal assertion in a helper leaves the helper, not the test that called it: after a
    // failing script the test is marked failed but goes on with its next line.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::vector<std::string> finding_ids() {
    // A limit of -1 means no limit, here and in the other reads.
    auto findings = store_.recent_findings(kEverything, -1);
    std::vector<std::string> ids;
    for (const auto& f : *findings) ids.push_back(f.id);
    return ids;
  }

  // Declared before `store_` on purpose: members are destroyed in reverse order, so the database
  // is closed before its directory goes away.
  testing::ScratchDir dir_;
  SqliteStore store_;
};

TEST_F(SqliteStoreTest, FlowsAreUpsertedWithTheirColumns) {
  auto first = flow(1, 100);
  ASSERT_TRUE(store_.upsert_flow(first).ok());
  // Same id as the first flow, but with another address, a later time and no application, so an
  // update that left out one of these columns would show an old value.
  auto second = flow(1, 200, "2001:db8:0:0:0:0:0:1");
  second.application.reset();
  ASSERT_TRUE(store_.upsert_flow(second).ok());
  // In SQL, joining NULL with `||` makes the whole text NULL, hence the ifnull around the
  // application id. The address was given in its long form and is expected in the shortened one,
  // 2001:db8::1.
  EXPECT_EQ(column("SELECT id || '|' || last_seen_unix_ms || '|' || ifnull(application_id, 'NULL') || '|' || "
                   "destination_ip || '|' || destination_port FROM network_flows"),
            std::vector<std::string>{uuid(1).to_string() + "|200|NULL|2001:db8::1|443"});
  EXPECT_EQ(column("SELECT record_json FROM network_flows"), std::vector<std::string>{text_of(second)});
}

TEST_F(SqliteStoreTest, PagesAreNewestFirstWithTiesByIdAndSkipUnreadableRows) {
  // Stored in the order 3, 1, 2, with flows 1 and 2 both at 100 and flow 3 at 50. The expected
  // order 1, 2, 3 therefore cannot come from the order of insertion.
  for (std::uint8_t n : {3, 1, 2}) ASSERT_TRUE(store_.upsert_flow(flow(n, n == 3 ? 50 : 100)).ok());
  // A text that is valid JSON but no flow. Its time of 70 places it between the tied flows and
  // flow 3, in the middle of the page.
  run("INSERT INTO network_flows VALUES ('zz', 1, 70, NULL, '192.0.2.1', 1, '{}');");
  // Two rounds show that the unreadable row is counted again at a second read: the counter stands
  // at 1, then at 2.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    auto page = store_.recent_flows_page(kEverything, -1, 0);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->size(), 3u);
    EXPECT_EQ((*page)[0].id, uuid(1));
    EXPECT_EQ((*page)[1].id, uuid(2));
    EXPECT_EQ((*page)[2].id, uuid(3));
    EXPECT_EQ(store_.unreadable_records(), round);
  }
  // Limit and offset count stored rows, not decoded ones. The page covers 'zz' and flow 3, and
  // dropping 'zz' leaves one record, so a page shorter than its limit does not mean that the end
  // is reached.
  auto second_page = store_.recent_flows_page(kEverything, 2, 2);  // rows 3 and 4: 'zz' and flow 3
  ASSERT_EQ(second_page->size(), 1u);
  EXPECT_EQ((*second_page)[0].id, uuid(3));
  // Rows at 100, 100 and 70 pass a `since` of 60, and the one at 70 is unreadable, which leaves
  // two; flow 3 at 50 is filtered out.
  EXPECT_EQ(store_.recent_flows_page(60, -1, 0)->size(), 2u);

  // A blob where text belongs is treated differently from text that does not decode: the whole
  // read fails with store.sqlite instead of skipping the row.
  run("INSERT INTO network_flows VALUES ('blob', 1, 70, NULL, '192.0.2.1', 1, x'7b7d');");
  auto failed = store_.recent_flows_page(kEverything, -1, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "store.sqlite");
}

TEST_F(SqliteStoreTest, FileActivitiesRoundTrip) {
  domain::FileActivityRecord a = activity();
  ASSERT_TRUE(store_.upsert_file_activity(a).ok());
  // The first upsert left the process id unset; the second, under the same id, must fill the
  // column as well as the JSON.
  a.process_id = 77;
  ASSERT_TRUE(store_.upsert_file_activity(a).ok());
  EXPECT_EQ(column("SELECT process_instance_id || '|' || process_id FROM file_activities"),
            std::vector<std::string>{"proc-1|77"});
  auto page = store_.recent_file_activities_page(kEverything, -1, 0);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(text_of((*page)[0]), text_of(a));
}

template <typename T>
std::vector<std::string> texts_of(const Result<std::vector<T>, StoreError>& records) {
  std::vector<std::string> texts;
  // A failed read turns into a single text with its message, so a comparison with the expected
  // texts prints the reason instead of dereferencing an error.
  if (!records) return {"error: " + records.error().message()};
  for (const T& record : *records) texts.push_back(text_of(record));
  return texts;
}

// The kept read must give what a fresh read of the stored text gives, after
// any write, whichever statement makes it: the cache may only ever save work.
TEST_F(SqliteStoreTest, KeptFlowsEqualStoredFlowsAfterEveryKindOfWrite) {
  const auto stored_text = [](std::uint8_t n, std::int64_t last_seen, const char* ip) {
    return "'" + text_of(flow(n, last_seen, ip)) + "'";
  };
  const auto replace_row = [&](std::uint8_t n, std::int64_t last_seen, const char* ip) {
    // INSERT OR REPLACE deletes the old row unseen by any hook and adds the record under a new rowid.
    run("INSERT OR REPLACE INTO network_flows VALUES ('" + uuid(n).to_string() + "', 1, " + std::to_string(last_seen) +
        ", NULL, '" + ip + "', 443, " + stored_text(n, last_seen, ip) + ");");
  };
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps build on each other: they run in this order on one store, and the reads after one
  // step fill the cache that the next step has to make stale. Moving or removing a step changes
  // what the later ones test.
  const std::vector<Step> steps{
      {"new flows",
       [&] {
         for (std::uint8_t n = 1; n <= 6; ++n) ASSERT_TRUE(store_.upsert_flow(flow(n, 100 + n)).ok());
       }},
      {"a read flow upserted again", [&] { ASSERT_TRUE(store_.upsert_flow(flow(3, 103, "192.0.2.3")).ok()); }},
      {"a read flow's text rewritten by hand",
       [&] {
         run("UPDATE network_flows SET record_json = " + stored_text(4, 104, "192.0.2.4") + " WHERE id = '" +
             uuid(4).to_string() + "';");
       }},
      {"a row replaced under a new rowid", [&] { replace_row(5, 105, "192.0.2.5"); }},
      {"rows renumbered by a compaction",
       [&] {
         // Replacing flow 1 first leaves a gap in the rowids, so the compaction has something to
         // renumber. A row cached under its old number must not be handed out for whichever row
         // has that number now.
         replace_row(1, 101, "192.0.2.11");
         ASSERT_TRUE(store_.compact().ok());
       }},
      {"a text that no longer decodes",
       [&] { run("UPDATE network_flows SET record_json = '{}' WHERE id = '" + uuid(2).to_string() + "';"); }},
      {"flows deleted", [&] { ASSERT_EQ(*store_.delete_flows(std::vector<std::string>{uuid(6).to_string()}), 1u); }},
      {"flows pruned", [&] { ASSERT_TRUE(store_.prune_before(102).ok()); }},
      {"a rolled-back write",
       [&] {
         // There is no commit, so the transaction is rolled back when this lambda returns. The
         // comparisons in the loop below then run against the restored text, after the read inside
         // the transaction has had the chance to cache the new one.
         auto transaction = sqlite::Transaction::begin(sql(), sqlite::Transaction::Mode::kDeferred);
         ASSERT_TRUE(transaction.ok());
         ASSERT_TRUE(store_.upsert_flow(flow(3, 103, "198.51.100.3")).ok());
         // Read inside the transaction, the new text shows; once rolled back it must not.
         EXPECT_EQ(texts_of(store_.recent_flows_kept(kEverything, -1)),
                   texts_of(store_.recent_flows_page(kEverything, -1, 0)));
       }},
      {"everything cleared and the same rowids given to other flows",
       [&] {
         // An emptied table hands out rowids from the start again, so flows 7 to 9 get numbers
         // that earlier flows had. A rowid alone therefore cannot identify a cached row.
         ASSERT_TRUE(store_.clear().ok());
         for (std::uint8_t n = 7; n <= 9; ++n) ASSERT_TRUE(store_.upsert_flow(flow(n, 200 + n)).ok());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // The unlimited read comes first, so the read of two rows meets a cache that already holds
    // more than it needs.
    for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{2}}) {
      const std::uint64_t unreadable = store_.unreadable_records();
      const auto kept = texts_of(store_.recent_flows_kept(kEverything, limit));
      // Must be taken before the fresh read below, which counts its own unreadable rows. With one
      // such row and a counter at 5, the kept read moves it to 6 and the fresh read to 7: this
      // value is 1, and 7 - 5 - 1 is also 1.
      const std::uint64_t kept_unreadable = store_.unreadable_records() - unreadable;
      EXPECT_EQ(kept, texts_of(store_.recent_flows_page(kEverything, limit, 0)));
      // An unreadable row is counted at every read, as a fresh read counts it.
      EXPECT_EQ(kept_unreadable, store_.unreadable_records() - unreadable - kept_unreadable);
      // A second kept read can be served from what the first one left behind and must still give
      // the same texts.
      EXPECT_EQ(texts_of(store_.recent_flows_kept(kEverything, limit)), kept);
      // A piece made at an earlier read must still be its row's own.
      for (int read = 0; read < 2; ++read) {
        std::vector<std::string> pieces;
        ASSERT_TRUE(store_
                        .each_recent_flow(kEverything, limit,
                                          [&](const domain::NetworkFlow& f, std::string& piece) {
                                            // The piece belongs to the row and survives between
                                            // reads, so it is built just when empty. This relies
                                            // on a changed row arriving with an empty piece.
                                            if (piece.empty()) piece = text_of(f);
                                            pieces.push_back(piece);
                                          })
                        .ok());
        EXPECT_EQ(pieces, kept) << read;
      }
    }
  }
}

TEST_F(SqliteStoreTest, KeptFileActivitiesFollowTheirWrites) {
  domain::FileActivityRecord a = activity();
  ASSERT_TRUE(store_.upsert_file_activity(a).ok());
  EXPECT_EQ(texts_of(store_.recent_file_activities_kept(kEverything, -1)), std::vector{text_of(a)});
  a.path = "/tmp/y";
  ASSERT_TRUE(store_.upsert_file_activity(a).ok());
  EXPECT_EQ(texts_of(store_.recent_file_activities_kept(kEverything, -1)), std::vector{text_of(a)});
  // The record is at 42, so a `since` of 43 leaves it out although it was cached by the reads
  // before.
  EXPECT_EQ(texts_of(store_.recent_file_activities_kept(43, -1)), std::vector<std::string>{});
  ASSERT_EQ(*store_.delete_file_activities(std::vector<std::string>{a.id.to_string()}), 1u);
  EXPECT_EQ(texts_of(store_.recent_file_activities_kept(kEverything, -1)), std::vector<std::string>{});
}

// The newest rows move on as rows arrive: the cache must keep what a read
// uses and stay near its size, however long the window runs.
TEST(RowCache, HoldsAboutOneReadOfASlidingWindow) {
  RowCache<int> cache;
  // Each read covers 1000 rows and starts 30 further on, so from the second read on 970 rows are
  // known and 30 are new.
  constexpr std::int64_t kWindow = 1'000, kStep = 30;
  std::size_t most = 0;
  // Runs 100 reads starting at 0, 30, and so on up to 2970. A cache that dropped nothing would end
  // with 3970 entries.
  for (std::int64_t first = 0; first < 100 * kStep; first += kStep) {
    std::size_t found = 0;
    for (std::int64_t rowid = first; rowid < first + kWindow; ++rowid) {
      const std::string id = std::to_string(rowid);
      if (const auto* kept = cache.find(rowid, id)) {
        EXPECT_EQ(kept->record, rowid);
        ++found;
      } else {
        cache.keep(rowid, id, static_cast<int>(rowid));
      }
    }
    // The first read meets an empty cache, so the expected 970 hits hold from the second read on.
    if (first > 0) {
      EXPECT_EQ(found, static_cast<std::size_t>(kWindow - kStep));
    }
    // Marks the end of a read and passes its row count. The size is taken after this call, so the
    // bound below applies between reads, not while one is running.
    cache.end_read(kWindow);
    most = std::max(most, cache.size());
  }
  // With these numbers the cache may hold 1000 + 250 + 64 = 1314 entries: one read, a quarter more
  // and a small fixed allowance.
  EXPECT_LE(most, static_cast<std::size_t>(kWindow + kWindow / 4 + 64));
  // Rowid 0 was used by the first read alone and must have been dropped long ago.
  EXPECT_EQ(cache.find(0, "0"), nullptr);
  // Rowid 2999 lies in the last window, 2970 to 3969, so it is still held. Asking for it with
  // another id must miss, which protects against a rowid that was given to a different row.
  EXPECT_EQ(cache.find(100 * kStep - 1, "other id"), nullptr);
}

TEST_F(SqliteStoreTest, FindingsSaveDifferentiallyInSeverityOrder) {
  const std::vector<domain::SecurityFinding> findings{
      finding("low-now", domain::Severity::low, 2000),
      finding("critical-yesterday", domain::Severity::critical, 1000),
      finding("tie-b", domain::Severity::medium, 1500),
      finding("tie-a", domain::Severity::medium, 1500),
  };
  ASSERT_TRUE(store_.replace_findings(findings).ok());
  // Severity outranks time: the critical finding at 1000 comes before the low one at 2000. The two
  // medium findings tie at 1500 and keep the order they were given in, "tie-b" first, which
  // sorting by id would reverse.
  EXPECT_EQ(finding_ids(), (std::vector<std::string>{"critical-yesterday", "tie-b", "tie-a", "low-now"}));
  // The severity column holds a number that grows with severity, so sorting by it in descending
  // order gives the read order.
  EXPECT_EQ(column("SELECT id || '=' || severity FROM security_findings WHERE id IN ('low-now', "
                   "'critical-yesterday') ORDER BY id"),
            (std::vector<std::string>{"critical-yesterday=4", "low-now=1"}));

  const auto before = changes();
  ASSERT_TRUE(store_.replace_findings(findings).ok());
  // Saving an identical set must not touch a single row, not even to rewrite the order of ties.
  EXPECT_EQ(changes(), before);

  // The rules swap the tie: the read order follows, at the cost of one row.
  const std::vector<domain::SecurityFinding> swapped{findings[1], findings[3], findings[2], findings[0]};
  // `before` still serves as the baseline, because the identical save above added nothing to the
  // count.
  ASSERT_TRUE(store_.replace_findings(swapped).ok());
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(finding_ids(), (std::vector<std::string>{"critical-yesterday", "tie-a", "tie-b", "low-now"}));

  // An empty list is a full replacement like the others and removes the stored findings.
  ASSERT_TRUE(store_.replace_findings({}).ok());
  EXPECT_TRUE(finding_ids().empty());
}

TEST_F(SqliteStoreTest, FailedFindingsSaveLeavesTheOldSet) {
  const std::vector<domain::SecurityFinding> old{finding("a", domain::Severity::high, 1),
                                                 finding("b", domain::Severity::high, 2)};
  ASSERT_TRUE(store_.replace_findings(old).ok());
  // The trigger makes one insert fail in the middle of a save. RAISE(ABORT) undoes the failing
  // statement but leaves the transaction open, so the store has to roll back the rest itself.
  run("CREATE TRIGGER poison BEFORE INSERT ON security_findings WHEN NEW.id = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;");
  const std::vector<domain::SecurityFinding> next{finding("c", domain::Severity::low, 3),
                                                  finding("poison", domain::Severity::low, 4)};
  auto r = store_.replace_findings(next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "store.sqlite");
  EXPECT_NE(r.error().message().find("poisoned row"), std::string::npos);
  // Both old findings are back and neither new one stayed. They share a severity, so "b" at 2
  // comes before "a" at 1.
  EXPECT_EQ(finding_ids(), (std::vector<std::string>{"b", "a"}));
  // Autocommit is on again only when no transaction is left open; otherwise later writes would
  // silently join the failed one.
  EXPECT_TRUE(sql().is_autocommit());
}

TEST_F(SqliteStoreTest, CorrelationsFollowTheirFlows) {
  ASSERT_TRUE(store_.upsert_flow(flow(1, 100)).ok());
  ASSERT_TRUE(store_.upsert_flow(flow(2, 10)).ok());
  std::vector<domain::FileFlowCorrelation> correlations(3);
  for (std::uint8_t n = 0; n < 3; ++n) {
    // Correlations are made for flows 1, 2 and 3, but flow 3 is not stored. Adding 1 yields an
    // int, hence the cast back.
    correlations[n].flow_id = uuid(static_cast<std::uint8_t>(n + 1));
    correlations[n].explanation_key = "k";
  }
  ASSERT_TRUE(store_.replace_correlations(correlations).ok());
  auto recent = store_.recent_correlations(50, -1);  // flow 2 is too old, flow 3 has no row
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].flow_id, uuid(1));

  const auto before = changes();
  ASSERT_TRUE(store_.replace_correlations(correlations).ok());
  // As with findings, saving the same set again writes nothing, and that includes the correlation
  // whose flow is absent.
  EXPECT_EQ(changes(), before);
  // No flow is older than 0, so the prune deletes no flow; the count drops from 3 to 2 through the
  // orphaned correlation alone.
  ASSERT_TRUE(store_.prune_before(0).ok());  // removes the correlation without a flow
  EXPECT_EQ(*store_.database().count_rows("file_flow_correlations"), 2u);
  ASSERT_TRUE(store_.replace_correlations({}).ok());
  EXPECT_EQ(*store_.database().count_rows("file_flow_correlations"), 0u);
}

// The flow id is the key of a correlation and the path marks its version: another path under the
// same number is a change to the same row.
domain::FileFlowCorrelation correlation(std::uint8_t n, const std::string& path) {
  domain::FileFlowCorrelation c;
  c.flow_id = uuid(n);
  c.paths = {path};
  c.explanation_key = "k";
  return c;
}

// As for flows: the kept correlations and findings equal a fresh read of
// the stored text after every kind of write, in the same order.
TEST_F(SqliteStoreTest, KeptCorrelationsAndFindingsEqualStoredAfterEveryKindOfWrite) {
  const auto quoted = [](const auto& record) { return "'" + text_of(record) + "'"; };
  const auto save_findings = [&](std::vector<domain::SecurityFinding> findings) {
    ASSERT_TRUE(store_.replace_findings(findings).ok());
  };
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps share one store and depend on their order, as in the flow test above.
  const std::vector<Step> steps{
      {"flows, correlations and findings, with ties in their order",
       [&] {
         // Flows 1 to 3 share the time 100, while 4 to 6 are at 104, 105 and 106, so the reads
         // have both ties and distinct times to order.
         for (std::uint8_t n = 1; n <= 6; ++n) ASSERT_TRUE(store_.upsert_flow(flow(n, n <= 3 ? 100 : 100 + n)).ok());
         std::vector<domain::FileFlowCorrelation> all;
         // Written from 6 down to 1, against the order the flows were stored in, so that a read
         // returning correlations by insertion would stand out.
         for (std::uint8_t n = 6; n >= 1; --n) all.push_back(correlation(n, "/tmp/a"));
         ASSERT_TRUE(store_.replace_correlations(all).ok());
         save_findings({finding("a", domain::Severity::high, 150), finding("b", domain::Severity::high, 150),
                        finding("c", domain::Severity::low, 200), finding("d", domain::Severity::critical, 50)});
       }},
      {"correlations replaced: one changed, one gone, one new",
       [&] {
         std::vector<domain::FileFlowCorrelation> next;
         // Compared with the stored set, flow 2 has a new path, flow 6 is left out and must lose
         // its correlation, and the rest are unchanged.
         for (std::uint8_t n = 1; n <= 5; ++n) next.push_back(correlation(n, n == 2 ? "/tmp/b" : "/tmp/a"));
         ASSERT_TRUE(store_.upsert_flow(flow(7, 90)).ok());
         next.push_back(correlation(7, "/tmp/a"));
         ASSERT_TRUE(store_.replace_correlations(next).ok());
       }},
      {"correlations updated and removed by flow",
       [&] {
         // Unlike a replacement, an update leaves unnamed flows alone: flow 3 is rewritten, flow 4
         // loses its correlation, and those of flows 1, 2, 5 and 7 stay.
         const std::vector written{correlation(3, "/tmp/c")};
         const std::vector gone{uuid(4)};
         ASSERT_TRUE(store_.update_correlations(written, gone).ok());
       }},
      {"a flow seen again moves its correlation up", [&] { ASSERT_TRUE(store_.upsert_flow(flow(1, 300)).ok()); }},
      {"texts rewritten by hand",
       [&] {
         run("UPDATE file_flow_correlations SET record_json = " + quoted(correlation(5, "/tmp/d")) +
             " WHERE flow_id = '" + uuid(5).to_string() + "';");
         auto b = finding("b", domain::Severity::high, 150);
         b.title_key = "other";
         run("UPDATE security_findings SET record_json = " + quoted(b) + " WHERE id = 'b';");
       }},
      {"rows replaced under new rowids",
       [&] {
         run("INSERT OR REPLACE INTO file_flow_correlations VALUES ('" + uuid(2).to_string() + "', " +
             quoted(correlation(2, "/tmp/e")) + ");");
         auto a = finding("a", domain::Severity::high, 150);
         a.title_key = "replaced";
         // The columns repeat the severity (3 for high) and the time of the record, so the finding
         // keeps its place by severity and time while its text and rowid change.
         run("INSERT OR REPLACE INTO security_findings VALUES ('a', 'rule.a', 3, 150, NULL, " + quoted(a) + ");");
       }},
      {"findings saved in another order within a tie, one changed, one gone",
       [&] {
         auto d = finding("d", domain::Severity::critical, 50);
         d.title_key = "changed";
         // "b" and "a" tie at 150 and now arrive in the opposite order, "d" has a new title, and
         // "c" is missing and must be deleted.
         save_findings({finding("b", domain::Severity::high, 150), finding("a", domain::Severity::high, 150), d});
       }},
      {"texts that no longer decode",
       [&] {
         // One undecodable row in each table: both kinds of read must skip it and count it alike.
         run("UPDATE file_flow_correlations SET record_json = '{}' WHERE flow_id = '" + uuid(3).to_string() + "';");
         run("UPDATE security_findings SET record_json = '{}' WHERE id = 'b';");
       }},
      {"rows renumbered by a compaction",
       [&] {
         run("INSERT OR REPLACE INTO file_flow_correlations VALUES ('" + uuid(1).to_string() + "', " +
             quoted(correlation(1, "/tmp/f")) + ");");
         ASSERT_TRUE(store_.compact().ok());
       }},
      {"a flow deleted with its correlation",
       [&] { ASSERT_EQ(*store_.delete_flows(std::vector<std::string>{uuid(5).to_string()}), 1u); }},
      {"flows and findings pruned", [&] { ASSERT_TRUE(store_.prune_before(95).ok()); }},
      {"a rolled-back write",
       [&] {
         // Rolled back when the lambda ends, for want of a commit. The reads inside see the new
         // texts, and the comparisons after the step must see the old ones again.
         auto transaction = sqlite::Transaction::begin(sql(), sqlite::Transaction::Mode::kDeferred);
         ASSERT_TRUE(transaction.ok());
         run("UPDATE file_flow_correlations SET record_json = " + quoted(correlation(2, "/tmp/g")) +
             " WHERE flow_id = '" + uuid(2).to_string() + "';");
         // Just the JSON is changed: the severity and time columns keep their values, and both
         // reads are held to the same result for a row whose text and columns disagree.
         run("UPDATE security_findings SET record_json = " + quoted(finding("a", domain::Severity::low, 1)) +
             " WHERE id = 'a';");
         EXPECT_EQ(texts_of(store_.recent_correlations_kept(kEverything, -1)),
                   texts_of(store_.recent_correlations(kEverything, -1)));
         EXPECT_EQ(texts_of(store_.recent_findings_kept(kEverything, -1)),
                   texts_of(store_.recent_findings(kEverything, -1)));
       }},
      {"everything cleared and the same rowids given to other rows",
       [&] {
         ASSERT_TRUE(store_.clear().ok());
         for (std::uint8_t n = 8; n <= 9; ++n) ASSERT_TRUE(store_.upsert_flow(flow(n, 200 + n)).ok());
         ASSERT_TRUE(store_.replace_correlations(std::vector{correlation(8, "/tmp/h"), correlation(9, "/tmp/i")}).ok());
         save_findings({finding("e", domain::Severity::medium, 300), finding("f", domain::Severity::low, 300)});
       }},
      {"everything emptied by replacement",
       [&] {
         ASSERT_TRUE(store_.replace_correlations({}).ok());
         save_findings({});
       }},
      {"flows seen at the same moment",
       [&] {
         // Flows 10 to 12 share the time 300 and are stored in descending order, while their
         // correlations are written as 11, 12, 10, 13. The order among the ties must therefore
         // come from the read itself, with flow 13 at 301 ahead of them.
         for (std::uint8_t n = 12; n >= 10; --n) ASSERT_TRUE(store_.upsert_flow(flow(n, 300)).ok());
         ASSERT_TRUE(store_.upsert_flow(flow(13, 301)).ok());
         ASSERT_TRUE(store_
                         .replace_correlations(std::vector{correlation(11, "/tmp/j"), correlation(12, "/tmp/k"),
                                                           correlation(10, "/tmp/l"), correlation(13, "/tmp/m")})
                         .ok());
       }},
  };
  // The correlations found by walking them, not the flows.
  const auto from_correlations = [&](std::int64_t since, std::int64_t limit) {
    std::vector<domain::FileFlowCorrelation> rows;
    auto read = store_.each_recent_correlation(
        since, limit, [&](const domain::FileFlowCorrelation& row, std::string&) { rows.push_back(row); },
        SqliteStore::CorrelationScan::by_correlations);
    // Wrapped in a Result so that it can stand in for the store's own reads in the comparison
    // below, with a failure passed on instead of an empty list.
    return read ? Result<std::vector<domain::FileFlowCorrelation>, StoreError>(std::move(rows))
                : Result<std::vector<domain::FileFlowCorrelation>, StoreError>(nolt_shared::err(read.error()));
  };
  // Takes two reads as functions of the limit and requires equal rows, equal order and an equal
  // number of unreadable rows, then repeats the kept read to check it once the cache is filled.
  const auto same_as_fresh = [&](auto kept_read, auto fresh_read) {
    for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{2}}) {
      const std::uint64_t unreadable = store_.unreadable_records();
      const auto kept = texts_of(kept_read(limit));
      const std::uint64_t kept_unreadable = store_.unreadable_records() - unreadable;
      EXPECT_EQ(kept, texts_of(fresh_read(limit)));
      EXPECT_EQ(kept_unreadable, store_.unreadable_records() - unreadable - kept_unreadable);
      EXPECT_EQ(texts_of(kept_read(limit)), kept);
    }
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    same_as_fresh([&](std::int64_t limit) { return store_.recent_correlations_kept(kEverything, limit); },
                  [&](std::int64_t limit) { return store_.recent_correlations(kEverything, limit); });
    // In the first steps no flow reaches 150, so both reads are empty. Once flow 1 is seen at 300,
    // its correlation enters this window without having been written itself, which a cache
    // watching correlations alone would miss.
    same_as_fresh([&](std::int64_t limit) { return store_.recent_correlations_kept(150, limit); },
                  [&](std::int64_t limit) { return store_.recent_correlations(150, limit); });
    // The walk over the correlations is held to the same joined read, unreadable rows included,
    // for both the open and the limited window.
    for (std::int64_t since : {kEverything, std::int64_t{150}}) {
      same_as_fresh([&](std::int64_t limit) { return from_correlations(since, limit); },
                    [&](std::int64_t limit) { return store_.recent_correlations(since, limit); });
    }
    same_as_fresh([&](std::int64_t limit) { return store_.recent_findings_kept(kEverything, limit); },
                  [&](std::int64_t limit) { return store_.recent_findings(kEverything, limit); });
  }
}

// A window of many flows of which about half have a correlation, more of
// them than a read's limit, some at the same moment, and correlations whose
// flow is gone: the walk of the flows against the correlations' keys kept in
// memory gives what the join gives, as do the correlations walked and
// sorted, while flows move in time without their correlations being written
// and while correlations and flows come and go.
TEST_F(SqliteStoreTest, CorrelationsOfAWindowOfManyFlowsComeInTheirFlowsOrder) {
  std::vector<domain::FileFlowCorrelation> correlations;
  for (std::uint8_t n = 1; n <= 240; ++n) {
    // The integer division puts up to three neighbours at the same moment: flows 3, 4 and 5 are at
    // 11, and flow 240 is at 90.
    ASSERT_TRUE(store_.upsert_flow(flow(n, 10 + n / 3)).ok());
    // Even numbers and multiples of 7 give 120 + 34 - 17 = 137 correlations for 240 flows,
    // irregularly spread. That is more than the limit of 60 used below and fewer than 500.
    if (n % 2 == 0 || n % 7 == 0) correlations.push_back(correlation(n, "/tmp/" + std::to_string(n)));
  }
  // Three correlations without a flow: they are stored, but no read may return them until their
  // flow exists.
  for (std::uint8_t n = 250; n <= 252; ++n) correlations.push_back(correlation(n, "/tmp/orphan"));
  ASSERT_TRUE(store_.replace_correlations(correlations).ok());

  const auto read = [&](std::int64_t since, std::int64_t limit, SqliteStore::CorrelationScan scan) {
    std::vector<std::string> texts;
    auto r = store_.each_recent_correlation(
        since, limit, [&](const domain::FileFlowCorrelation& row, std::string&) { texts.push_back(text_of(row)); },
        scan);
    if (!r) return std::vector<std::string>{"error: " + r.error().message()};
    return texts;
  };
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"as stored", [] {}},
      {"flows seen again, their correlations unwritten",
       [&] {
         // Moves flows 3, 12, 21 and so on to times between 200 and 203, with new ties among them.
         // Some have a correlation and some do not, and no correlation row is written.
         for (std::uint8_t n = 3; n <= 240; n += 9) ASSERT_TRUE(store_.upsert_flow(flow(n, 200 + n % 4)).ok());
       }},
      {"correlations written and gone",
       [&] {
         // Flow 5 had no correlation and gains one, and flow 8 gets another path. Flows 2 and 4
         // lose theirs, and 250 removes one that has no flow.
         ASSERT_TRUE(store_
                         .update_correlations(std::vector{correlation(5, "/tmp/new"), correlation(8, "/tmp/changed")},
                                              std::vector{uuid(2), uuid(4), uuid(250)})
                         .ok());
       }},
      {"flows deleted with their correlations",
       [&] {
         ASSERT_EQ(*store_.delete_flows(std::vector{uuid(6).to_string(), uuid(7).to_string()}), 2u);
       }},
      {"a flow stored again after its correlation came", [&] { ASSERT_TRUE(store_.upsert_flow(flow(251, 90)).ok()); }},
      {"a correlation replaced under a new rowid",
       [&] {
         // The key stays but the row gets a new rowid, so keys held in memory must lead to the new
         // row and not to the old number.
         run("INSERT OR REPLACE INTO file_flow_correlations VALUES ('" + uuid(10).to_string() + "', '" +
             text_of(correlation(10, "/tmp/replaced")) + "');");
       }},
      {"correlations deleted and the deletion rolled back",
       [&] {
         {
           // The inner braces end the transaction before the count below. Inside them, the read
           // must already follow the deletion, including any keys held in memory; afterwards it
           // must follow their return.
           auto transaction = sqlite::Transaction::begin(sql(), sqlite::Transaction::Mode::kDeferred);
           ASSERT_TRUE(transaction.ok());
           run("DELETE FROM file_flow_correlations WHERE flow_id > '" + uuid(100).to_string() + "';");
           EXPECT_EQ(read(kEverything, -1, SqliteStore::CorrelationScan::by_flows),
                     texts_of(store_.recent_correlations(kEverything, -1)));
         }
         // Without the rows above flow 100 just 54 correlations would be left; 136 are stored once
         // the deletion is undone, so more than 100 proves the rollback.
         EXPECT_GT(*store_.correlation_count(), 100u);
       }},
      {"everything cleared, then one flow and its correlation",
       [&] {
         ASSERT_TRUE(store_.clear().ok());
         // A time of 70 keeps the flow inside the `since` of 60 as well, so the check for
         // non-empty results still holds in this last step.
         ASSERT_TRUE(store_.upsert_flow(flow(3, 70)).ok());
         ASSERT_TRUE(store_.update_correlations(std::vector{correlation(3, "/tmp/again")}, {}).ok());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    for (const std::int64_t since : {kEverything, std::int64_t{60}}) {
      // The limits cover no limit, no rows, a single row, a cut inside a group of equal times, a
      // large part of the window, and more rows than there are.
      for (const std::int64_t limit : {-1, 0, 1, 7, 60, 500}) {
        SCOPED_TRACE(::testing::Message() << "since " << since << ", limit " << limit);
        const auto joined = texts_of(store_.recent_correlations(since, limit));
        // Guards against a comparison that proves nothing: three empty lists would be equal, so
        // rows are required unless the limit is 0.
        ASSERT_FALSE(joined.empty() && limit != 0);
        EXPECT_EQ(read(since, limit, SqliteStore::CorrelationScan::by_flows), joined);
        EXPECT_EQ(read(since, limit, SqliteStore::CorrelationScan::by_correlations), joined);
        // Repeats the walk over the flows after the other scan has run, to show that neither
        // disturbs what is kept for the other.
        EXPECT_EQ(read(since, limit, SqliteStore::CorrelationScan::by_flows), joined);
      }
    }
  }
  EXPECT_EQ(store_.unreadable_records(), 0u);
}

// A missing row is a normal state, not an unreadable one: host state reads as no value, the others
// as empty defaults, and the counter stays at 0.
TEST_F(SqliteStoreTest, NewDatabaseHasEmptyStates) {
  EXPECT_EQ(*store_.load_host_state(), std::nullopt);
  EXPECT_TRUE(store_.load_trust_state()->behaviors.empty());
  EXPECT_TRUE(store_.load_rule_settings()->rules.empty());
  auto enforcement = store_.load_enforcement_state();
  EXPECT_TRUE(enforcement->blocked_programs.empty());
  EXPECT_TRUE(enforcement->user_allowed_paths.empty());
  EXPECT_EQ(store_.unreadable_records(), 0u);
}

TEST_F(SqliteStoreTest, UnreadableStatesAreCountedOrRefused) {
  // Three kinds of bad text: one cut off, one with an array where an object belongs, and one with
  // extra characters after a complete object.
  run("INSERT INTO host_state VALUES (1, '{\"inventories\":');"
      "INSERT INTO trust_state VALUES (1, '[1]');"
      "INSERT INTO rule_settings VALUES (1, '{\"rules\":{}} x');");
  // Unreadable host state is reported as absent and counted at each of the two loads. Trust state
  // and rule settings are refused with an error instead and leave the counter at 2, so a caller
  // cannot mistake broken decisions for empty ones.
  EXPECT_EQ(*store_.load_host_state(), std::nullopt);
  EXPECT_EQ(*store_.load_host_state(), std::nullopt);
  EXPECT_EQ(store_.unreadable_records(), 2u);
  EXPECT_EQ(store_.load_trust_state().error().code(), "store.encoding");
  EXPECT_EQ(store_.load_rule_settings().error().code(), "store.encoding");
  EXPECT_EQ(store_.unreadable_records(), 2u);

  // Trailing spaces and a line break are accepted, in contrast to the stray letter above.
  run("DELETE FROM rule_settings; INSERT INTO rule_settings VALUES (1, '{\"rules\":{}}  \n');");
  EXPECT_TRUE(store_.load_rule_settings().ok());

  // With a blob in the column all four loads fail with store.sqlite, including host state, which
  // tolerates bad text.
  run("UPDATE host_state SET record_json = x'7b7d'; UPDATE trust_state SET record_json = x'7b7d';"
      "UPDATE rule_settings SET record_json = x'7b7d'; INSERT INTO enforcement_state VALUES (1, x'7b7d');");
  EXPECT_EQ(store_.load_host_state().error().code(), "store.sqlite");
  EXPECT_EQ(store_.load_trust_state().error().code(), "store.sqlite");
  EXPECT_EQ(store_.load_rule_settings().error().code(), "store.sqlite");
  EXPECT_EQ(store_.load_enforcement_state().error().code(), "store.sqlite");
}

TEST_F(SqliteStoreTest, EnforcementStateRoundTripsThroughItsStoredForm) {
  domain::EnforcementState state;
  domain::BlockedProgram plain;
  plain.executable_path = "/usr/local/bin/tool";
  plain.source = domain::BlockSource::manual;
  plain.blocked_at_unix_ms = 10;
  domain::BlockedProgram scoped = plain;
  scoped.executable_path = "/Applications/App.app/Contents/MacOS/App";
  scoped.source = domain::BlockSource::automatic;
  scoped.rule_id = "network.rule";
  domain::BlockScope scope;
  scope.port = 443;
  scoped.scope = scope;
  // Given with the scoped program first and the paths out of order, to show that saving puts them
  // into a fixed form.
  state.blocked_programs = {scoped, plain};
  state.user_allowed_paths = {"/b", "/a"};
  ASSERT_TRUE(store_.save_enforcement_state(state).ok());
  const auto stored = column("SELECT record_json FROM enforcement_state");
  ASSERT_EQ(stored.size(), 1u);
  // Searching with rfind from position 0 tests for a prefix. The program without a scope stands
  // first in its list, while the scoped one is moved to a list of its own, checked on the next
  // line together with the sorted paths.
  EXPECT_EQ(stored[0].rfind(R"({"blocked_programs":[{"executable_path":"/usr/local/bin/tool",)", 0), 0u);
  EXPECT_NE(stored[0].find(R"("user_allowed_paths":["/a","/b"],"scoped_programs":[)"), std::string::npos);

  auto loaded = store_.load_enforcement_state();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // Loading joins the two lists again, programs without a scope first, so the positions are the
  // reverse of those given above.
  ASSERT_EQ(loaded->blocked_programs.size(), 2u);
  EXPECT_EQ(text_of(loaded->blocked_programs[0]), text_of(plain));
  EXPECT_EQ(text_of(loaded->blocked_programs[1]), text_of(scoped));
  // Saving what was loaded must give the same text, which shows that the stored form is stable and
  // does not drift with repeated saves.
  ASSERT_TRUE(store_.save_enforcement_state(*loaded).ok());
  EXPECT_EQ(column("SELECT record_json FROM enforcement_state"), stored);
}

TEST_F(SqliteStoreTest, EnforcementLoadRefusesBrokenRecords) {
  struct Case {
    const char* name;
    const char* json;
    const char* code;
  };
  // The first two are refused as malformed JSON for this record: a wrong outer shape and a
  // repeated key. The last two decode but break a rule: an entry listed as scoped needs a scope,
  // and a port in it cannot be 0.
  const Case cases[] = {
      {"array", "[[],[]]", "store.encoding"},
      {"repeated paths", R"({"user_allowed_paths":[],"user_allowed_paths":[]})", "store.encoding"},
      {"scoped without scope",
       R"({"scoped_programs":[{"executable_path":"/x","source":"manual","rule_id":null,"blocked_at_unix_ms":1}]})",
       "store.invalid_block_scope"},
      {"scope port 0",
       R"({"scoped_programs":[{"executable_path":"/x","source":"manual","rule_id":null,"blocked_at_unix_ms":1,)"
       R"("scope":{"port":0,"include_children":false}}]})",
       "store.invalid_block_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = sql().prepare("INSERT OR REPLACE INTO enforcement_state(id, record_json) VALUES (1, ?1)");
    ASSERT_TRUE(stmt->execute(c.json).ok());
    auto r = store_.load_enforcement_state();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
  }
  // Absent lists are accepted, unlike the broken ones above, so an empty object loads
  // successfully.
  auto missing = sql().prepare("INSERT OR REPLACE INTO enforcement_state(id, record_json) VALUES (1, '{}')");
  ASSERT_TRUE(missing->execute().ok());
  EXPECT_TRUE(store_.load_enforcement_state().ok());
}

TEST_F(SqliteStoreTest, ClearKeepsDecisionsAndIdentity) {
  // Read before the clear so that there is a value to compare with afterwards.
  const std::string id = *store_.installation_id();
  // Default states are enough here, because the checks below look at whether the rows survive and
  // not at their content.
  domain::TrustState trust;
  ASSERT_TRUE(store_.save_trust_state(trust).ok());
  ASSERT_TRUE(store_.save_rule_settings(domain::RuleSettings{}).ok());
  ASSERT_TRUE(store_.save_enforcement_state(domain::EnforcementState{}).ok());
  ASSERT_TRUE(store_.save_host_state(host::HostState{}).ok());
  ASSERT_TRUE(store_.upsert_flow(flow(1, 5)).ok());
  ASSERT_TRUE(store_.replace_findings(std::vector{finding("a", domain::Severity::low, 5)}).ok());
  ASSERT_TRUE(store_.clear().ok());
  EXPECT_EQ(store_.usage()->flow_count + store_.usage()->finding_count, 0u);
  // Host state goes with the recorded data, while the three tables checked next hold decisions and
  // keep their row.
  EXPECT_EQ(*store_.load_host_state(), std::nullopt);
  for (const char* table : {"trust_state", "rule_settings", "enforcement_state"}) {
    EXPECT_EQ(*store_.database().count_rows(table), 1u) << table;
  }
  EXPECT_EQ(*store_.installation_id(), id);
  // The write-ahead log must be emptied too, or cleared records could remain in it on disk. The
  // check has to run while the store is open, since SQLite normally deletes this file when the
  // last connection closes.
  EXPECT_EQ(std::filesystem::file_size(dir_.database() + "-wal"), 0u);
}

}  // namespace
}  // namespace nolt_store
