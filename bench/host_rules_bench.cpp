// The host rule engine's observe on a processes inventory, restored with a
// body of standing findings. A tenth of the processes qualify for
// PROC-SETUID-001; the standing findings carry other ids, so every new
// detection is looked up past all of them.
//
// BM_HostObserve restores an engine from the prepared state and observes a
// fresh copy of the prepared inventory; BM_HostObserveBaseline makes the same
// two copies and nothing else. Arguments: (processes, standing findings).
// Linear work means the larger case costs about 4x the smaller; a linear
// search per detection would cost about 16x.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "core/risk/host_rule_engine.h"

namespace {

namespace host = nolt_risk::host;
using nolt_schema::host::HostInventory;
using nolt_schema::host::HostState;
using nolt_schema::host::ProcessRecord;

constexpr std::int64_t kObservedAtMs = 1'700'000'000'000;
constexpr int kQualifyingEvery = 10;

HostInventory processes(int count) {
  std::vector<ProcessRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ProcessRecord p;
    p.process_id = static_cast<std::uint32_t>(i + 1);
    p.parent_process_id = 1;
    p.name = "worker" + std::to_string(i);
    p.start_unix_ms = kObservedAtMs - 1000;
    const bool qualifies = i % kQualifyingEvery == 0;
    p.effective_user_id = qualifies ? 0 : 501;
    p.real_user_id = 501;
    nolt_schema::host::ExecutableFacts exe;
    exe.path = (qualifies ? "/opt/tools/bin/" : "/usr/libexec/") + p.name;
    nolt_schema::host::CodeSignature signature;
    signature.status = nolt_schema::host::SigningStatus::trusted;
    signature.team_identifier = "TEAM" + std::to_string(i % 7);
    exe.signature = std::move(signature);
    exe.quarantined = true;
    exe.set_user_id = false;
    p.executable = std::move(exe);
    records.push_back(std::move(p));
  }
  HostInventory inventory;
  inventory.data = std::move(records);
  return inventory;
}

HostState standing(int count) {
  HostState state;
  state.findings.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    nolt_schema::host::HostFindingRecord record;
    record.finding.id = "PROC-SETUID-001|/standing/" + std::to_string(i);
    record.finding.rule_id = "PROC-SETUID-001";
    record.finding.severity = nolt_schema::domain::Severity::high;
    record.first_observed_unix_ms = kObservedAtMs - 60'000;
    record.last_observed_unix_ms = kObservedAtMs - 60'000;
    state.findings.push_back(std::move(record));
  }
  return state;
}

void BM_HostObserve(benchmark::State& bench) {
  const HostInventory inventory = processes(static_cast<int>(bench.range(0)));
  const HostState state = standing(static_cast<int>(bench.range(1)));
  for (auto _ : bench) {
    host::HostRuleEngine engine(state, {}, nullptr);
    engine.observe(inventory, kObservedAtMs, false);
    benchmark::DoNotOptimize(engine);
  }
  host::HostRuleEngine check(state, {}, nullptr);
  check.observe(inventory, kObservedAtMs, false);
  bench.counters["findings"] = static_cast<double>(check.findings().size());
}

void BM_HostObserveBaseline(benchmark::State& bench) {
  const HostInventory inventory = processes(static_cast<int>(bench.range(0)));
  const HostState state = standing(static_cast<int>(bench.range(1)));
  for (auto _ : bench) {
    HostState state_copy = state;
    HostInventory inventory_copy = inventory;
    benchmark::DoNotOptimize(state_copy);
    benchmark::DoNotOptimize(inventory_copy);
  }
}

BENCHMARK(BM_HostObserve)->Args({1000, 2000})->Args({4000, 8000})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostObserveBaseline)->Args({1000, 2000})->Args({4000, 8000})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
