// Ingests in one batch store what the same ingests store one by one; a
// failed observation is undone alone.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/core.h"
#include "core/engine/core_fixture.h"
#include "core/engine/core_test_support.h"

namespace nolt_core::testing {
namespace {

using Store = nolt_store::sqlite::Connection;

// One step of a run: an observation, or a change to the store's conditions.
struct Step {
  // Left unset in a step that only changes conditions. Such a step adds no entry to
  // Outcome::results, so results line up with observations and not with steps.
  std::optional<std::string> bytes;
  std::function<void(Store&)> before;  // run on the core's own connection
};

Step observe(const FlowSpec& spec) { return Step{bytes_of(network_envelope(spec)), nullptr}; }
Step observe_bytes(std::string bytes) { return Step{std::move(bytes), nullptr}; }
Step change(std::function<void(Store&)> before) { return Step{std::nullopt, std::move(before)}; }

void run_sql(Store& store, const std::string& sql) { ASSERT_TRUE(store.execute_script(sql).ok()) << sql; }

// Store writes for flow `flow` fail while the trigger lives.
Step poison_flow(std::uint64_t flow) {
  // Captured by value, because the step runs after this function has returned.
  const std::string id = uuid_text(flow, 0xf);
  return change([id](Store& s) {
    // A temporary trigger exists only on the connection that made it, which is why steps run on
    // the core's own. Insert and update are both covered, so the write fails whichever way the row
    // is stored. ABORT undoes the failing statement but keeps the surrounding transaction open, so
    // the earlier observations of a batch can survive.
    run_sql(s, "CREATE TEMP TRIGGER poison_insert BEFORE INSERT ON main.network_flows WHEN NEW.id = '" + id +
                   "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"
                   "CREATE TEMP TRIGGER poison_update BEFORE UPDATE ON main.network_flows WHEN NEW.id = '" +
                   id + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  });
}
Step heal_flow() {
  // Must follow poison_flow on the same connection: without IF EXISTS, dropping a missing trigger
  // is an error.
  return change([](Store& s) { run_sql(s, "DROP TRIGGER poison_insert; DROP TRIGGER poison_update;"); });
}
// No page more than the file has: a large row finds the storage full.
Step fill_storage() {
  // The page count is read when the step runs, not when the case is built, so it includes what the
  // earlier steps have written.
  return change([](Store& s) {
    auto pages = s.prepare("PRAGMA page_count");
    ASSERT_TRUE(pages.ok());
    ASSERT_TRUE(pages->step().ok());
    auto count = pages->column_int64(0);
    ASSERT_TRUE(count.ok());
    run_sql(s, "PRAGMA max_page_count = " + std::to_string(*count));
  });
}
Step free_storage() {
  return change([](Store& s) { run_sql(s, "PRAGMA max_page_count = 1073741823"); });
}

// Offsets count from a minute before kNow: an offset of 10 gives kNow - 59'990. Small offsets
// therefore stay in the past and also set the order of the events.
FlowSpec flow_at(std::uint64_t flow, std::int64_t offset_ms,
                 nolt::v1::FlowEventKind event = nolt::v1::FLOW_EVENT_KIND_OPENED, std::uint64_t sent = 0) {
  FlowSpec spec;
  spec.flow = flow;
  spec.wall_ms = kNow - 60'000 + offset_ms;
  spec.event = event;
  spec.bytes_sent = sent;
  return spec;
}

// The path of more than 20'000 characters makes the row need new pages, so it fails under
// fill_storage where a small row might still fit into a page with room.
FlowSpec large_flow(std::uint64_t flow, std::int64_t offset_ms) {
  FlowSpec spec = flow_at(flow, offset_ms);
  spec.executable_path = "/Applications/" + std::string(20'000, 'x') + "/Tool";
  return spec;
}

// Error codes are kept beside the rows, so two runs that store the same but fail differently do
// not count as equal.
struct Outcome {
  std::vector<std::string> results;  // per observation: "ok" or its error code
  std::vector<std::string> rows;     // network_flows, by id
  bool operator==(const Outcome&) const = default;
};

class BatchRun : public CoreTest {
 public:
  // Plays the steps in order on one core, either each ingest by itself or all inside one batch,
  // and collects what a caller and a later reader would see. A step's change is applied before its
  // observation, and a step without bytes ends there.
  Outcome run(const std::vector<Step>& steps, bool batched) {
    Outcome outcome;
    auto& connection = core().store().database().connection();
    if (batched) core().begin_batch();
    for (const Step& step : steps) {
      if (step.before) step.before(connection);
      if (!step.bytes) continue;
      auto r = core().ingest(reinterpret_cast<const std::uint8_t*>(step.bytes->data()), step.bytes->size(), kNow);
      outcome.results.push_back(r ? std::string("ok") : r.error().error.code);
    }
    if (batched) {
      // The batch must end before the rows are read, since the fresh connection in stored_rows
      // sees committed data only.
      EXPECT_TRUE(core().end_batch().ok());
    }
    // SQLite leaves autocommit mode while a transaction is open, so this catches a batch or a
    // failed ingest that did not close its own.
    EXPECT_TRUE(connection.is_autocommit()) << "no transaction is left open";
    outcome.rows = stored_rows();
    return outcome;
  }

  std::vector<std::string> stored_rows() {
    // From a fresh connection: only what was committed.
    auto reader = Store::open(dir_.database());
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> rows;
    if (!reader.ok()) return rows;
    // Sorting by id makes two runs comparable whatever order they wrote in, and the id in front
    // lets a test recognise a row by its beginning.
    auto stmt = reader->prepare("SELECT id || ' ' || record_json FROM network_flows ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      // Ends on the last row and also on a failed step, which would otherwise keep the loop
      // running.
      if (!row.ok() || !*row) break;
      rows.emplace_back(*stmt->column_text(0));
    }
    auto check = reader->prepare("PRAGMA integrity_check");
    EXPECT_TRUE(check.ok());
    if (check.ok()) {
      EXPECT_TRUE(check->step().ok());
      // SQLite answers with the single row "ok" when it finds no damage, so each run also checks
      // that undoing a failed write left the file intact.
      EXPECT_EQ(*check->column_text(0), "ok");
    }
    return rows;
  }
};

// Runs the same steps twice from an empty store, one by one and then as a batch, and expects the
// same results and rows, also where an observation in the middle fails.
TEST_F(BatchRun, ABatchStoresWhatSingleIngestsStore) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"plain flows", {observe(flow_at(1, 0)), observe(flow_at(2, 10)), observe(flow_at(3, 20))}},
      {"a flow's open, update and close",
       {observe(flow_at(4, 0)), observe(flow_at(4, 100, nolt::v1::FLOW_EVENT_KIND_STATISTICS, 500)),
        observe(flow_at(5, 150)), observe(flow_at(4, 200, nolt::v1::FLOW_EVENT_KIND_CLOSED, 900))}},
      {"an undecodable observation in the middle",
       {observe(flow_at(6, 0)), observe_bytes("\xff\xff\xff"), observe(flow_at(7, 10))}},
      {"an observation from the future in the middle",
       {observe(flow_at(8, 0)), observe(flow_at(9, 10 * kMaxFutureSkewMs)), observe(flow_at(10, 20))}},
      {"a store failure in the middle",
       {observe(flow_at(11, 0)), poison_flow(12), observe(flow_at(12, 10)), heal_flow(), observe(flow_at(13, 20))}},
      {"storage full in the middle",
       {observe(flow_at(14, 0)), fill_storage(), observe(large_flow(15, 10)), free_storage(),
        observe(flow_at(16, 20))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core().store().clear().ok());
    // Clearing empties the store, but the core would still hold the flows of the last run in
    // memory. Reopening makes the second run start from nothing, as the first did.
    reopen();
    const Outcome single = run(c.steps, false);
    ASSERT_TRUE(core().store().clear().ok());
    reopen();
    const Outcome batched = run(c.steps, true);
    EXPECT_EQ(batched.results, single.results);
    EXPECT_EQ(batched.rows, single.rows);
    // Two empty runs would be equal too, so the comparison counts only if something was stored.
    EXPECT_FALSE(batched.rows.empty());
  }
}

// Checks fixed results where the test above compares two runs, which would also agree if both lost
// the neighbours of a failed observation.
TEST_F(BatchRun, AFailureInABatchKeepsTheObservationsBeforeAndAfterIt) {
  const struct {
    const char* name;
    Step fault;
    Step heal;
    FlowSpec failing;
  } cases[] = {
      {"store failure", poison_flow(21), heal_flow(), flow_at(21, 10)},
      {"storage full", fill_storage(), free_storage(), large_flow(21, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core().store().clear().ok());
    reopen();
    const Outcome got =
        run({observe(flow_at(20, 0)), c.fault, observe(c.failing), c.heal, observe(flow_at(22, 20))}, true);
    // Five steps give three results, because the fault and the heal carry no observation.
    ASSERT_EQ(got.results.size(), 3u);
    EXPECT_EQ(got.results[0], "ok");
    EXPECT_NE(got.results[1], "ok");
    EXPECT_EQ(got.results[2], "ok");
    ASSERT_EQ(got.rows.size(), 2u);
    // The rows come sorted by id, so flow 20 is first and flow 22 second, and the failed flow 21
    // has left no row.
    EXPECT_TRUE(got.rows[0].starts_with(uuid_text(20, 0xf)));
    EXPECT_TRUE(got.rows[1].starts_with(uuid_text(22, 0xf)));
  }
}

TEST_F(BatchRun, NothingIsCommittedBeforeTheBatchEndsAndAllIsAfter) {
  core().begin_batch();
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ingest(network_envelope(flow_at(30 + i, static_cast<std::int64_t>(i)))).ok());
  }
  EXPECT_TRUE(stored_rows().empty()) << "a reader sees no part of an open batch";
  ASSERT_TRUE(core().end_batch().ok());
  EXPECT_EQ(stored_rows().size(), 3u);
}

// The batch commits once it holds kMaxBatchObservations, without a call to end_batch. The two
// observations after that fall into a new batch, stay unseen by the reader and appear only when
// end_batch commits them.
TEST_F(BatchRun, ABatchCommitsByItselfAtItsBound) {
  core().begin_batch();
  for (std::uint64_t i = 0; i < kMaxBatchObservations + 2; ++i) {
    ASSERT_TRUE(ingest(network_envelope(flow_at(100 + i, static_cast<std::int64_t>(i)))).ok());
  }
  EXPECT_EQ(stored_rows().size(), kMaxBatchObservations);
  ASSERT_TRUE(core().end_batch().ok());
  EXPECT_EQ(stored_rows().size(), kMaxBatchObservations + 2);
}

TEST_F(BatchRun, MaintenanceRunsOutsideTheBatch) {
  core().begin_batch();
  ASSERT_TRUE(ingest(network_envelope(flow_at(40, 0))).ok());
  // Past the maintenance interval: the batch is committed before maintenance
  // (a compaction inside it would fail), and the next one opens after it.
  ASSERT_TRUE(ingest(network_envelope(flow_at(41, 10)), kNow + 2 * kMaintenanceIntervalMs).ok());
  // The one visible row is flow 40, committed ahead of maintenance; flow 41 waits in the batch
  // opened afterwards.
  EXPECT_EQ(stored_rows().size(), 1u);
  ASSERT_TRUE(core().end_batch().ok());
  EXPECT_EQ(stored_rows().size(), 2u);
}

}  // namespace
}  // namespace nolt_core::testing
