// Throughput of the pipeline's hot paths: merging flow observations into a
// populated aggregator, and matching flows against a large process timeline.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/correlation/timeline.h"
#include "core/flow/flow_aggregator.h"

namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::Uuid;

Uuid id_of(std::uint64_t n) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[0] = 0x42;
  return Uuid(bytes);
}

domain::ObservationEnvelope observation(std::uint64_t flow, std::int64_t t, domain::FlowEventKind kind) {
  domain::NetworkObservation o;
  o.flow_id = id_of(flow);
  o.destination.ip_address =
      nolt_shared::IpAddress::v4({10, static_cast<std::uint8_t>(flow >> 16), static_cast<std::uint8_t>(flow >> 8),
                                  static_cast<std::uint8_t>(flow)});
  o.destination.port = 443;
  o.destination.hostname = "host.example";
  domain::ApplicationIdentity app;
  app.stable_id = "bundle:com.example.app";
  app.process_instance_id = "proc-1";
  o.application = app;
  o.event_kind = kind;
  o.bytes_sent = static_cast<std::uint64_t>(t) * 10;
  o.bytes_received = static_cast<std::uint64_t>(t) * 20;
  domain::ObservationEnvelope e;
  e.schema_version = 1;
  e.wall_time_unix_ms = t;
  e.collector_version = "1.0";
  e.capabilities.network_metadata = true;
  e.payload = std::move(o);
  return e;
}

// Merges statistics observations into an aggregator holding range(0) live flows.
void BM_FlowMerge(benchmark::State& state) {
  const auto live = static_cast<std::uint64_t>(state.range(0));
  nolt_flow::FlowAggregator aggregator;
  for (std::uint64_t i = 0; i < live; ++i) {
    aggregator.ingest(observation(i, 1'000, domain::FlowEventKind::opened));
  }
  // Prepared up front so the loop measures the merge alone.
  constexpr std::uint64_t kPrepared = 4096;
  std::vector<domain::ObservationEnvelope> updates;
  updates.reserve(kPrepared);
  for (std::uint64_t i = 0; i < kPrepared; ++i) {
    updates.push_back(observation((i * 2654435761ULL) % live, 2'000 + static_cast<std::int64_t>(i),
                                  domain::FlowEventKind::statistics));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto merged = aggregator.ingest(updates[next]);
    benchmark::DoNotOptimize(merged);
    next = (next + 1) % kPrepared;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowMerge)->Arg(10'000)->Arg(250'000)->Unit(benchmark::kMicrosecond);

// New flows, one a connection as the soak's programs make them (an
// application named by its executable's path, a hostname), merged as the
// core merges them: each envelope handed over, its texts taken (range(0) 1),
// or kept and its texts copied (0). Both in one binary, so the two are
// priced under the same load.
void BM_FlowOpen(benchmark::State& state) {
  const bool handed_over = state.range(0) != 0;
  constexpr std::uint64_t kBatch = 4096;
  constexpr std::size_t kHeldAtMost = 65'536;
  nolt_flow::FlowAggregator aggregator;
  std::vector<domain::ObservationEnvelope> batch;
  batch.reserve(kBatch);
  std::uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (aggregator.iter().size() >= kHeldAtMost) aggregator.clear();
    batch.clear();
    for (std::uint64_t i = 0; i < kBatch; ++i, ++next) {
      auto e = observation(next, 1'000 + static_cast<std::int64_t>(i), domain::FlowEventKind::opened);
      auto& application = *std::get<domain::NetworkObservation>(e.payload).application;
      application.stable_id = "/opt/example/bin/example-program";
      application.executable_path = application.stable_id;
      application.process_instance_id = "process-instance-" + std::to_string(next % 50);
      batch.push_back(std::move(e));
    }
    state.ResumeTiming();
    for (auto& e : batch) {
      const auto* merged = handed_over ? aggregator.ingest(std::move(e)) : aggregator.ingest(e);
      benchmark::DoNotOptimize(merged);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FlowOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Matches flows against one process timeline of 100,000 file events.
void BM_MatchFlow(benchmark::State& state) {
  constexpr std::size_t kEvents = 100'000;
  constexpr std::int64_t kStepMs = 50;  // ~83 minutes of events, ~12,000 in one window
  std::deque<domain::FileObservation> events;
  std::vector<nolt_correlation::Timeline::Entry> entries;
  entries.reserve(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    domain::FileObservation o;
    o.event_id = id_of(i);
    o.process_instance_id = "proc-1";
    o.event_kind = i % 7 == 0 ? domain::FileEventKind::opened_for_read : domain::FileEventKind::wrote;
    o.path = i % 97 == 0 ? "/Users/a/Documents/f.txt" : "/tmp/f.txt";
    o.executable_path = "/Applications/X.app/Contents/MacOS/X";
    events.push_back(std::move(o));
    entries.push_back({static_cast<std::int64_t>(i) * kStepMs, &events.back()});
  }
  const nolt_correlation::Timeline timeline(std::move(entries));
  std::vector<domain::NetworkFlow> flows(1024);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    flows[i].id = id_of(i);
    flows[i].last_seen_unix_ms = static_cast<std::int64_t>((i * 7919) % kEvents) * kStepMs;
    domain::ApplicationIdentity app;
    app.stable_id = "bundle:com.example.app";
    app.process_instance_id = "proc-1";
    flows[i].application = app;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto correlation = timeline.match_flow(flows[next], 600'000);
    benchmark::DoNotOptimize(correlation);
    next = (next + 1) % flows.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchFlow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
