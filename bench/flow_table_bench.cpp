// The packet filter's flow table, per new flow (each inserted, then removed
// as its end comes, the table holding `state.range(0)` flows):
// - BM_FlowTableNewFlow: a table with room.
// - BM_FlowTableNewFlowEvicting: one user at its share, so every new flow
//   pushes out one of that user's flows first (a flood).
// - BM_BareMapNewFlow: the same keys in a plain map, as the table was kept
//   before it had shares and eviction.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "extension/netfilter/flow_table.h"

namespace {

using nolt_extension::FlowKey;
using nolt_extension::FlowState;
using nolt_extension::FlowTable;

FlowKey keyOf(std::uint32_t i) {
  const auto local = *nolt_shared::IpAddress::parse("127.0.0.1");
  const auto remote = nolt_shared::IpAddress::v4(
      {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  return FlowKey{nolt_extension::kProtoUdp, {local, 40000}, {remote, 53}, false};
}

void newFlows(benchmark::State& state, bool evicting) {
  const auto held = static_cast<std::uint32_t>(state.range(0));
  FlowTable table(evicting ? held * nolt_extension::kFlowTableUserShareDivisor : held * 2);
  std::vector<FlowTable::FlowPtr> evicted;
  const auto now = FlowTable::Clock::now();
  std::vector<FlowTable::FlowPtr> live;
  for (std::uint32_t i = 0; i < held; ++i) {
    auto f = table.insert(keyOf(i), 1000, i, now, evicted);
    f->state = FlowState::allowed;
    live.push_back(f);
  }
  std::uint32_t next = held;
  std::size_t oldest = 0;
  for (auto _ : state) {
    evicted.clear();
    const std::uint32_t id = next++;
    auto f = table.insert(keyOf(id), 1000, id, now, evicted);
    f->state = FlowState::allowed;
    if (!evicting) {
      // The oldest flow ends, as its conntrack entry goes.
      table.erase(live[oldest]);
      live[oldest] = f;
      oldest = (oldest + 1) % live.size();
    }
    benchmark::DoNotOptimize(evicted.data());
  }
}

void BM_FlowTableNewFlow(benchmark::State& state) { newFlows(state, false); }
BENCHMARK(BM_FlowTableNewFlow)->Arg(1024)->Arg(16384);

void BM_FlowTableNewFlowEvicting(benchmark::State& state) { newFlows(state, true); }
BENCHMARK(BM_FlowTableNewFlowEvicting)->Arg(1024)->Arg(16384);

void BM_BareMapNewFlow(benchmark::State& state) {
  const auto held = static_cast<std::uint32_t>(state.range(0));
  std::unordered_map<FlowKey, FlowTable::FlowPtr, nolt_extension::FlowKeyHash> flows;
  for (std::uint32_t i = 0; i < held; ++i) flows.emplace(keyOf(i), std::make_shared<nolt_extension::TrackedFlow>());
  std::uint32_t next = held, oldest = 0;
  for (auto _ : state) {
    auto f = std::make_shared<nolt_extension::TrackedFlow>();
    const std::uint32_t id = next++;
    f->key = keyOf(id);
    f->waiting.push_back(id);
    flows.emplace(keyOf(id), std::move(f));
    flows.erase(keyOf(oldest++));
  }
}
BENCHMARK(BM_BareMapNewFlow)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
