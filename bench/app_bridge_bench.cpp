// The snapshot projection beside the decoding of the same bytes: projecting
// must cost no more than half again as much as decoding, and grow linearly;
// then a second's snapshot with the last one's flows held.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "app/bridge/flow_projection_cache.h"
#include "app/bridge/snapshot_projection.h"
#include "app/model/ui_language.h"
#include "bench/app_snapshot_fixture.h"

namespace {

void BM_ProjectBesideDecode(benchmark::State& state) {
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::english);
  const auto flows = static_cast<std::size_t>(state.range(0));
  const std::string bytes = nolt_bench::makeSnapshotFixture(flows).SerializeAsString();
  using Clock = std::chrono::steady_clock;
  Clock::duration decoding{}, projecting{};
  for (auto _ : state) {
    // Interleaved, so that both see the same machine.
    const auto t0 = Clock::now();
    nolt::v1::SnapshotResponse response;
    if (!response.ParseFromString(bytes)) state.SkipWithError("fixture does not decode");
    const auto t1 = Clock::now();
    auto projection = nolt_app::CoreSnapshotProjection::fromResponse(response);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(projection);
    if (!projection) state.SkipWithError("fixture does not project");
    decoding += t1 - t0;
    projecting += t2 - t1;
  }
  const double decodeNs = std::chrono::duration<double, std::nano>(decoding).count();
  const double projectNs = std::chrono::duration<double, std::nano>(projecting).count();
  state.counters["ratio_to_decode"] = projectNs / decodeNs;
  state.counters["project_ns_per_flow"] =
      projectNs / static_cast<double>(state.iterations()) / static_cast<double>(flows);
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::simplifiedChinese);
}
BENCHMARK(BM_ProjectBesideDecode)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A second of the soak as the window's client sees it: 10,000 flows of
// which 300 are new each snapshot (the oldest 300 gone), beside a tenth as
// many file activities and correlations and 200 findings, decoded and
// projected whole, and through the held flows' projections, interleaved.
// Counters: whole_ms and held_ms per snapshot, held_share (of whole),
// held_bytes_mib (the held flows' bytes).
void BM_SnapshotAfterASecond(benchmark::State& state) {
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::english);
  constexpr std::size_t kFlows = 10'000, kNewPerSecond = 300;
  const nolt::v1::SnapshotResponse flows = nolt_bench::makeSnapshotFixture(kFlows + 100 * kNewPerSecond);
  const nolt::v1::SnapshotResponse others = nolt_bench::makeSnapshotFixture(kFlows / 10);
  nolt_app::FlowProjectionCache held;
  using Clock = std::chrono::steady_clock;
  Clock::duration whole{}, kept{};
  // The newest 10,000 of `second`, newest first.
  const auto bytesOf = [&](std::size_t second) {
    nolt::v1::SnapshotResponse now;
    now.CopyFrom(others);
    now.clear_flows();
    const std::size_t first = (100 - second % 100 - 1) * kNewPerSecond;
    for (std::size_t i = first; i < first + kFlows; ++i) *now.add_flows() = flows.flows(static_cast<int>(i));
    return now.SerializeAsString();
  };
  {
    nolt::v1::SnapshotResponse rest;
    const std::string bytes = bytesOf(0);
    if (!held.decode(bytes, bytes.size(), rest) || !held.project(rest)) state.SkipWithError("no first snapshot");
  }
  std::size_t second = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bytes = bytesOf(second++);
    state.ResumeTiming();
    // Both on an arena, as the client decodes.
    google::protobuf::ArenaOptions options;
    options.start_block_size = std::size_t{64} << 10;
    options.max_block_size = std::size_t{1} << 20;
    const auto t0 = Clock::now();
    std::optional<nolt_shared::Result<nolt_app::CoreSnapshotProjection, nolt_app::NoltCoreClientError>> projection;
    {
      google::protobuf::Arena arena(options);
      auto& response = *google::protobuf::Arena::CreateMessage<nolt::v1::SnapshotResponse>(&arena);
      if (!response.ParseFromString(bytes)) state.SkipWithError("fixture does not decode");
      projection = nolt_app::CoreSnapshotProjection::fromResponse(response);
    }
    const auto t1 = Clock::now();
    std::optional<nolt_shared::Result<nolt_app::CoreSnapshotProjection, nolt_app::NoltCoreClientError>> heldProjection;
    {
      google::protobuf::Arena arena(options);
      auto& rest = *google::protobuf::Arena::CreateMessage<nolt::v1::SnapshotResponse>(&arena);
      if (!held.decode(bytes, bytes.size(), rest)) state.SkipWithError("fixture does not decode split");
      heldProjection = held.project(rest);
    }
    const auto t2 = Clock::now();
    if (!*projection || !*heldProjection || !(**projection == **heldProjection)) {
      state.SkipWithError("projections differ");
    }
    whole += t1 - t0;
    kept += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_ms"] = std::chrono::duration<double, std::milli>(whole).count() / n;
  state.counters["held_ms"] = std::chrono::duration<double, std::milli>(kept).count() / n;
  state.counters["held_share"] = static_cast<double>(kept.count()) / static_cast<double>(whole.count());
  // What the held flows' bytes take (their projections come on top).
  std::size_t heldBytes = 0;
  for (int i = 0; i < static_cast<int>(kFlows); ++i) heldBytes += flows.flows(i).ByteSizeLong();
  state.counters["held_bytes_mib"] = static_cast<double>(heldBytes) / (1024.0 * 1024.0);
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::simplifiedChinese);
}
BENCHMARK(BM_SnapshotAfterASecond)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
