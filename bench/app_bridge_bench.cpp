// The snapshot projection beside the decoding of the same bytes: projecting
// must cost no more than half again as much as decoding, and grow linearly.

#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace

BENCHMARK_MAIN();
