// The real packet filter, in namespaces of the benchmark's own:
// - BM_ConnectWhilePromptPending: how much a pending first-contact prompt of
//   one program slows another program's connects.
// New connections beside no filter and an instant reader: daemon_bench.
// Needs root; otherwise each says why and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "extension/attribution/linux_flow_attribution.h"
#include "extension/netfilter/netfilter_filter_host.h"
#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/scripted_provider.h"
#include "extension/netfilter/test_sockets.h"

namespace {

using nolt_extension::testing::kServerAddress;
using nolt_extension::testing::NetnsPair;
using nolt_extension::testing::Socket;
using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlowRef;

constexpr std::uint16_t kPromptedPort = 9201;  // program A: waits on a prompt
constexpr std::uint16_t kOtherPort = 9202;     // program B
constexpr int kConnects = 200;
constexpr int kWarmupConnects = 50;
constexpr int kConnectTimeoutMs = 3000;

// Moves only the calling thread, because setns acts per thread; the rest of the process keeps its
// namespace. Closing the descriptor doesn't undo the move, so call this from a thread that can be
// thrown away.
bool enter(const std::string& netns) {
  const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Returns the median time of `count` connects to the other program's server.
double medianConnectNs(int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Socket s = nolt_extension::testing::startConnect(kServerAddress, kOtherPort);
    // One connect over the limit of 3000 ms gives up the whole series. The -1 can't be mistaken
    // for a time and is caught by the check before the counters are set.
    if (!nolt_extension::testing::connectedWithin(s, kConnectTimeoutMs)) return -1;
    times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  // Orders just enough to put the middle sample in place: with 200 samples that is index 100, the
  // upper of the two middle ones. `count` must be at least 1.
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

void BM_ConnectWhilePromptPending(benchmark::State& state) {
  std::string why;
  auto netns = NetnsPair::make("bench", why);
  if (!netns) {
    state.SkipWithError(why.c_str());
    return;
  }
  Socket prompted_server, other_server;
  // A socket stays in the namespace where it was created, so the acceptor thread below can serve
  // these listeners without entering it.
  NetnsPair::runIn(netns->server(), [&] {
    prompted_server = nolt_extension::testing::listenOn(kServerAddress, kPromptedPort);
    other_server = nolt_extension::testing::listenOn(kServerAddress, kOtherPort);
  });
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      // The 50 ms limit lets the loop see `done` even when nobody connects.
      pollfd p{other_server.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) ::close(::accept(other_server.fd, nullptr, nullptr));
    }
  });
  nolt_extension::NetfilterHostConfig config;
  config.netns_path = "/run/netns/" + netns->client();
  nolt_extension::testing::ScriptedProvider provider;
  provider.setVerdicts([](const SocketFlowRef& flow) {
    const bool prompted = flow->remoteEndpoint && flow->remoteEndpoint->port == std::to_string(kPromptedPort);
    // A paused flow gets its verdict later, through resumeFlow; program B's flows are answered at
    // once.
    return prompted ? FlowVerdict::pause() : FlowVerdict::allowWithReports();
  });
  nolt_extension::NetfilterFilterHost host(config, std::make_unique<nolt_extension::LinuxFlowAttribution>("/proc"));
  if (auto r = host.start(provider); !r) {
    // The thread has to be joined on this path too: destroying a joinable std::thread ends the
    // process.
    done = true;
    acceptor.join();
    state.SkipWithError(("the kernel refused the filter: " + r.error()).c_str());
    return;
  }
  double alone = 0, pending = 0;
  for (auto _ : state) {
    // A fresh thread enters the client namespace, so the benchmark's own thread never leaves its
    // own.
    std::thread worker([&] {
      if (!enter(netns->client())) return;
      medianConnectNs(kWarmupConnects);  // caches and the first rescan
      alone = medianConnectNs(kConnects);
      Socket held = nolt_extension::testing::startConnect(kServerAddress, kPromptedPort);
      // Waits up to a second (500 times 2 ms) for the paused flow to reach the provider, so that
      // the second series runs beside it.
      for (int i = 0; i < 500; ++i) {
        if (!provider.flowsTo(kPromptedPort).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pending = medianConnectNs(kConnects);
      // Settles the paused flows while the host still runs; it is stopped only after the worker is
      // joined.
      for (const auto& f : provider.flowsTo(kPromptedPort)) host.resumeFlow(f, FlowVerdict::drop());
    });
    worker.join();
  }
  host.stop();
  done = true;
  acceptor.join();
  // Zero means the worker could not enter the namespace, -1 that a connect timed out. Past this
  // check the division by `alone` is sound.
  if (alone <= 0 || pending <= 0) {
    state.SkipWithError("a connect did not finish");
    return;
  }
  state.counters["median_ns"] = pending;
  state.counters["alone_median_ns"] = alone;
  state.counters["ratio"] = pending / alone;
}
BENCHMARK(BM_ConnectWhilePromptPending)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
