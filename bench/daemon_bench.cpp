// The installed daemon, in namespaces of the benchmark's own:
// - BM_ConnectsPerSecondWith1024Rules: connections per second of a client
//   program, one connect after another, through the daemon's queue while 1,024 block rules (of other
//   programs) are installed, beside the same connections with the filter
//   off, when no queue rule is left at all; `ratio` = filtered / bare
//   (goal: at least 0.8).
// - BM_IdleDaemon: the daemon's CPU time over 60 s without traffic, from
//   /proc/PID/stat, as `cpu_percent` of one core (goal: under 0.5).
// Needs root; otherwise each says why and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "extension/daemon/daemon_scene.h"
#include "extension/netfilter/test_sockets.h"
#include "nolt/macos/v1/macos.pb.h"

namespace {

using nolt_extension::testing::DaemonScene;
using nolt_extension::testing::kServerAddress;
using nolt_extension::testing::NetnsPair;
using nolt_extension::testing::Socket;
using nolt_platform::ipc::testing::toHex;

constexpr std::uint16_t kPort = 9301;
constexpr int kRules = 1024;
constexpr int kWarmupConnects = 200;
constexpr int kConnectsPerRound = 2000;
constexpr int kRounds = 3;
constexpr int kIdleSeconds = 60;
constexpr int kBacklog = 4096;

const DaemonScene::Programs kPrograms{NOLT_DAEMON, NOLT_IPC_TEST_PEER, NOLT_FILTER_TEST_CLIENT};

// A listener on the unfiltered side that accepts and closes each connection
// once the client has closed it: the client keeps the TIME_WAITs, and its
// choice of ports avoids them (server-side ones would make some new ports
// collide and wait a second for a resend).
class Server {
 public:
  explicit Server(const DaemonScene& scene) {
    NetnsPair::runIn(scene.netns().server(), [&] { listener_ = nolt_extension::testing::listenOn(kServerAddress, kPort); });
    // A full accept queue drops SYNs, which then wait a second for a resend.
    ::listen(listener_.fd, kBacklog);
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~Server() {
    done_ = true;
    acceptor_.join();
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
    while (!done_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
      if (fds[0].revents == 0) continue;
      for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) fds.push_back({fd, POLLIN, 0});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  Socket listener_;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
};

// Returns the nanoseconds `count` connects of `client`, one after another,
// took, or -1 when one failed (what the client said in `failure`); adds the
// connects that waited for a resent SYN to `slow`.
double connectNs(const DaemonScene& scene, const std::string& client, int count, long& slow, std::string& failure) {
  auto child = scene.startClient({client, "repeat", kServerAddress, std::to_string(kPort), std::to_string(count)});
  if (!child) return -1;
  const std::string out = child->readRest();
  if (child->wait() != 0 || out.rfind("done ", 0) != 0) {
    failure = out.empty() ? "no output" : out.substr(0, out.find('\n'));
    return -1;
  }
  slow += std::stol(out.substr(out.rfind(' ') + 1));
  return std::stod(out.substr(5));
}

// Returns the user and system time of process `pid` (all its threads), in
// clock ticks, or -1.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may hold blanks; the fields count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

std::string policyOf1024Rules(const std::string& prefix) {
  nolt::macos::v1::EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  for (int i = 0; i < kRules; ++i) policy.add_programs()->set_executable_path(prefix + "/bin/blocked-" + std::to_string(i));
  return policy.SerializeAsString();
}

void BM_ConnectsPerSecondWith1024Rules(benchmark::State& state) {
  std::string why;
  auto scene = DaemonScene::make("dbench", kPrograms, why);
  if (!scene) return state.SkipWithError(why.c_str());
  Server server(*scene);
  const std::string client = scene->installClient("client");
  scene->writeConfig(scene->standardSettings());
  if (!scene->startAndWait()) return state.SkipWithError("the daemon did not start");
  const std::string applied = scene->callOnce("1 '' 4 " + toHex(policyOf1024Rules(scene->prefix().path())));
  if (applied != "reply 01\nreply 01\n") return state.SkipWithError(("the policy was refused: " + applied).c_str());
  // Returns true when the daemon saved the setting and its rules follow it.
  const auto filterOn = [&](bool on) {
    const std::string value = on ? "01" : "00";
    return scene->callOnce("64 " + value) == "reply 01" + value + "\n" &&
           (scene->clientRules().find("NFQUEUE") != std::string::npos) == on;
  };

  double filteredNs = 0, bareNs = 0;
  long filteredSlow = 0, bareSlow = 0;
  long long filteredTicks = 0;
  for (auto _ : state) {
    long warmupSlow = 0;
    std::string failure;
    connectNs(*scene, client, kWarmupConnects, warmupSlow, failure);
    for (int round = 0; round < kRounds; ++round) {
      const long long ticksBefore = cpuTicks(scene->pid());
      const double filtered = connectNs(*scene, client, kConnectsPerRound, filteredSlow, failure);
      filteredTicks += cpuTicks(scene->pid()) - ticksBefore;
      if (!filterOn(false)) return state.SkipWithError("the filter did not turn off");
      const double bare = connectNs(*scene, client, kConnectsPerRound, bareSlow, failure);
      if (!filterOn(true)) return state.SkipWithError("the filter did not turn on");
      if (filtered < 0 || bare < 0) {
        const std::string why = std::string("a ") + (filtered < 0 ? "filtered" : "bare") + " connect of round " +
                                std::to_string(round + 1) + " failed: " + failure;
        return state.SkipWithError(why.c_str());
      }
      filteredNs += filtered;
      bareNs += bare;
    }
  }
  const double connects = static_cast<double>(kRounds) * kConnectsPerRound;
  state.counters["filtered_per_s"] = connects / (filteredNs / 1e9);
  state.counters["bare_per_s"] = connects / (bareNs / 1e9);
  state.counters["ratio"] = bareNs / filteredNs;
  // The daemon's own cost, whatever else the machine runs.
  state.counters["daemon_cpu_us_per_connect"] =
      static_cast<double>(filteredTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 1e6 / connects;
  state.counters["filtered_resent"] = static_cast<double>(filteredSlow);
  state.counters["bare_resent"] = static_cast<double>(bareSlow);
}
BENCHMARK(BM_ConnectsPerSecondWith1024Rules)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleDaemon(benchmark::State& state) {
  std::string why;
  auto scene = DaemonScene::make("didle", kPrograms, why);
  if (!scene) return state.SkipWithError(why.c_str());
  scene->writeConfig(scene->standardSettings());
  if (!scene->startAndWait()) return state.SkipWithError("the daemon did not start");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past its start
  for (auto _ : state) {
    const long long before = cpuTicks(scene->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const long long after = cpuTicks(scene->pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (before < 0 || after < 0) return state.SkipWithError("cannot read /proc/PID/stat");
    const double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["cpu_percent"] = cpu / wall * 100;
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
