// The owner lookup of a new flow's socket over a proc tree of the
// benchmark's own (200 processes of 32 descriptors, each a socket or a file):
// - BM_OwnerLookupOneHolder: the socket one process holds, found again where
//   that process last held one (the usual next connect of a program).
// - BM_OwnerLookupSeveralHolders: the same socket also held by the process's
//   parent and two children, as after a hand-over to started programs.
// - BM_OwnerLookupMiss: a socket nobody holds (a full rescan).
// - BM_OwnerLookupNewProcess: the first socket of a process started after
//   the others were read (goal: well under 1 ms).
// - BM_OwnerLookupNewProcessInProc: the same on this machine's own /proc,
//   with a child started for each lookup.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "extension/attribution/socket_owner_cache.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 200;
constexpr int kDescriptors = 32;
constexpr pid_t kFirstPid = 1000;
constexpr pid_t kHolder = kFirstPid + 150;
constexpr std::uint64_t kSocket = 999'000;

class FakeProc {
 public:
  explicit FakeProc(bool relatives) {
    root_ = fs::temp_directory_path() / ("nolt-owner-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = kFirstPid + i;
      // The first 50 are the holder's parents' generation, the rest their children.
      const pid_t parent = i < 50 ? 1 : kFirstPid + (i % 50);
      const fs::path dir = root_ / std::to_string(pid);
      fs::create_directories(dir / "fd");
      fs::create_directories(dir / "task" / std::to_string(pid));
      std::ofstream(dir / "stat") << pid << " (p) S " << parent << " 1 1 0 -1 0\n";
      std::ofstream(dir / "task" / std::to_string(pid) / "children") << "";
      for (int fd = 0; fd < kDescriptors; ++fd) {
        const std::string target =
            fd % 2 ? "socket:[" + std::to_string(pid * 100 + fd) + "]" : std::string("/dev/null");
        fs::create_symlink(target, dir / "fd" / std::to_string(fd));
      }
    }
    const std::string link = "socket:[" + std::to_string(kSocket) + "]";
    fs::create_symlink(link, root_ / std::to_string(kHolder) / "fd" / "40");
    if (relatives) {
      const pid_t parent = kFirstPid + (150 % 50);
      fs::create_symlink(link, root_ / std::to_string(parent) / "fd" / "41");
      std::ofstream children(root_ / std::to_string(kHolder) / "task" / std::to_string(kHolder) / "children");
      children << kFirstPid + 10 << " " << kFirstPid + 11 << " ";
      fs::create_symlink(link, root_ / std::to_string(kFirstPid + 10) / "fd" / "42");
      fs::create_symlink(link, root_ / std::to_string(kFirstPid + 11) / "fd" / "43");
    }
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }
  // A process started now, holding the socket `inode` among its descriptors.
  void start(pid_t pid, std::uint64_t inode) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "stat") << pid << " (p) S 1 1 1 0 -1 0\n";
    for (int fd = 0; fd < 4; ++fd) fs::create_symlink("/dev/null", dir / "fd" / std::to_string(fd));
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / "4");
  }

 private:
  fs::path root_;
};

void lookups(benchmark::State& state, bool relatives, std::uint64_t inode) {
  FakeProc proc(relatives);
  nolt_extension::SocketOwnerCache cache(proc.root());
  benchmark::DoNotOptimize(cache.holdersOf(inode, std::nullopt));
  for (auto _ : state) benchmark::DoNotOptimize(cache.holdersOf(inode, std::nullopt));
}

void BM_OwnerLookupOneHolder(benchmark::State& state) { lookups(state, false, kSocket); }
BENCHMARK(BM_OwnerLookupOneHolder)->Unit(benchmark::kMicrosecond);

void BM_OwnerLookupSeveralHolders(benchmark::State& state) { lookups(state, true, kSocket); }
BENCHMARK(BM_OwnerLookupSeveralHolders)->Unit(benchmark::kMicrosecond);

void BM_OwnerLookupMiss(benchmark::State& state) { lookups(state, false, 1); }
BENCHMARK(BM_OwnerLookupMiss)->Unit(benchmark::kMicrosecond);

void BM_OwnerLookupNewProcess(benchmark::State& state) {
  FakeProc proc(false);
  nolt_extension::SocketOwnerCache cache(proc.root());
  benchmark::DoNotOptimize(cache.holdersOf(kSocket, std::nullopt));
  pid_t next = kFirstPid + kProcesses;
  std::uint64_t inode = kSocket + 1;
  for (auto _ : state) {
    state.PauseTiming();
    proc.start(next++, ++inode);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.holdersOf(inode, std::nullopt));
  }
}
BENCHMARK(BM_OwnerLookupNewProcess)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A child holding a socket of its own until it is told to end.
class SocketChild {
 public:
  SocketChild() {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct stat st {};
      ::fstat(s, &st);
      const std::uint64_t inode = st.st_ino;
      (void)!::write(ready[1], &inode, sizeof inode);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    if (pid_ < 0 || ::read(ready[0], &inode_, sizeof inode_) != sizeof inode_) inode_ = 0;
    ::close(ready[0]);
  }
  ~SocketChild() {
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::uint64_t inode() const { return inode_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  std::uint64_t inode_ = 0;
};

void BM_OwnerLookupNewProcessInProc(benchmark::State& state) {
  nolt_extension::SocketOwnerCache cache;
  benchmark::DoNotOptimize(cache.holdersOf(1, ::geteuid()));  // every process read once
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto child = std::make_unique<SocketChild>();
    state.ResumeTiming();
    const auto holders = cache.holdersOf(child->inode(), ::geteuid());
    state.PauseTiming();
    found += !holders.empty() && holders.front() == child->pid();
    child.reset();
    state.ResumeTiming();
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OwnerLookupNewProcessInProc)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
