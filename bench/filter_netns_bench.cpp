// The real packet filter, in namespaces of the benchmark's own:
// - BM_ConnectWhilePromptPending: how much a pending first-contact prompt of
//   one program slows another program's connects.
// - BM_ConnectsPerSecondThroughAnInstantQueue: connects per second, one after
//   another, through the filter's queue rules to a reader that lets every
//   packet through at once, beside the same connects with no rule; `ratio` is
//   the most any daemon on this queue can reach on this machine.
// Needs root; otherwise each says why and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/netfilter_filter_host.h"
#include "extension/netfilter/nf_queue.h"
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
    if (!nolt_extension::testing::connectedWithin(s, kConnectTimeoutMs)) return -1;
    times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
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
  NetnsPair::runIn(netns->server(), [&] {
    prompted_server = nolt_extension::testing::listenOn(kServerAddress, kPromptedPort);
    other_server = nolt_extension::testing::listenOn(kServerAddress, kOtherPort);
  });
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{other_server.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) ::close(::accept(other_server.fd, nullptr, nullptr));
    }
  });
  nolt_extension::NetfilterHostConfig config;
  config.netns_path = "/run/netns/" + netns->client();
  nolt_extension::testing::ScriptedProvider provider;
  provider.verdictFor = [](const SocketFlowRef& flow) {
    const bool prompted = flow->remoteEndpoint && flow->remoteEndpoint->port == std::to_string(kPromptedPort);
    return prompted ? FlowVerdict::pause() : FlowVerdict::allowWithReports();
  };
  nolt_extension::NetfilterFilterHost host(config);
  if (auto r = host.start(provider); !r) {
    done = true;
    acceptor.join();
    state.SkipWithError(("the kernel refused the filter: " + r.error()).c_str());
    return;
  }
  double alone = 0, pending = 0;
  for (auto _ : state) {
    std::thread worker([&] {
      if (!enter(netns->client())) return;
      medianConnectNs(kWarmupConnects);  // caches and the first rescan
      alone = medianConnectNs(kConnects);
      Socket held = nolt_extension::testing::startConnect(kServerAddress, kPromptedPort);
      for (int i = 0; i < 500; ++i) {
        if (!provider.flowsTo(kPromptedPort).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pending = medianConnectNs(kConnects);
      for (const auto& f : provider.flowsTo(kPromptedPort)) host.resumeFlow(f, FlowVerdict::drop());
    });
    worker.join();
  }
  host.stop();
  done = true;
  acceptor.join();
  if (alone <= 0 || pending <= 0) {
    state.SkipWithError("a connect did not finish");
    return;
  }
  state.counters["median_ns"] = pending;
  state.counters["alone_median_ns"] = alone;
  state.counters["ratio"] = pending / alone;
}
BENCHMARK(BM_ConnectWhilePromptPending)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::uint16_t kInstantQueue = 7431;
constexpr std::uint16_t kInstantPort = 9203;
constexpr int kInstantRounds = 3;
constexpr int kInstantConnectsPerRound = 2000;

// Returns the nanoseconds of `count` connects one after another, or -1.
double connectsNs(int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    Socket s = nolt_extension::testing::startConnect(kServerAddress, kInstantPort);
    if (!nolt_extension::testing::connectedWithin(s, kConnectTimeoutMs)) return -1;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConnectsPerSecondThroughAnInstantQueue(benchmark::State& state) {
  std::string why;
  auto netns = NetnsPair::make("floor", why);
  if (!netns) {
    state.SkipWithError(why.c_str());
    return;
  }
  Socket server;
  NetnsPair::runIn(netns->server(), [&] {
    server = nolt_extension::testing::listenOn(kServerAddress, kInstantPort);
    ::listen(server.fd, 4096);
  });
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{server.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) ::close(::accept(server.fd, nullptr, nullptr));
    }
  });
  std::unique_ptr<nolt_extension::NfQueue> queue;
  NetnsPair::runIn(netns->client(), [&] {
    auto q = nolt_extension::NfQueue::open(kInstantQueue, nolt_extension::kHeadersCopyBytes);
    if (q) queue = std::move(*q);
    else why = "the kernel refused the packet queue: " + q.error();
  });
  // Reads without sleeping, as the daemon's reader does in a burst.
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(nolt_extension::kHeadersDatagramBytes);
    while (queue && !done) {
      auto batch = queue->receiveInto(buffer, false);
      if (!batch) break;
      for (const auto& packet : batch->packets) queue->verdict(packet.packet_id, nolt_extension::Verdict::accept);
    }
  });
  const auto rules = [&](bool on) {
    bool ok = true;
    NetnsPair::runIn(netns->client(), [&] {
      nolt_extension::NetfilterRules r({kInstantQueue});
      if (!on) r.remove();
      else if (auto installed = r.install(); !installed) {
        why = "the kernel refused the queue rules: " + installed.error();
        ok = false;
      }
    });
    return ok;
  };
  double queued = 0, bare = 0;
  bool failed = !queue;
  for (auto _ : state) {
    std::thread worker([&] {
      if (failed || !enter(netns->client())) {
        failed = true;
        return;
      }
      for (int round = 0; round < kInstantRounds && !failed; ++round) {
        if (!rules(true)) {
          failed = true;
          break;
        }
        connectsNs(kWarmupConnects);
        const double q = connectsNs(kInstantConnectsPerRound);
        rules(false);
        const double b = connectsNs(kInstantConnectsPerRound);
        if (q < 0 || b < 0) {
          why = "a connect did not finish";
          failed = true;
          break;
        }
        queued += q;
        bare += b;
      }
    });
    worker.join();
  }
  rules(false);
  done = true;
  reader.join();
  acceptor.join();
  if (failed) {
    state.SkipWithError(why.empty() ? "cannot enter the client namespace" : why.c_str());
    return;
  }
  const double connects = static_cast<double>(kInstantRounds) * kInstantConnectsPerRound;
  state.counters["queued_per_s"] = connects / (queued / 1e9);
  state.counters["bare_per_s"] = connects / (bare / 1e9);
  state.counters["ratio"] = bare / queued;
}
BENCHMARK(BM_ConnectsPerSecondThroughAnInstantQueue)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
