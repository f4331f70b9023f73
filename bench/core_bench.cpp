// The core through its C interface: ingest beside a bare SQLite loop doing
// the same upserts, the snapshot road beside its parts and bare protobuf
// encoding, one risk evaluation at two sizes, restore beside one unbounded
// read of the same flows, and a maintenance pass at the byte limit beside
// the bare deletes and compaction it cannot avoid.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/engine/core_test_support.h"
#include "core/interface/handle.h"
#include "core/interface/include/nolt_core.h"
#include "core/schema/snapshot.h"
#include "nolt/v1/local_api.pb.h"

namespace {

namespace domain = nolt_schema::domain;
using nolt_core::testing::network_envelope;
using nolt_core::testing::ScratchDir;
using nolt_core::testing::uuid_text;
using Clock = std::chrono::steady_clock;

// Passed as the first bound of recent_flows_page with a limit of -1. No 64-bit time lies below it,
// so the restore benchmark's comparison read leaves out no flow on account of its age.
constexpr std::int64_t kEverything = std::numeric_limits<std::int64_t>::min();
// Flows ingested in one iteration. The same thousand envelopes are sent each time, so from the
// second iteration on the flow ids repeat and both sides update rows rather than insert them.
constexpr std::size_t kIngestFlows = 1'000;

// Milliseconds since the Unix epoch, the unit of the stored timestamps. It comes from the system
// clock and only dates records; durations use the steady `Clock`.
std::int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Works on the steady clock, so a change to the system time during a run cannot stretch or shrink
// a measurement.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Never returns null: a failed create prints its message and aborts, so callers use the handle
// unchecked. The caller owns the handle and ends it with nolt_core_destroy.
NoltCore* create(const std::string& path) {
  char* err = nullptr;
  NoltCore* core = nolt_core_create(path.c_str(), &err);
  if (core == nullptr) {
    std::fprintf(stderr, "create failed: %s\n", err);
    std::abort();
  }
  return core;
}

// One flow of application `app` (of `apps`) to an uncommon port, last seen `age` ms ago.
domain::NetworkFlow stored_flow(std::uint64_t n, std::uint64_t apps, std::int64_t now) {
  domain::NetworkFlow f;
  // The id follows from `n` alone, so upserting the same `n` twice replaces the row, and a store
  // grows only when it is given numbers it has not seen.
  f.id = *nolt_shared::Uuid::parse(uuid_text(n, 0xb));
  // Flow 0 starts an hour before `now` and each next one a millisecond later, until the remainder
  // wraps at 3,000,000. The newest start is therefore still a little over ten minutes before
  // `now`, and no flow lies in the future.
  f.first_seen_unix_ms = now - 3'600'000 + static_cast<std::int64_t>(n % 3'000'000);
  f.last_seen_unix_ms = f.first_seen_unix_ms + 500;
  domain::ApplicationIdentity app;
  const std::string name = "app" + std::to_string(n % apps);
  app.stable_id = "path:/Applications/" + name;
  app.executable_path = "/Applications/" + name + ".app/Contents/MacOS/" + name;
  // fill_flows builds the same "appN:1" text for its file activities, so a flow and a file
  // activity of the same number belong to one process instance.
  app.process_instance_id = name + ":1";
  app.signing_status = domain::SigningStatus::trusted;
  app.team_identifier = "TEAM" + std::to_string(n % apps);
  f.application = app;
  f.destination.hostname = "host" + std::to_string(n % 97) + ".example.net";
  // The remainder keeps the third octet between 0 and 199, so the text is always a valid address
  // and the parse result can be dereferenced directly.
  f.destination.ip_address = *nolt_shared::IpAddress::parse("93.184." + std::to_string(n % 200) + ".1");
  // The quotient counts full rounds through the applications, and one round in five uses 4444.
  // With 500 applications, flows 0 to 499 get 4444, 500 to 2,499 get 443, and 2,500 to 2,999 get
  // 4444 again. At 10,000 flows over 2,000 applications there are just five rounds, so each
  // application has one such flow.
  f.destination.port = (n / apps) % 5 == 0 ? 4444 : 443;  // every application once
  f.bytes_sent = 10'000 + n % 1000;
  f.collector_version = "bench 1";
  f.capabilities.network_metadata = true;
  f.capabilities.application_attribution = true;
  f.capabilities.exact_byte_counters = true;
  f.capabilities.executable_path = true;
  f.capabilities.application_signature = true;
  return f;
}

// A database holding `flows` stored flows, written in one transaction.
void fill_store(const std::string& path, std::uint64_t flows, std::uint64_t apps) {
  auto store = nolt_store::SqliteStore::open(path);
  if (!store) std::abort();
  // Read once, so the offsets between flows depend on their numbers alone and not on how long the
  // fill takes.
  const std::int64_t now = wall_now();
  (void)store->database().connection().execute_script("BEGIN");
  for (std::uint64_t n = 0; n < flows; ++n) {
    // A short store would make the per-flow figures wrong without a sign, because they divide by
    // the number asked for; hence the abort.
    if (!store->upsert_flow(stored_flow(n, apps, now))) std::abort();
  }
  (void)store->database().connection().execute_script("COMMIT");
}

// One stored row, with its text owned here. bare_upserts_seconds binds these strings without
// copying them, so the rows must stay alive and unchanged while its loop runs.
struct FlowRow {
  std::string id, application_id, destination_ip, json;
  std::int64_t first = 0, last = 0, port = 0;
};

std::vector<FlowRow> read_rows(const std::string& path) {
  sqlite3* db = nullptr;
  // The ingest benchmark calls this while its core still has the database open, so this second
  // connection only reads.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, first_seen_unix_ms, last_seen_unix_ms, application_id, destination_ip, "
                     "destination_port, record_json FROM network_flows",
                     -1, &stmt, nullptr);
  std::vector<FlowRow> rows;
  const auto text = [&](int i) {
    const auto* t = sqlite3_column_text(stmt, i);
    // SQLite returns a null pointer for a NULL column, which a std::string cannot be built from,
    // so NULL becomes empty text. The copy is needed because the pointer is good only until the
    // next step.
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The values follow the field order of FlowRow, texts first and then integers, not the column
    // order of the SELECT. A column added to the query shifts these indexes.
    rows.push_back({text(0), text(3), text(4), text(6), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2),
                    sqlite3_column_int64(stmt, 5)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The fastest plain loop doing the store's upserts: the same rows into the
// same kind of file with the same pragmas, autocommit, one statement reused.
double bare_upserts_seconds(const std::string& path, const std::vector<FlowRow>& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Synchronous, foreign_keys and secure_delete belong to a connection rather than to the file, so
  // they have to be set again here for the loop to bear the same costs as the store.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO network_flows(id, first_seen_unix_ms, last_seen_unix_ms, application_id, "
                     "destination_ip, destination_port, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
                     "CONFLICT(id) DO UPDATE SET first_seen_unix_ms=excluded.first_seen_unix_ms, "
                     "last_seen_unix_ms=excluded.last_seen_unix_ms, application_id=excluded.application_id, "
                     "destination_ip=excluded.destination_ip, destination_port=excluded.destination_port, "
                     "record_json=excluded.record_json",
                     -1, &stmt, nullptr);
  const auto start = Clock::now();
  for (const auto& row : rows) {
    // SQLITE_STATIC makes SQLite use the row's own bytes. That holds because `rows` outlives the
    // loop and each statement is reset before the next row is bound.
    sqlite3_bind_text(stmt, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, row.first);
    sqlite3_bind_int64(stmt, 3, row.last);
    sqlite3_bind_text(stmt, 4, row.application_id.data(), static_cast<int>(row.application_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, row.destination_ip.data(), static_cast<int>(row.destination_ip.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 6, row.port);
    sqlite3_bind_text(stmt, 7, row.json.data(), static_cast<int>(row.json.size()), SQLITE_STATIC);
    // No transaction is open, so each step commits by itself, and the commit is part of the price
    // per row.
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  // Taken before the close, since closing the last connection to a WAL database can run a
  // checkpoint, which is no part of the upserts.
  const double elapsed = seconds_since(start);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return elapsed;
}

void BM_IngestBesideBareSqlite(benchmark::State& state) {
  ScratchDir dir;
  ScratchDir bare_dir;
  NoltCore* core = create(dir.database());
  // Creating and destroying a core leaves an empty database with its tables in place. The INSERT
  // in bare_upserts_seconds cannot be prepared until network_flows exists.
  nolt_core_destroy(create(bare_dir.database()));  // the same schema and pragmas
  // Serialized ahead of the loop, so the time measured is the core's ingest and not the building
  // of its input.
  std::vector<std::string> envelopes;
  const std::int64_t now = wall_now();
  for (std::uint64_t n = 0; n < kIngestFlows; ++n) {
    envelopes.push_back(nolt_core::testing::bytes_of(
        network_envelope({.flow = n, .wall_ms = now, .bytes_sent = n, .process_instance_id = "bench:1"})));
  }
  double core_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& e : envelopes) {
      if (nolt_core_ingest_protobuf(core, reinterpret_cast<const std::uint8_t*>(e.data()), e.size(), nullptr) != 1) {
        state.SkipWithError("ingest failed");
        break;
      }
    }
    const double elapsed = seconds_since(start);
    core_seconds += elapsed;
    state.SetIterationTime(elapsed);
    state.PauseTiming();
    // The bare loop writes the very rows the core has just stored, read back from its file. Both
    // databases therefore go through the same course: inserts in the first iteration, updates of
    // the same ids afterwards. The reading lies outside the time that bare_upserts_seconds
    // returns.
    bare_seconds += bare_upserts_seconds(bare_dir.database(), read_rows(dir.database()));
    state.ResumeTiming();
  }
  nolt_core_destroy(core);
  // Total core time over total bare time: 30 ms against 10 ms gives 3, meaning that decoding and
  // the core's other work cost twice the bare writes on top of them.
  state.counters["ratio_to_bare_sqlite"] = bare_seconds > 0 ? core_seconds / bare_seconds : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIngestFlows));
}
BENCHMARK(BM_IngestBesideBareSqlite)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SnapshotRoad(benchmark::State& state) {
  constexpr std::size_t kFlows = 10'000;
  constexpr std::size_t kFindings = 2'000;
  ScratchDir dir;
  fill_store(dir.database(), kFlows, kFindings);  // one uncommon-port finding per application
  NoltCore* core = create(dir.database());
  // The parts are read through the core's own open store, so both sides query the same connection
  // and differ in the path above it.
  auto& store = core->core.store();
  double road = 0, parts = 0, encode = 0, serialize = 0;
  std::size_t findings = 0;
  for (auto _ : state) {
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    auto start = Clock::now();
    if (!nolt_core_snapshot_protobuf(core, 0, kFlows, kFindings, &out, &len, nullptr)) {
      state.SkipWithError("snapshot failed");
      break;
    }
    // Stopped before the buffer is freed, so the road ends when the caller holds the encoded
    // bytes.
    const double road_once = seconds_since(start);
    road += road_once;
    state.SetIterationTime(road_once);
    nolt_core_bytes_free(out, len);

    state.PauseTiming();
    // `start` is used again for the parts: the four reads and the encoding together.
    // `encode_start` lies inside that span, so the encoding counts in `parts` and also by itself
    // in `encode`.
    start = Clock::now();
    nolt_api::CoreSnapshot record;
    record.flows = *store.recent_flows_page(0, kFlows, 0);
    record.file_activities = *store.recent_file_activities_page(0, kFlows, 0);
    record.file_flow_correlations = *store.recent_correlations(0, kFlows);
    record.findings = *store.recent_findings(0, kFindings);
    const auto encode_start = Clock::now();
    std::string encoded = nolt_api::encode_snapshot(record);
    encode += seconds_since(encode_start);
    parts += seconds_since(start);
    benchmark::DoNotOptimize(encoded);
    findings = record.findings.size();
    // Built before the clock restarts, so `serialize` holds protobuf's encoding alone, while
    // `encode` also pays for turning the records into a message.
    const auto message = nolt_api::snapshot_response(record);
    start = Clock::now();
    std::string bare;
    message.SerializeToString(&bare);
    serialize += seconds_since(start);
    benchmark::DoNotOptimize(bare);
    state.ResumeTiming();
  }
  nolt_core_destroy(core);
  // Reported so that a reader can see whether the store yielded the intended 2,000 findings; with
  // fewer, the other figures describe a smaller snapshot.
  state.counters["findings"] = static_cast<double>(findings);
  // Near 1 when the C interface adds little to the reads and the encoding. A road of 24 ms over
  // parts of 20 ms gives 1.2.
  state.counters["ratio_to_parts"] = parts > 0 ? road / parts : 0;
  state.counters["encode_over_serialize"] = serialize > 0 ? encode / serialize : 0;
  state.counters["ratio_to_bare_protobuf"] = serialize > 0 ? road / serialize : 0;
}
BENCHMARK(BM_SnapshotRoad)->UseManualTime()->Unit(benchmark::kMillisecond);

// Per-flow time of one evaluation at 10,000 and 250,000 held flows.
std::map<std::int64_t, double> evaluation_per_flow;

void BM_Evaluate(benchmark::State& state) {
  const auto flows = static_cast<std::uint64_t>(state.range(0));
  ScratchDir dir;
  // With 500 applications, 10,000 flows make 20 rounds, of which rounds 0, 5, 10 and 15 use port
  // 4444: 2,000 flows. The larger size keeps the same share of one in five, so the two differ in
  // size and not in mixture.
  fill_store(dir.database(), flows, 500);
  NoltCore* core = create(dir.database());
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = core->core.evaluate();
    total += seconds_since(start);
    if (!r) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(r);
  }
  nolt_core_destroy(core);
  // Mean time of one evaluation divided by the flows held: 20 ms over 10,000 flows is 2
  // microseconds, shown as 2,000 ns.
  const double per_flow = total / static_cast<double>(state.iterations()) / static_cast<double>(flows);
  evaluation_per_flow[state.range(0)] = per_flow;
  state.counters["ns_per_flow"] = per_flow * 1e9;
  // The arguments run in the order they are registered, so the 10,000 figure is there when 250,000
  // finishes. If a filter leaves the small size out, the counter is simply absent. A ratio near 1
  // means the cost grows in step with the flows.
  if (evaluation_per_flow.contains(10'000) && state.range(0) != 10'000) {
    state.counters["per_flow_ratio_to_10000"] = per_flow / evaluation_per_flow[10'000];
  }
}
BENCHMARK(BM_Evaluate)->Arg(10'000)->Arg(250'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Filled by each size of the restore benchmark and read by the larger one, so 25,000 has to run
// before 250,000 for the ratio to appear.
std::map<std::int64_t, double> restore_per_flow;

void BM_RestoreBesideOneRead(benchmark::State& state) {
  const auto flows = static_cast<std::uint64_t>(state.range(0));
  ScratchDir dir;
  fill_store(dir.database(), flows, 500);
  nolt_core_destroy(create(dir.database()));  // findings stored once, so later runs are alike
  double restore = 0, read = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    NoltCore* core = create(dir.database());
    restore += seconds_since(start);
    state.PauseTiming();
    nolt_core_destroy(core);
    // The core is destroyed first, so this store has the file to itself. Opening it is not
    // counted, because `start` is set again just before the read.
    auto store = nolt_store::SqliteStore::open(dir.database());
    start = Clock::now();
    auto all = store->recent_flows_page(kEverything, -1, 0);
    read += seconds_since(start);
    benchmark::DoNotOptimize(all);
    state.ResumeTiming();
  }
  const double per_flow = restore / static_cast<double>(state.iterations()) / static_cast<double>(flows);
  restore_per_flow[state.range(0)] = per_flow;
  // How many plain reads of all flows one restore costs; 300 ms against 100 ms gives 3.
  state.counters["ratio_to_one_read"] = read > 0 ? restore / read : 0;
  if (restore_per_flow.contains(25'000) && state.range(0) != 25'000) {
    state.counters["per_flow_ratio_to_25000"] = per_flow / restore_per_flow[25'000];
  }
}
BENCHMARK(BM_RestoreBesideOneRead)->Arg(25'000)->Arg(250'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- A maintenance pass at the store's byte limit.

constexpr std::uint64_t kLimitFillBytes = 49'000'000;  // over the rows' budget, under the limit on disk
constexpr std::uint64_t kLimitApps = 1'000;

// A missing file counts as 0, so a main file and its `-wal` can be added up whether or not the log
// exists.
std::uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Upserts flows from `first` on, every fourth with a file activity, until the
// used pages reach `bytes` (or `count` flows when given); returns the next flow.
std::uint64_t fill_flows(nolt_store::SqliteStore& store, std::uint64_t first, std::uint64_t bytes, std::uint64_t count,
                         std::int64_t now) {
  auto& connection = store.database().connection();
  (void)connection.execute_script("BEGIN");
  std::uint64_t n = first;
  for (;; ++n) {
    if (count > 0 && n - first >= count) break;
    // The page count is asked for once per thousand flows, so the fill may pass `bytes` by up to a
    // thousand flows. The test comes before the upsert: a store already full gains nothing when
    // `first` is a multiple of 1,000, as the value returned by such a fill is.
    if (count == 0 && n % 1000 == 0 && *store.used_bytes() >= bytes) break;
    if (!store.upsert_flow(stored_flow(n, kLimitApps, now))) std::abort();
    if (n % 4 == 0) {
      domain::FileActivityRecord record;
      record.id = *nolt_shared::Uuid::parse(uuid_text(n, 0xe));
      // The same formula as the first-seen time in stored_flow, so a file activity carries the
      // moment at which the flow of its number began.
      record.timestamp_unix_ms = now - 3'600'000 + static_cast<std::int64_t>(n % 3'000'000);
      record.process_instance_id = "app" + std::to_string(n % kLimitApps) + ":1";
      record.path = "/Users/user/Documents/report-" + std::to_string(n) + ".txt";
      record.executable_path = "/Applications/app" + std::to_string(n % kLimitApps);
      if (!store.upsert_file_activity(record)) std::abort();
    }
  }
  (void)connection.execute_script("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  return n;
}

// The finished database and the first flow number it does not use. Refills start from that number,
// so they add rows instead of replacing the template's.
struct LimitTemplate {
  ScratchDir dir;
  std::uint64_t next_flow = 0;
};

// Built once: a store just over its rows' budget, with the findings and
// correlations a first evaluation stores, and an empty log.
const LimitTemplate& limit_template() {
  // The lambda runs at the first call only, so the fill is paid for once, and only if the
  // maintenance benchmark runs.
  static const LimitTemplate* made = [] {
    auto* t = new LimitTemplate;
    {
      // The inner block closes this store before a core opens the same file.
      auto store = nolt_store::SqliteStore::open(t->dir.database());
      if (!store) std::abort();
      t->next_flow = fill_flows(*store, 0, kLimitFillBytes, 0, wall_now());
    }
    // The destroy matters as much as the create: copy_database takes the main file only, so
    // everything has to be out of the log by then.
    nolt_core_destroy(create(t->dir.database()));
    return t;
  }();
  return *made;
}

// Copies the main file alone. The source must have been checkpointed and the target must not be
// open.
void copy_database(const std::string& from, const std::string& to) {
  // A log left over from the target's previous contents does not belong to the new main file and
  // must not be found beside it when it is opened. Removing a file that does not exist is no
  // error.
  std::filesystem::remove(to + "-wal");
  std::filesystem::remove(to + "-shm");
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Sorted because std::set_difference, which gets these lists, requires both ranges in order.
std::vector<std::string> ids_of(const std::vector<nolt_store::RecordAge>& ages) {
  std::vector<std::string> ids;
  ids.reserve(ages.size());
  for (const auto& age : ages) ids.push_back(age.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The same deletes in one transaction with statements prepared once, the
// truncating checkpoint, and (when `vacuum`) the compaction.
double bare_eviction_seconds(const std::string& path, const std::vector<std::string>& flows,
                             const std::vector<std::string>& files, bool vacuum) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;", nullptr, nullptr,
               nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  const auto run = [&](const char* sql, const std::vector<std::string>& ids) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    for (const auto& id : ids) {
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  };
  run("DELETE FROM network_flows WHERE id = ?1", flows);
  // Keyed by the flow, so one statement may remove several correlations or none.
  run("DELETE FROM file_flow_correlations WHERE flow_id = ?1", flows);
  run("DELETE FROM file_activities WHERE id = ?1", files);
  // The checkpoint has to follow the COMMIT, as it cannot run inside the transaction. It moves the
  // deletes into the main file and cuts the log to nothing.
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  // In WAL mode the rebuilt database goes through the log as well, so a second checkpoint is
  // needed before the main file shrinks.
  if (vacuum) sqlite3_exec(db, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  const double elapsed = seconds_since(start);
  sqlite3_close(db);
  return elapsed;
}

// One iteration: a copy of the template opened as create opens it; the
// first pass at the limit (eviction and the compaction then due), timed;
// the store refilled to its budget; a second pass ten minutes early for a
// compaction, timed as the iteration (the steady state of a long soak).
void BM_MaintenancePassAtLimit(benchmark::State& state) {
  const LimitTemplate& made = limit_template();
  ScratchDir dir;
  ScratchDir bare_dir;
  double first = 0, second = 0, bare_first = 0, bare_second = 0;
  std::uint64_t evicted = 0, disk_after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    copy_database(made.dir.database(), dir.database());
    NoltCore* core = create(dir.database());
    auto& engine = core->core;
    auto& store = engine.store();
    const std::int64_t now = wall_now();
    const auto flows_before = ids_of(*store.flow_ages());
    const auto files_before = ids_of(*store.file_activity_ages());
    auto start = Clock::now();
    // The time is an argument, so the pass runs as if a second had gone by, without waiting.
    if (!engine.maintain(now + 1'000)) state.SkipWithError("first pass failed");
    first += seconds_since(start);
    const auto flows_after = ids_of(*store.flow_ages());
    const auto files_after = ids_of(*store.file_activity_ages());
    evicted += flows_before.size() - flows_after.size();
    std::vector<std::string> gone_flows, gone_files;
    // Ids present before and absent after are those the pass evicted: {a, b, c} before and {c}
    // after give {a, b}. The bare loop then deletes exactly these.
    std::set_difference(flows_before.begin(), flows_before.end(), flows_after.begin(), flows_after.end(),
                        std::back_inserter(gone_flows));
    std::set_difference(files_before.begin(), files_before.end(), files_after.begin(), files_after.end(),
                        std::back_inserter(gone_files));
    // A fresh copy of the template puts the bare side where the core's store began, with the
    // evicted rows still present.
    copy_database(made.dir.database(), bare_dir.database());
    bare_first += bare_eviction_seconds(bare_dir.database(), gone_flows, gone_files, true);

    (void)fill_flows(store, made.next_flow, kLimitFillBytes, 0, now);
    const auto flows_full = ids_of(*store.flow_ages());
    const auto files_full = ids_of(*store.file_activity_ages());
    // The core still has the source open, but fill_flows ended with a truncating checkpoint and
    // only reads came after it, so the main file holds all the rows.
    copy_database(dir.database(), bare_dir.database());
    state.ResumeTiming();

    start = Clock::now();
    // By the time passed in, this is 59 seconds after the first pass.
    if (!engine.maintain(now + 60'000)) state.SkipWithError("second pass failed");
    const double once = seconds_since(start);
    second += once;
    state.SetIterationTime(once);

    state.PauseTiming();
    disk_after += file_bytes(dir.database()) + file_bytes(dir.database() + "-wal");
    const auto flows_left = ids_of(*store.flow_ages());
    const auto files_left = ids_of(*store.file_activity_ages());
    // back_inserter appends, so without clearing, the first pass's ids would be deleted again in
    // the second bare run.
    gone_flows.clear();
    gone_files.clear();
    std::set_difference(flows_full.begin(), flows_full.end(), flows_left.begin(), flows_left.end(),
                        std::back_inserter(gone_flows));
    std::set_difference(files_full.begin(), files_full.end(), files_left.begin(), files_left.end(),
                        std::back_inserter(gone_files));
    // The core must be closed before the next iteration copies the template over this file.
    nolt_core_destroy(core);
    bare_second += bare_eviction_seconds(bare_dir.database(), gone_flows, gone_files, false);
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["first_pass_ms"] = first / runs * 1e3;
  state.counters["first_bare_ms"] = bare_first / runs * 1e3;
  state.counters["steady_pass_ms"] = second / runs * 1e3;
  state.counters["steady_bare_ms"] = bare_second / runs * 1e3;
  state.counters["flows_evicted_first"] = static_cast<double>(evicted) / runs;
  state.counters["disk_after_MB"] = static_cast<double>(disk_after) / runs / 1e6;
}
BENCHMARK(BM_MaintenancePassAtLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
