// What the window's core costs as flows pile up: resident memory with
// 10,000, 100,000 and 250,000 flows held (and 250,000 file activities), and
// again after twice the flow cap has been seen, so that memory shows linear
// in what is held and flat in what went by; then the CPU time per flow event
// at 300 new connections a second with that many flows held.
//
// Counters: rss_mib (after the heap's free pages went back, as the window's
// client does after maintenance), kib_per_flow (over the empty core),
// cpu_us_per_event and core_share_at_300 (the share of one core that 300
// events a second take, evaluations and maintenance included). Last, one
// evaluation after a second of events, by how many programs were active.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/core.h"
#include "core/engine/core_test_support.h"
#include "core/schema/snapshot.h"

namespace {

using nolt_core::testing::file_envelope;
using nolt_core::testing::network_envelope;
using nolt_core::testing::ScratchDir;

constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr int kPrograms = 50;
// Flows filled this many to a millisecond of the core's clock, so that the
// fill is not paced by one evaluation a second.
constexpr int kFillFlowsPerMs = 50;
constexpr std::uint64_t kFlowsPerMaintenance = 10'000;
constexpr int kMeasuredEvents = 3'000;
constexpr double kEventsPerSecond = 300;

double resident_mib() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A connection of one of 50 programs (`program`, else the flow's turn) to
// its own address and port.
std::string flow_bytes(std::uint64_t n, std::int64_t now, std::optional<std::uint64_t> program = std::nullopt) {
  nolt_core::testing::FlowSpec spec;
  spec.flow = n;
  spec.wall_ms = now;
  spec.address = "198.51." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250 + 1);
  spec.port = 1024 + static_cast<std::uint32_t>(n % 20'000);
  spec.bytes_sent = 1'000 + n % 5'000;
  spec.executable_path = "/usr/bin/program" + std::to_string(program.value_or(n % kPrograms));
  spec.event = nolt::v1::FLOW_EVENT_KIND_CLOSED;
  return network_envelope(spec).SerializeAsString();
}

std::string file_bytes(std::uint64_t n, std::int64_t now) {
  nolt_core::testing::FileSpec spec;
  spec.event = n;
  spec.wall_ms = now;
  spec.path = "/home/u/Documents/file" + std::to_string(n % 10'000) + ".txt";
  spec.process_instance_id = "instance-" + std::to_string(n % kPrograms);
  spec.kind = nolt::v1::FILE_EVENT_KIND_WROTE;
  return file_envelope(spec).SerializeAsString();
}

struct Window {
  ScratchDir dir;
  std::optional<nolt_core::Core> core;
  std::uint64_t next_flow = 0;
  std::uint64_t next_file = 0;
  std::int64_t now = kStart;

  // With `largest_limit`, the row caps decide what is held: under the
  // default 50 MiB the byte limit binds first (at about 70,000 such flows).
  explicit Window(bool largest_limit = true) {
    core.emplace(std::move(*nolt_core::open_store(dir.database())), nolt_core::kRetentionMs);
    core->set_throttles(nolt_core::kEvaluationIntervalMs, nolt_core::kMaintenanceIntervalMs);
    (void)core->maintain(now);
    (void)core->restore(now - nolt_core::kRetentionMs, nolt_core::kRestorePageSize);
    if (largest_limit && !core->set_database_limit(nolt_core::kMaxDatabaseLimitBytes, now)) std::abort();
  }

  void ingest(const std::string& bytes) {
    if (!core->ingest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), now)) std::abort();
  }

  // Fills `flows` more flows (and as many file activities, up to their cap).
  void fill(std::uint64_t flows, bool with_files) {
    for (std::uint64_t i = 0; i < flows; ++i) {
      if (i % kFillFlowsPerMs == 0) ++now;
      // A maintenance pass as often as flows arrive at a few hundred a second.
      if (i % kFlowsPerMaintenance == kFlowsPerMaintenance - 1) {
        now += nolt_core::kMaintenanceIntervalMs;
        if (!core->tick(now)) std::abort();
      }
      ingest(flow_bytes(next_flow++, now));
      if (with_files && next_file < nolt_core::kMaxStoredFileActivities) ingest(file_bytes(next_file++, now));
    }
    // The pass that brings a table over its cap back under it.
    now += nolt_core::kMaintenanceIntervalMs;
    if (!core->tick(now)) std::abort();
  }

  // Returns the CPU seconds of `events` new connections at 300 a second of
  // the core's clock.
  double paced_events(int events) {
    const double start = thread_cpu_seconds();
    double clock = static_cast<double>(now);
    for (int i = 0; i < events; ++i) {
      clock += 1000.0 / kEventsPerSecond;
      now = static_cast<std::int64_t>(clock);
      ingest(flow_bytes(next_flow++, now));
    }
    return thread_cpu_seconds() - start;
  }
};

void report(benchmark::State& state, Window& window, double empty_mib) {
  const double rss = resident_mib();
  const double held = static_cast<double>(window.core->flows().size());
  state.counters["flows_held"] = held;
  state.counters["flows_seen"] = static_cast<double>(window.next_flow);
  state.counters["rss_mib"] = rss;
  state.counters["kib_per_flow"] = held > 0 ? (rss - empty_mib) * 1024.0 / held : 0;
  const double cpu = window.paced_events(kMeasuredEvents);
  state.counters["cpu_us_per_event"] = cpu / kMeasuredEvents * 1e6;
  state.counters["core_share_at_300"] = cpu / kMeasuredEvents * kEventsPerSecond;
}

// Resident memory and CPU per event with `range(0)` flows held.
void BM_WindowCoreHeld(benchmark::State& state) {
  const auto flows = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const double empty_mib = resident_mib();
    Window window;
    window.fill(flows, state.range(1) != 0);
    report(state, window, empty_mib);
  }
}
BENCHMARK(BM_WindowCoreHeld)
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({250'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Twice the flow cap seen, the cap held: memory as with the cap held.
void BM_WindowCoreSeenTwiceTheCap(benchmark::State& state) {
  for (auto _ : state) {
    const double empty_mib = resident_mib();
    Window window;
    window.fill(nolt_core::kMaxStoredFlows * 2, false);
    report(state, window, empty_mib);
  }
}
BENCHMARK(BM_WindowCoreSeenTwiceTheCap)->Iterations(1)->Unit(benchmark::kSecond);

// One evaluation after a second of 300 new connections, with `range(0)`
// flows held by 50 programs, when `range(1)` of the programs connected in
// that second. Only the programs whose flows changed are looked at again, so
// with a few active the cost follows the second's events, not what is held.
// Counters: evaluation_ms, eval_us_per_event (spread over the second's
// events), eval_share_at_300 (one a second, as a share of one core).
void BM_EvaluationAfterASecond(benchmark::State& state) {
  const auto active = static_cast<std::uint64_t>(state.range(1));
  Window window;
  window.fill(static_cast<std::uint64_t>(state.range(0)), false);
  // Evaluations only when asked for; the second's ingests are not timed.
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  window.core->set_throttles(kNever, kNever);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    window.now += 1'000;
    for (int i = 0; i < static_cast<int>(kEventsPerSecond); ++i) {
      window.ingest(flow_bytes(window.next_flow, window.now, window.next_flow % active));
      ++window.next_flow;
    }
    state.ResumeTiming();
    const double start = thread_cpu_seconds();
    if (!window.core->evaluate()) state.SkipWithError("evaluation failed");
    total += thread_cpu_seconds() - start;
  }
  const double per_evaluation = total / static_cast<double>(state.iterations());
  state.counters["evaluation_ms"] = per_evaluation * 1e3;
  state.counters["eval_us_per_event"] = per_evaluation / kEventsPerSecond * 1e6;
  state.counters["eval_share_at_300"] = per_evaluation;
}
BENCHMARK(BM_EvaluationAfterASecond)
    ->ArgsProduct({{10'000, 100'000, 250'000}, {5, 50}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The soak's road without the daemon: 300 new connections a second from 50
// programs, each program run making ten TCP connections, one UDP exchange
// and three file events, the screens' encoded snapshot each second, an
// evaluation each second and a maintenance pass every 30 seconds, with
// `range(0)` flows held by runs made at that pace before. Counters: the CPU
// per connection and the share of one core at 300 a second, in all and by
// road (ingest, evaluation, snapshot, maintenance).
constexpr int kConnectionsPerRun = 10;
constexpr int kFileEventsPerRun = 3;
constexpr int kSoakMeasuredSeconds = 60;
constexpr std::uint64_t kSnapshotFlowLimit = 10'000;
constexpr std::uint64_t kSnapshotFindingLimit = 2'000;

struct SoakWindow : Window {
  using Window::Window;
  std::uint64_t next_run = 0;
  double ingest_s = 0, evaluate_s = 0, snapshot_s = 0, maintain_s = 0;
  std::int64_t next_second = 0, next_maintenance = 0;
  // Both ends of each connection, as the daemon reports a loopback
  // connection (the soak's), with the statistics reports it posts between.
  bool loopback_ends = false;
  // The connections' closes reported after the program's file work: each of
  // the program's flows then correlates with its files, as in the soak,
  // where about half the flows held have a correlation.
  bool late_closes = false;

  // The daemon's flow identifiers are random: each new flow's key lands
  // anywhere in the store's primary-key index, not at its end.
  static std::string flow_id(std::uint64_t flow, bool accepted) {
    const auto mixed = [](std::uint64_t x) {
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    };
    const std::uint64_t high = mixed(flow * 2 + (accepted ? 1 : 0));
    const std::uint64_t low = mixed(high);
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-%04llX-4%03llX-%04llX-%012llX",
                  static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xffff),
                  static_cast<unsigned long long>(high & 0xfff),
                  static_cast<unsigned long long>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
  }

  // With `accepted`, the server's end of the same loopback connection: a
  // flow of its own, inbound and of no known process, as the window sends
  // the soak's.
  std::string connection(std::uint64_t run, std::uint64_t flow, std::int64_t at, bool udp,
                         nolt::v1::FlowEventKind event, bool accepted = false) {
    nolt_core::testing::FlowSpec spec;
    spec.flow = flow * 2 + (accepted ? 1 : 0);
    spec.wall_ms = at;
    spec.address = "127.0.0.1";
    spec.port = accepted ? 32'768 + static_cast<std::uint32_t>(flow % 28'000) : (udp ? 40'001 : 40'000);
    spec.bytes_sent = event == nolt::v1::FLOW_EVENT_KIND_OPENED ? 0 : 120;
    spec.with_application = !accepted;
    spec.direction = accepted ? nolt::v1::FLOW_DIRECTION_INBOUND : nolt::v1::FLOW_DIRECTION_OUTBOUND;
    spec.process_instance_id = "run-" + std::to_string(run);
    spec.executable_path = "/tmp/nolt-soak/bin/program" + std::to_string(run % kPrograms);
    spec.event = event;
    auto envelope = network_envelope(spec);
    auto& network = *envelope.mutable_network();
    network.set_flow_id(flow_id(flow, accepted));
    if (accepted) {
      network.mutable_application()->set_stable_id("unknown-application");
      network.mutable_application()->set_display_name("Unknown process");
      envelope.mutable_capabilities()->set_application_attribution(false);
      envelope.mutable_capabilities()->set_executable_path(false);
      envelope.mutable_capabilities()->set_application_signature(false);
    }
    if (udp) network.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_UDP);
    return envelope.SerializeAsString();
  }

  std::string file_event(std::uint64_t run, int k, std::int64_t at) {
    nolt_core::testing::FileSpec spec;
    spec.event = run * kFileEventsPerRun + static_cast<std::uint64_t>(k);
    spec.wall_ms = at;
    spec.path = "/tmp/nolt-soak/files/f" + std::to_string(run % 1000) + "-" + std::to_string(run);
    spec.process_instance_id = "run-" + std::to_string(run);
    static constexpr std::array kKinds = {nolt::v1::FILE_EVENT_KIND_CREATED, nolt::v1::FILE_EVENT_KIND_WROTE,
                                          nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ};
    spec.kind = kKinds[static_cast<std::size_t>(k) % kKinds.size()];
    return file_envelope(spec).SerializeAsString();
  }

  template <typename Road>
  void timed(double& into, Road&& road) {
    const double start = thread_cpu_seconds();
    road();
    into += thread_cpu_seconds() - start;
  }

  // One event of a program run, as the road gives it to the core.
  enum class Kind { opened, statistics, closed, file };
  static constexpr std::size_t kKinds = 4;
  struct Event {
    Kind kind;
    std::uint64_t run;
    std::uint64_t flow;  // the file event's turn for a file event
    std::int64_t first_seen, at;
    bool udp, accepted;
  };

  // The events of one program run at the core clock `now`, in order: its
  // connections opened and closed, its file work. A connection's events
  // carry the times the daemon saw them at, a millisecond or two apart, as
  // the soak's do: each moves the flow's row in the store's time indexes.
  template <typename Each>
  void run_events(Each&& each) {
    const std::uint64_t r = next_run++;
    for (int c = 0; c <= kConnectionsPerRun; ++c) {
      const std::uint64_t flow = next_flow++;
      const bool udp = c == kConnectionsPerRun;
      const std::int64_t opened = now - 3;
      const std::int64_t closed = (late_closes ? now : opened) + 1 + static_cast<std::int64_t>(flow % 2);
      // The daemon reports the datagrams' flows as their counts grow, and a
      // statistics round finds about one connection's client in ten still open.
      const bool reported = loopback_ends && (udp || c == 0);
      for (const bool accepted : {false, true}) {
        if (accepted && !loopback_ends) continue;
        each(Event{Kind::opened, r, flow, opened, opened, udp, accepted});
        if (reported && (udp || !accepted)) each(Event{Kind::statistics, r, flow, opened, opened + 1, udp, accepted});
      }
      each(Event{Kind::closed, r, flow, opened, closed, udp, false});
      if (loopback_ends) each(Event{Kind::closed, r, flow, opened, closed, udp, true});
    }
    for (int k = 0; k < kFileEventsPerRun; ++k)
      each(Event{Kind::file, r, static_cast<std::uint64_t>(k), now, now, false, false});
  }

  std::string bytes_of(const Event& e) {
    static constexpr std::array kFlowKinds = {nolt::v1::FLOW_EVENT_KIND_OPENED, nolt::v1::FLOW_EVENT_KIND_STATISTICS,
                                              nolt::v1::FLOW_EVENT_KIND_CLOSED};
    if (e.kind == Kind::file) return file_event(e.run, static_cast<int>(e.flow), e.at);
    return connection(e.run, e.flow, e.at, e.udp, kFlowKinds[static_cast<std::size_t>(e.kind)], e.accepted);
  }

  // The CPU and count of the core's ingest by event kind.
  std::array<double, kKinds> kind_s{};
  std::array<std::uint64_t, kKinds> kind_events{};

  void run() {
    run_events([&](const Event& e) {
      const auto kind = static_cast<std::size_t>(e.kind);
      // Building the event's bytes is the daemon's and the bridge's work: untimed.
      const std::string bytes = bytes_of(e);
      const double start = thread_cpu_seconds();
      ingest(bytes);
      const double spent = thread_cpu_seconds() - start;
      ingest_s += spent;
      kind_s[kind] += spent;
      ++kind_events[kind];
    });
  }

  // Runs at 300 connections a second for `seconds` of the core's clock,
  // with the window's other roads on their own clocks.
  void paced(int seconds, bool with_windows_roads) {
    const double runs_per_second = kEventsPerSecond / kConnectionsPerRun;
    const std::int64_t start = now;
    const auto runs = static_cast<std::uint64_t>(runs_per_second * seconds);
    for (std::uint64_t i = 0; i < runs; ++i) {
      now = start + static_cast<std::int64_t>(static_cast<double>(i) * 1000.0 / runs_per_second);
      run();
      if (!with_windows_roads) {
        if (now >= next_maintenance) {
          if (!core->maintain(now)) std::abort();
          next_maintenance = now + nolt_core::kMaintenanceIntervalMs;
        }
        continue;
      }
      if (now >= next_second) {
        next_second = now + 1'000;
        timed(evaluate_s, [&] {
          if (!core->evaluate_if_pending()) std::abort();
        });
        timed(snapshot_s, [&] {
          if (!core->refresh_for_snapshot(now)) std::abort();
          auto snapshot =
              core->encoded_snapshot(now - nolt_core::kRetentionMs, kSnapshotFlowLimit, kSnapshotFindingLimit);
          if (!snapshot) std::abort();
          benchmark::DoNotOptimize(*snapshot);
        });
      }
      if (now >= next_maintenance) {
        next_maintenance = now + nolt_core::kMaintenanceIntervalMs;
        timed(maintain_s, [&] {
          if (!core->maintain(now)) std::abort();
        });
      }
    }
  }
};

void BM_SoakRoad(benchmark::State& state) {
  const auto held = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    SoakWindow window;
    // Evaluations and maintenance only when the road asks for them.
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    window.core->set_throttles(kNever, kNever);
    const int fill_seconds =
        static_cast<int>(static_cast<double>(held) * kConnectionsPerRun / (kConnectionsPerRun + 1) / kEventsPerSecond) +
        1;
    window.paced(fill_seconds, false);
    if (!window.core->evaluate()) std::abort();
    window.ingest_s = 0;
    window.paced(kSoakMeasuredSeconds, true);
    const double connections = kEventsPerSecond * kSoakMeasuredSeconds;
    const double total = window.ingest_s + window.evaluate_s + window.snapshot_s + window.maintain_s;
    state.counters["flows_held"] = static_cast<double>(window.core->flows().size());
    state.counters["file_events_held"] = static_cast<double>(window.core->correlator().events().size());
    state.counters["cpu_us_per_connection"] = total / connections * 1e6;
    state.counters["core_share_at_300"] = total / kSoakMeasuredSeconds;
    state.counters["ingest_share"] = window.ingest_s / kSoakMeasuredSeconds;
    state.counters["evaluate_share"] = window.evaluate_s / kSoakMeasuredSeconds;
    state.counters["snapshot_share"] = window.snapshot_s / kSoakMeasuredSeconds;
    state.counters["maintain_share"] = window.maintain_s / kSoakMeasuredSeconds;
  }
}
BENCHMARK(BM_SoakRoad)->Arg(10'000)->Arg(100'000)->Arg(250'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The installed window's road at the default 50 MiB limit, as the soak
// drives it: the core's own throttles (an evaluation a second at most, a
// maintenance pass every 30 s, or sooner while the files need one), each
// ingest ticking the clock, and the coalesced snapshot once a second as the
// snapshot export takes it (tick, pending evaluation, the encoded snapshot).
// The store fills to its limit first, so that eviction runs as in the soak.
// With range(0) 1 each connection comes at both its ends, with statistics
// reports between, as the daemon reports the soak's loopback connections:
// 4.7 flow events a connection (the soak counted 4.6) where one end makes 2.2.
// With 2, as with 1 but each close reported after the program's file work,
// so that its flows correlate with its files and the snapshots read
// thousands of correlations, as the soak's do.
// Counters: cpu_us_per_connection, core_share_at_300, the shares of ingest
// and snapshot, record_snapshot_share (the same snapshots as a record encoded
// whole, outside the total), maintenance_passes (in the measured minute) and the store's
// files on disk and the correlations stored at the end.
constexpr int kFillSeconds = 90;

struct DefaultLimitRound {
  double ingest_s = 0, snapshot_s = 0, record_snapshot_s = 0;
  int passes = 0;
  std::array<double, SoakWindow::kKinds> kind_s{};
  std::array<std::uint64_t, SoakWindow::kKinds> kind_events{};
  double flows_held = 0, store_mib = 0;
  std::int64_t stored_flows = 0, stored_files = 0, stored_correlations = 0;
  double flow_json_bytes = 0, file_json_bytes = 0;
};

double stored_value(nolt_core::Core& core, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  double value = -1;
  if (sqlite3_prepare_v2(core.store().database().connection().handle(), sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_double(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

DefaultLimitRound soak_at_the_default_limit(bool loopback_ends, bool late_closes) {
  SoakWindow window(false);
  window.loopback_ends = loopback_ends;
  window.late_closes = late_closes;
  DefaultLimitRound round;
  // The same snapshot as a record, encoded whole, timed beside the
  // export's road each second, each of the two first every other second.
  bool record_first = false;
  const auto snapshot_second = [&] {
    window.timed(window.snapshot_s, [&] {
      if (!window.core->tick(window.now) || !window.core->refresh_for_snapshot(window.now)) std::abort();
    });
    const std::int64_t since = window.now - nolt_core::kRetentionMs;
    const auto as_record = [&] {
      window.timed(round.record_snapshot_s, [&] {
        auto snapshot = window.core->snapshot(since, kSnapshotFlowLimit, kSnapshotFindingLimit);
        if (!snapshot) std::abort();
        benchmark::DoNotOptimize(nolt_api::encode_snapshot(*snapshot));
      });
    };
    record_first = !record_first;
    if (record_first) as_record();
    window.timed(window.snapshot_s, [&] {
      auto bytes = window.core->encoded_snapshot(since, kSnapshotFlowLimit, kSnapshotFindingLimit);
      if (!bytes) std::abort();
      benchmark::DoNotOptimize(*bytes);
    });
    if (!record_first) as_record();
  };
  const auto paced = [&](int seconds) {
    const double runs_per_second = kEventsPerSecond / kConnectionsPerRun;
    const std::int64_t start = window.now;
    std::int64_t next_second = start + 1'000;
    std::optional<std::int64_t> last_pass = window.core->last_maintenance();
    const auto runs = static_cast<std::uint64_t>(runs_per_second * seconds);
    for (std::uint64_t i = 0; i < runs; ++i) {
      window.now = start + static_cast<std::int64_t>(static_cast<double>(i) * 1000.0 / runs_per_second);
      window.run();
      if (window.now >= next_second) {
        next_second += 1'000;
        snapshot_second();
      }
      if (window.core->last_maintenance() != last_pass) {
        last_pass = window.core->last_maintenance();
        ++round.passes;
      }
    }
  };
  paced(kFillSeconds);
  window.ingest_s = window.snapshot_s = round.record_snapshot_s = 0;
  window.kind_s = {};
  window.kind_events = {};
  round.passes = 0;
  paced(kSoakMeasuredSeconds);
  round.ingest_s = window.ingest_s;
  round.snapshot_s = window.snapshot_s;
  round.kind_s = window.kind_s;
  round.kind_events = window.kind_events;
  round.flows_held = static_cast<double>(window.core->flows().size());
  auto disk = window.core->store().disk_size();
  round.store_mib = disk ? static_cast<double>(disk->total()) / (1024.0 * 1024.0) : -1;
  auto& core = *window.core;
  round.stored_flows = static_cast<std::int64_t>(stored_value(core, "SELECT count(*) FROM network_flows"));
  round.stored_files = static_cast<std::int64_t>(stored_value(core, "SELECT count(*) FROM file_activities"));
  round.stored_correlations =
      static_cast<std::int64_t>(stored_value(core, "SELECT count(*) FROM file_flow_correlations"));
  round.flow_json_bytes = stored_value(core, "SELECT avg(length(record_json)) FROM network_flows");
  round.file_json_bytes = stored_value(core, "SELECT avg(length(record_json)) FROM file_activities");
  return round;
}

void BM_SoakAtTheDefaultLimit(benchmark::State& state) {
  for (auto _ : state) {
    const DefaultLimitRound round = soak_at_the_default_limit(state.range(0) != 0, state.range(0) == 2);
    const double connections = kEventsPerSecond * kSoakMeasuredSeconds;
    const double total = round.ingest_s + round.snapshot_s;
    state.counters["flows_held"] = round.flows_held;
    state.counters["cpu_us_per_connection"] = total / connections * 1e6;
    state.counters["core_share_at_300"] = total / kSoakMeasuredSeconds;
    state.counters["ingest_share"] = round.ingest_s / kSoakMeasuredSeconds;
    state.counters["snapshot_share"] = round.snapshot_s / kSoakMeasuredSeconds;
    state.counters["record_snapshot_share"] = round.record_snapshot_s / kSoakMeasuredSeconds;
    state.counters["maintenance_passes"] = round.passes;
    state.counters["store_mib"] = round.store_mib;
    state.counters["correlations_stored"] = static_cast<double>(round.stored_correlations);
  }
}
BENCHMARK(BM_SoakAtTheDefaultLimit)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

// The floor under the core's ingest: the same events as
// BM_SoakAtTheDefaultLimit/1, each written as the store must write it and
// nothing else: the store's own opening (schema, pragmas, file layer), its
// flow and file upserts, each committed on its own, and the oldest rows
// deleted every maintenance interval down to as many as the core's store
// held, with rows of the lengths the core's held. Beside it, in the same
// rounds, the core's whole ingest, and the floor again with each of the
// store's fixed facts lifted in turn, to price them:
//   exclusive_locks  no shared-memory locks per commit; other processes
//                    could no longer read the store while the window runs.
//   mapped_reads     pages read by mapping the file; an I/O error becomes
//                    a SIGBUS in the window instead of an error it reports.
//   longer_log       a checkpoint every 10,000 pages instead of 1,000; the
//                    log grows past what the store's size limit leaves it.
//   one_index_fewer  without the last-seen index, a prefix of the restore
//                    index; the schema is fixed.
// and, the other way, shorter_log: a checkpoint every 400 pages, more
// syncs for a log that stays in the page cache's reach.
// Counters (medians over interleaved rounds, thread CPU): each setup's
// us_per_event (its writes, or the core's ingest, over the events) and
// us_per_connection (with the deletes, or the core's maintenance passes),
// the core's and the floor's by event kind, floor_evict_share (the floor's
// deletes, a share of one core) and core_snapshot_share.
enum class FloorSetup { core, floor, exclusive_locks, mapped_reads, longer_log, one_index_fewer, shorter_log };
constexpr std::array kFloorSetups = {FloorSetup::core,         FloorSetup::floor,      FloorSetup::exclusive_locks,
                                     FloorSetup::mapped_reads, FloorSetup::longer_log, FloorSetup::one_index_fewer,
                                     FloorSetup::shorter_log};
constexpr std::array<const char*, kFloorSetups.size()> kFloorSetupNames = {
    "core", "floor", "exclusive_locks", "mapped_reads", "longer_log", "one_index_fewer", "shorter_log"};
constexpr std::array<const char*, SoakWindow::kKinds> kKindNames = {"opened", "statistics", "closed", "file"};

struct FloorRound {
  double ingest_s = 0, evict_s = 0;
  std::array<double, SoakWindow::kKinds> kind_s{};
  std::array<std::uint64_t, SoakWindow::kKinds> kind_events{};
};

void must(int code, sqlite3* db) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

sqlite3_stmt* prepared(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr), db);
  return stmt;
}

void step_once(sqlite3* db, sqlite3_stmt* stmt) {
  must(sqlite3_step(stmt), db);
  must(sqlite3_reset(stmt), db);
}

FloorRound store_floor(FloorSetup setup, const DefaultLimitRound& core) {
  // The window only for its clock and its events; its core stays idle.
  SoakWindow events(false);
  events.loopback_ends = true;
  auto opened = nolt_store::StoreDatabase::open(events.dir.file("floor.sqlite3"));
  if (!opened) std::abort();
  sqlite3* db = opened->connection().handle();
  // The core's cache of decoded rows is the core's work, not the store's.
  sqlite3_update_hook(db, nullptr, nullptr);
  const char* lifted = nullptr;
  switch (setup) {
    case FloorSetup::exclusive_locks: lifted = "PRAGMA locking_mode=EXCLUSIVE"; break;
    case FloorSetup::mapped_reads: lifted = "PRAGMA mmap_size=268435456"; break;
    case FloorSetup::longer_log: lifted = "PRAGMA wal_autocheckpoint=10000"; break;
    case FloorSetup::one_index_fewer: lifted = "DROP INDEX idx_network_flows_last_seen"; break;
    case FloorSetup::shorter_log: lifted = "PRAGMA wal_autocheckpoint=400"; break;
    default: break;
  }
  if (lifted) must(sqlite3_exec(db, lifted, nullptr, nullptr, nullptr), db);
  sqlite3_stmt* upsert_flow = prepared(db, std::string(nolt_store::kUpsertFlow).c_str());
  sqlite3_stmt* upsert_file = prepared(db, std::string(nolt_store::kUpsertFileActivity).c_str());
  sqlite3_stmt* evict_flows = prepared(db,
                                       "DELETE FROM network_flows WHERE rowid IN (SELECT rowid FROM network_flows "
                                       "ORDER BY last_seen_unix_ms DESC, id ASC LIMIT -1 OFFSET ?1)");
  sqlite3_stmt* evict_files = prepared(db,
                                       "DELETE FROM file_activities WHERE rowid IN (SELECT rowid FROM file_activities "
                                       "ORDER BY timestamp_unix_ms DESC, id ASC LIMIT -1 OFFSET ?1)");
  const std::string flow_json(static_cast<std::size_t>(core.flow_json_bytes), 'f');
  const std::string file_json(static_cast<std::size_t>(core.file_json_bytes), 'a');
  FloorRound round;
  std::string application, instance;
  const auto write = [&](const SoakWindow::Event& e) {
    const auto kind = static_cast<std::size_t>(e.kind);
    sqlite3_stmt* stmt = nullptr;
    std::string id;
    if (e.kind == SoakWindow::Kind::file) {
      char text[40];
      const std::uint64_t n = e.run * kFileEventsPerRun + e.flow;
      std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX", static_cast<unsigned long long>(n));
      id = text;
      instance = "run-" + std::to_string(e.run);
      stmt = upsert_file;
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, e.at);
      sqlite3_bind_text(stmt, 3, instance.data(), static_cast<int>(instance.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, 4'000 + static_cast<std::int64_t>(e.run % 30'000));
      sqlite3_bind_text(stmt, 5, file_json.data(), static_cast<int>(file_json.size()), SQLITE_STATIC);
    } else {
      id = SoakWindow::flow_id(e.flow, e.accepted);
      application =
          e.accepted ? "unknown-application" : "/tmp/nolt-soak/bin/program" + std::to_string(e.run % kPrograms);
      const std::int64_t port =
          e.accepted ? 32'768 + static_cast<std::int64_t>(e.flow % 28'000) : (e.udp ? 40'001 : 40'000);
      stmt = upsert_flow;
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, e.first_seen);
      sqlite3_bind_int64(stmt, 3, e.at);
      sqlite3_bind_text(stmt, 4, application.data(), static_cast<int>(application.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, "127.0.0.1", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 6, port);
      sqlite3_bind_text(stmt, 7, flow_json.data(), static_cast<int>(flow_json.size()), SQLITE_STATIC);
    }
    const double start = thread_cpu_seconds();
    step_once(db, stmt);
    const double spent = thread_cpu_seconds() - start;
    round.ingest_s += spent;
    round.kind_s[kind] += spent;
    ++round.kind_events[kind];
  };
  const auto paced = [&](int seconds) {
    const double runs_per_second = kEventsPerSecond / kConnectionsPerRun;
    const std::int64_t start = events.now;
    std::int64_t next_eviction = start + nolt_core::kMaintenanceIntervalMs;
    const auto runs = static_cast<std::uint64_t>(runs_per_second * seconds);
    for (std::uint64_t i = 0; i < runs; ++i) {
      events.now = start + static_cast<std::int64_t>(static_cast<double>(i) * 1000.0 / runs_per_second);
      events.run_events(write);
      if (events.now < next_eviction) continue;
      next_eviction += nolt_core::kMaintenanceIntervalMs;
      const double evict_start = thread_cpu_seconds();
      sqlite3_bind_int64(evict_flows, 1, core.stored_flows);
      step_once(db, evict_flows);
      sqlite3_bind_int64(evict_files, 1, core.stored_files);
      step_once(db, evict_files);
      round.evict_s += thread_cpu_seconds() - evict_start;
    }
  };
  paced(kFillSeconds);
  round = FloorRound{};
  paced(kSoakMeasuredSeconds);
  for (sqlite3_stmt* stmt : {upsert_flow, upsert_file, evict_flows, evict_files}) sqlite3_finalize(stmt);
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

void BM_StoreFloor(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::array<std::vector<double>, kFloorSetups.size()> per_event, per_connection;
    std::array<std::vector<double>, SoakWindow::kKinds> core_kind, floor_kind;
    std::vector<double> evict, snapshot;
    for (int r = 0; r < rounds; ++r) {
      // The core's round first, as the floor takes its held rows from it;
      // the floor's setups in a turned order each round.
      const DefaultLimitRound core = soak_at_the_default_limit(true, false);
      std::uint64_t events = 0;
      for (const auto n : core.kind_events) events += n;
      per_event[0].push_back(core.ingest_s / static_cast<double>(events) * 1e6);
      per_connection[0].push_back(core.ingest_s / (kEventsPerSecond * kSoakMeasuredSeconds) * 1e6);
      snapshot.push_back(core.snapshot_s / kSoakMeasuredSeconds);
      std::fprintf(stderr, "round %d core %.1f us/event, %.1f us/connection, rows %lld + %lld of %.0f + %.0f bytes\n",
                   r, per_event[0].back(), per_connection[0].back(), static_cast<long long>(core.stored_flows),
                   static_cast<long long>(core.stored_files), core.flow_json_bytes, core.file_json_bytes);
      for (std::size_t k = 0; k < SoakWindow::kKinds; ++k)
        core_kind[k].push_back(core.kind_s[k] / static_cast<double>(std::max<std::uint64_t>(core.kind_events[k], 1)) *
                               1e6);
      for (std::size_t j = 0; j + 1 < kFloorSetups.size(); ++j) {
        const std::size_t s = 1 + (j + static_cast<std::size_t>(r)) % (kFloorSetups.size() - 1);
        const FloorRound floor = store_floor(kFloorSetups[s], core);
        std::uint64_t written = 0;
        for (const auto n : floor.kind_events) written += n;
        per_event[s].push_back(floor.ingest_s / static_cast<double>(written) * 1e6);
        per_connection[s].push_back((floor.ingest_s + floor.evict_s) / (kEventsPerSecond * kSoakMeasuredSeconds) * 1e6);
        // Each round's figures as they come: the rounds take minutes.
        std::fprintf(stderr, "round %d %s %.1f us/event, %.1f us/connection\n", r, kFloorSetupNames[s],
                     per_event[s].back(), per_connection[s].back());
        if (kFloorSetups[s] != FloorSetup::floor) continue;
        evict.push_back(floor.evict_s / kSoakMeasuredSeconds);
        for (std::size_t k = 0; k < SoakWindow::kKinds; ++k)
          floor_kind[k].push_back(floor.kind_s[k] /
                                  static_cast<double>(std::max<std::uint64_t>(floor.kind_events[k], 1)) * 1e6);
      }
    }
    for (std::size_t s = 0; s < kFloorSetups.size(); ++s) {
      state.counters[std::string(kFloorSetupNames[s]) + "_us_per_event"] = median(per_event[s]);
      state.counters[std::string(kFloorSetupNames[s]) + "_us_per_connection"] = median(per_connection[s]);
    }
    for (std::size_t k = 0; k < SoakWindow::kKinds; ++k) {
      state.counters[std::string("core_") + kKindNames[k] + "_us"] = median(core_kind[k]);
      state.counters[std::string("floor_") + kKindNames[k] + "_us"] = median(floor_kind[k]);
    }
    state.counters["floor_evict_share"] = median(evict);
    state.counters["core_snapshot_share"] = median(snapshot);
  }
}
BENCHMARK(BM_StoreFloor)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
