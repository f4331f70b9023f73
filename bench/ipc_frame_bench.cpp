// Splitting what a connection's reads bring into frames: the daemon's flow
// events (a few hundred bytes each) in reads of 64 KiB, the size a
// connection asks for, so that most reads end inside a frame; beside a bare
// copy of the same bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/ipc/frame.h"

namespace {

using nolt_platform::ipc::encodeFrame;
using nolt_platform::ipc::FrameKind;
using nolt_platform::ipc::FrameReader;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRead = 64 << 10;
constexpr int kFrames = 20000;

void BM_SplitReadsBesideACopy(benchmark::State& state) {
  std::string wire;
  for (int i = 0; i < kFrames; ++i) {
    // Sizes vary as the events' texts do.
    wire += encodeFrame({FrameKind::oneWay, 0, 16, std::string(240 + static_cast<std::size_t>(i % 97), 'e')});
  }
  double splitNs = 0, copyNs = 0;
  std::int64_t frames = 0;
  std::string copy(kRead, '\0');
  for (auto _ : state) {
    FrameReader reader;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < wire.size(); at += kRead) {
      if (!reader.feed(std::string_view(wire).substr(at, kRead))) state.SkipWithError("a bad frame");
      while (auto frame = reader.next()) {
        benchmark::DoNotOptimize(frame->payload.data());
        ++frames;
      }
    }
    const auto mid = Clock::now();
    for (std::size_t at = 0; at < wire.size(); at += kRead) {
      const std::string_view part = std::string_view(wire).substr(at, kRead);
      copy.assign(part);
      benchmark::DoNotOptimize(copy.data());
    }
    const auto end = Clock::now();
    splitNs += std::chrono::duration<double, std::nano>(mid - start).count();
    copyNs += std::chrono::duration<double, std::nano>(end - mid).count();
  }
  state.counters["ns_per_frame"] = frames ? splitNs / static_cast<double>(frames) : 0;
  state.counters["ratio_to_copy"] = copyNs > 0 ? splitNs / copyNs : 0;
}
BENCHMARK(BM_SplitReadsBesideACopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
