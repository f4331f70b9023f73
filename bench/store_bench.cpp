// Store throughput: flow upserts one per call as ingest makes them (beside a
// bare SQLite loop writing rows of the same shape), the differential save of
// an unchanged finding set, and the reads of one snapshot.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/records/records.h"
#include "core/store/sqlite_store.h"

namespace {

namespace domain = nolt_schema::domain;
using nolt_store::SqliteStore;

// No timestamp lies below this value, so as the time bound of the snapshot reads it leaves no
// record out.
constexpr std::int64_t kEverything = std::numeric_limits<std::int64_t>::min();
// These counts are both the number of records written and the limit passed to the reads, and the
// check in `BM_ReadSnapshotRecords` expects exactly that many back.
constexpr std::size_t kSnapshotFlows = 10'000;
constexpr std::size_t kSnapshotFileActivities = 10'000;
constexpr std::size_t kSnapshotCorrelations = 10'000;
constexpr std::size_t kSnapshotFindings = 2'000;

// Owns a directory and not just one file, because SQLite in WAL mode keeps its `-wal` and `-shm`
// files beside the database and all of them have to go. Pass it by reference: the destructor of a
// copy would delete the directory while the original still uses it.
class ScratchFile {
 public:
  ScratchFile() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("nolt-store-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "nolt-core.sqlite3").string(); }

 private:
  std::filesystem::path dir_;
};

nolt_shared::Uuid uuid(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  // Writes `n` big-endian into bytes 8 to 15. The version and variant bytes are set afterwards, as
  // the loop would otherwise overwrite byte 8; ids therefore stay distinct for `n` below 2^56. For
  // n = 258 the result is 00000000-0000-4000-8000-000000000102.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[6] = 0x40;
  b[8] = 0x80;
  return nolt_shared::Uuid(b);
}

// Only the id and the two times depend on `n`, so records of different flows have the same shape
// and nearly the same size.
domain::NetworkFlow make_flow(std::uint64_t n) {
  domain::NetworkFlow f;
  f.id = uuid(n);
  f.first_seen_unix_ms = 1'700'000'000'000 + static_cast<std::int64_t>(n);
  f.last_seen_unix_ms = f.first_seen_unix_ms + 500;
  domain::ApplicationIdentity app;
  app.stable_id = "bundle:com.example.browser";
  app.display_name = "Example Browser";
  app.bundle_id = "com.example.browser";
  app.executable_path = "/Applications/Example Browser.app/Contents/MacOS/Example Browser";
  app.team_identifier = "ABCDE12345";
  app.process_id = 4242;
  f.application = app;
  f.destination.hostname = "cdn.example.net";
  f.destination.ip_address = *nolt_shared::IpAddress::parse("2001:db8::17");
  f.destination.port = 443;
  f.bytes_sent = 12'345;
  f.bytes_received = 678'901;
  f.collector_version = "1.4.2";
  return f;
}

// The result depends on `n` alone, so building the same range again gives an equal set. Neighbours
// share a flow id: finding 5 refers to flows 5 and 6, finding 6 to flows 6 and 7.
domain::SecurityFinding make_finding(std::uint64_t n) {
  domain::SecurityFinding f;
  f.id = "finding-" + std::to_string(n);
  f.rule_id = "network.new_destination";
  f.severity = static_cast<domain::Severity>(n % 4);
  f.title_key = "finding.new_destination.title";
  f.summary_key = "finding.new_destination.summary";
  f.remediation_key = "finding.new_destination.remediation";
  f.application_id = "bundle:com.example.browser";
  f.related_flow_ids = {uuid(n), uuid(n + 1)};
  f.confidence = 0.75f;
  // Integer division gives three findings in a row the same time, so 2,000 findings fall on 667
  // distinct times and reads ordered by time meet ties.
  f.detected_at_unix_ms = 1'700'000'000'000 + static_cast<std::int64_t>(n / 3);
  domain::FindingEvidence e;
  e.key = "destination";
  e.value = "cdn.example.net";
  f.evidence = {e, e};
  return f;
}

domain::FileActivityRecord make_file_activity(std::uint64_t n) {
  domain::FileActivityRecord a;
  a.id = uuid(n);
  a.timestamp_unix_ms = 1'700'000'000'000 + static_cast<std::int64_t>(n);
  a.process_instance_id = "4242:1700000000";
  a.process_id = 4242;
  a.path = "/Users/someone/Documents/report-" + std::to_string(n) + ".pdf";
  a.executable_path = "/Applications/Example Browser.app/Contents/MacOS/Example Browser";
  return a;
}

domain::FileFlowCorrelation make_correlation(std::uint64_t n) {
  domain::FileFlowCorrelation c;
  c.flow_id = uuid(n);
  // The offset keeps these event ids apart from the flow and file activity ids, which stay below
  // 10,000 in the snapshot benchmark.
  c.file_event_ids = {uuid(n + 1'000'000)};
  c.paths = {"/Users/someone/Documents/report.pdf"};
  c.process_instance_id = "4242:1700000000";
  c.confidence = 0.5f;
  c.explanation_key = "correlation.read_before_send";
  return c;
}

// Declare the `ScratchFile` before the store. Locals are destroyed in reverse order, so the store
// then closes its database before the directory is removed.
SqliteStore open_store(const ScratchFile& file) { return std::move(*SqliteStore::open(file.path())); }

// The baseline: one prepared statement reused, the same row shape and JSON
// size, the same schema and pragmas (the store created the file).
double bare_sqlite_seconds(const std::string& path, std::size_t rows, const std::string& json) {
  sqlite3* db = nullptr;
  // There is no create flag, so the store must have made the file and its tables first. Dropping
  // SQLite's connection mutex is allowed because a single thread uses this connection.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // WAL mode is recorded in the file, but `synchronous` belongs to a connection and has to be set
  // again on this one.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO network_flows(id, first_seen_unix_ms, last_seen_unix_ms, application_id, "
                     "destination_ip, destination_port, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                     "ON CONFLICT(id) DO UPDATE SET record_json=excluded.record_json",
                     -1, &stmt, nullptr);
  // Started after the statement is prepared, so only binding, stepping and resetting count.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string id = "bare-" + std::to_string(i);
    // `SQLITE_STATIC` means SQLite keeps the pointer and makes no copy. `id` lives until the end
    // of this pass, which is enough, since the next pass binds a new one before it steps again.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 1);
    sqlite3_bind_int64(stmt, 3, 2);
    sqlite3_bind_text(stmt, 4, "bundle:com.example.browser", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "2001:db8::17", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 6, 443);
    sqlite3_bind_text(stmt, 7, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    // No transaction is open, so each step commits on its own, as a separate call would. The ids
    // are new in a fresh file, so the conflict branch of the statement isn't taken.
    sqlite3_step(stmt);
    // Without the reset, the binds of the next pass would fail with `SQLITE_MISUSE`.
    sqlite3_reset(stmt);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The statement goes first, because `sqlite3_close` refuses to close a connection that still has
  // one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return elapsed.count();
}

void BM_UpsertFlowPerCall(benchmark::State& state) {
  ScratchFile file;
  std::size_t rows = 0;
  {
    auto store = open_store(file);
    auto flow = make_flow(0);
    std::uint64_t n = 0;
    // A clock of its own beside the library's, because the ratio below needs the total time of the
    // loop.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      // A new id per call makes each upsert an insert. The other fields stay as they are, so
      // building a flow adds next to nothing to the time.
      flow.id = uuid(++n);
      auto r = store.upsert_flow(flow);
      benchmark::DoNotOptimize(r);
    }
    const std::chrono::duration<double> store_seconds = std::chrono::steady_clock::now() - start;
    rows = static_cast<std::size_t>(n);
    // Encoded once and outside both timed loops, so the ratio includes the store's own encoding
    // but none on the bare side. If the store takes 2 s and the bare loop 0.5 s for the same
    // number of rows, the ratio is 4.
    const std::string json = *nolt_store::records::serialize(flow);
    const double bare = bare_sqlite_seconds(file.path(), rows, json);
    state.counters["ratio_to_bare_sqlite"] = bare > 0 ? store_seconds.count() / bare : 0;
    state.counters["json_bytes"] = static_cast<double>(json.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_UpsertFlowPerCall)->Unit(benchmark::kMicrosecond);

void BM_ReplaceUnchangedFindings(benchmark::State& state) {
  ScratchFile file;
  auto store = open_store(file);
  std::vector<domain::SecurityFinding> findings;
  for (std::uint64_t n = 0; n < kSnapshotFindings; ++n) findings.push_back(make_finding(n));
  // The first save stays outside the loop, so each timed call meets a set that is already stored.
  // After `SkipWithError` the loop body doesn't run.
  if (!store.replace_findings(findings)) state.SkipWithError("initial save failed");
  for (auto _ : state) {
    auto r = store.replace_findings(findings);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(findings.size()));
}
BENCHMARK(BM_ReplaceUnchangedFindings)->Unit(benchmark::kMillisecond);

void BM_ReadSnapshotRecords(benchmark::State& state) {
  ScratchFile file;
  auto store = open_store(file);
  for (std::uint64_t n = 0; n < kSnapshotFlows; ++n) (void)store.upsert_flow(make_flow(n));
  for (std::uint64_t n = 0; n < kSnapshotFileActivities; ++n) (void)store.upsert_file_activity(make_file_activity(n));
  std::vector<domain::FileFlowCorrelation> correlations;
  for (std::uint64_t n = 0; n < kSnapshotCorrelations; ++n) correlations.push_back(make_correlation(n));
  (void)store.replace_correlations(correlations);
  std::vector<domain::SecurityFinding> findings;
  for (std::uint64_t n = 0; n < kSnapshotFindings; ++n) findings.push_back(make_finding(n));
  (void)store.replace_findings(findings);

  for (auto _ : state) {
    auto flows = store.recent_flows_page(kEverything, static_cast<std::int64_t>(kSnapshotFlows), 0);
    auto files = store.recent_file_activities_page(kEverything, static_cast<std::int64_t>(kSnapshotFileActivities), 0);
    auto corr = store.recent_correlations(kEverything, static_cast<std::int64_t>(kSnapshotCorrelations));
    auto found = store.recent_findings(kEverything, static_cast<std::int64_t>(kSnapshotFindings));
    // A short read would finish sooner and pass for a faster one, so the sizes are checked in each
    // iteration. `SkipWithError` doesn't leave a running loop by itself, hence the `break`.
    if (flows->size() != kSnapshotFlows || files->size() != kSnapshotFileActivities ||
        corr->size() != kSnapshotCorrelations || found->size() != kSnapshotFindings) {
      state.SkipWithError("snapshot read came back short");
      break;
    }
    benchmark::DoNotOptimize(flows);
    benchmark::DoNotOptimize(files);
    benchmark::DoNotOptimize(corr);
    benchmark::DoNotOptimize(found);
  }
  state.counters["unreadable"] = static_cast<double>(store.unreadable_records());
}
BENCHMARK(BM_ReadSnapshotRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
