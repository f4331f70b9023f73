// Stored record codecs against nlohmann-json on the same values in the same
// run: writing and reading one finding, one network flow and one full host
// state; and reading past a deeply nested value under an unknown key.
//
// Each benchmark times our codec and nlohmann-json's dump() or parse() of the
// equivalent JSON value alternately within one loop; the counters report both
// per-operation times and `ratio` = ours / nlohmann (below 1: ours is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/records/record_samples.h"
#include "core/records/records.h"

namespace {

namespace records = nolt_store::records;
using Clock = std::chrono::steady_clock;

struct SideBySide {
  double ours_ns = 0;
  double theirs_ns = 0;

  template <typename Ours, typename Theirs>
  void run_once(Ours&& ours, Theirs&& theirs) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    theirs_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }

  void report(benchmark::State& state, std::size_t text_bytes) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = ours_ns / n;
    state.counters["nlohmann_ns"] = theirs_ns / n;
    state.counters["ratio"] = theirs_ns > 0 ? ours_ns / theirs_ns : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(n * static_cast<double>(text_bytes)));
  }
};

template <typename T>
void write_side_by_side(benchmark::State& state, const T& value) {
  const std::string text = *records::serialize(value);
  const nlohmann::json equivalent = nlohmann::json::parse(text);
  SideBySide timing;
  for (auto _ : state) {
    timing.run_once(
        [&] {
          auto out = records::serialize(value);
          benchmark::DoNotOptimize(out);
        },
        [&] {
          auto out = equivalent.dump();
          benchmark::DoNotOptimize(out);
        });
  }
  timing.report(state, text.size());
}

template <typename T>
void read_side_by_side(benchmark::State& state, const T& value) {
  const std::string text = *records::serialize(value);
  SideBySide timing;
  for (auto _ : state) {
    timing.run_once(
        [&] {
          auto back = records::deserialize<T>(text);
          benchmark::DoNotOptimize(back);
        },
        [&] {
          auto back = nlohmann::json::parse(text);
          benchmark::DoNotOptimize(back);
        });
  }
  timing.report(state, text.size());
}

void BM_SecurityFindingWrite(benchmark::State& state) {
  write_side_by_side(state, records::samples::security_finding());
}
void BM_SecurityFindingRead(benchmark::State& state) { read_side_by_side(state, records::samples::security_finding()); }

// The unknown key's value is skipped without recursion.
void BM_SkipDeepUnknownKey(benchmark::State& state) {
  const std::string record = *records::serialize(records::samples::security_finding());
  const std::string text = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "," + record.substr(1);
  if (!records::deserialize<nolt_schema::domain::SecurityFinding>(text)) {
    state.SkipWithError("the record behind the unknown key did not read");
    return;
  }
  for (auto _ : state) {
    auto back = records::deserialize<nolt_schema::domain::SecurityFinding>(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NetworkFlowWrite(benchmark::State& state) { write_side_by_side(state, records::samples::network_flow()); }
void BM_NetworkFlowRead(benchmark::State& state) { read_side_by_side(state, records::samples::network_flow()); }
void BM_HostStateWrite(benchmark::State& state) { write_side_by_side(state, records::samples::host_state()); }
void BM_HostStateRead(benchmark::State& state) { read_side_by_side(state, records::samples::host_state()); }

BENCHMARK(BM_SecurityFindingWrite);
BENCHMARK(BM_SecurityFindingRead);
BENCHMARK(BM_SkipDeepUnknownKey);
BENCHMARK(BM_NetworkFlowWrite);
BENCHMARK(BM_NetworkFlowRead);
BENCHMARK(BM_HostStateWrite);
BENCHMARK(BM_HostStateRead);

}  // namespace

BENCHMARK_MAIN();
