// The host inventory's frequent pass over a generated process table, and an
// executable's fingerprint, each timed next to the bare work it cannot avoid
// (the same files read; the same bytes hashed), in one loop so that both see
// the same machine. `ratio` is ours over bare, medians of the samples.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/clients/host_inventory/host_inventory_collector.h"
#include "app/clients/host_inventory/host_inventory_scheduler.h"
#include "app/clients/host_inventory/host_process.h"
#include "platform/code_signing/package_database.h"
#include "platform/inspector/executable_fingerprints.h"
#include "shared/queue/manual_queue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 15;
constexpr int kPrograms = 32;

fs::path makeRoot(const std::string& name) {
  const auto root = fs::temp_directory_path() / ("nolt-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// A proc root of `count` processes running `kPrograms` different programs.
fs::path generateProcesses(int count) {
  const auto root = makeRoot("proc" + std::to_string(count));
  fs::create_directories(root / "bin");
  for (int i = 0; i < kPrograms; ++i) {
    std::ofstream(root / "bin" / ("prog" + std::to_string(i))) << std::string(4096, static_cast<char>(i));
  }
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc/stat") << "cpu 1 2 3\nbtime 1700000000\n";
  for (int pid = 1; pid <= count; ++pid) {
    const auto dir = root / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (worker " << pid << ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                                << pid * 7 << " 0 0\n";
    std::ofstream(dir / "status") << "Name:\tworker\nUmask:\t0022\nState:\tS\nUid:\t1000\t1000\t1000\t1000\n"
                                     "Gid:\t1000\t1000\t1000\t1000\n";
    std::ofstream(dir / "comm") << "worker " << pid << "\n";
    fs::create_symlink(root / "bin" / ("prog" + std::to_string(pid % kPrograms)), dir / "exe");
  }
  return root;
}

std::int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::int64_t median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times `ours` and `bare` alternately, `samples` times each, and reports
// their medians (in `unit` nanoseconds) and ratio.
template <typename Ours, typename Bare>
void measureBeside(benchmark::State& state, int samples, double unit, const char* unitName, Ours&& ours, Bare&& bare) {
  std::vector<std::int64_t> oursNs, bareNs;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(ours());
      oursNs.push_back(nanosSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(bare());
      bareNs.push_back(nanosSince(start));
    }
  }
  const auto o = median(oursNs), b = median(bareNs);
  state.counters[std::string("ours_") + unitName] = static_cast<double>(o) / unit;
  state.counters[std::string("bare_") + unitName] = static_cast<double>(b) / unit;
  state.counters["ratio"] = static_cast<double>(o) / static_cast<double>(std::max<std::int64_t>(b, 1));
}

std::size_t readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// Reads what the pass must read: the table listed, every process's files,
// each executable stat'ed.
std::size_t barePass(const std::string& procRoot, int count) {
  std::size_t bytes = readWhole(procRoot + "/stat");
  for (const auto& entry : fs::directory_iterator(procRoot)) bytes += entry.path().native().size() & 1;
  for (int pid = 1; pid <= count; ++pid) {
    const std::string dir = procRoot + "/" + std::to_string(pid);
    bytes += readWhole(dir + "/stat") + readWhole(dir + "/status") + readWhole(dir + "/comm");
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    struct stat st {};
    if (n > 0 && ::stat(std::string(target, static_cast<std::size_t>(n)).c_str(), &st) == 0) {
      bytes += static_cast<std::size_t>(st.st_size & 1);
    }
  }
  return bytes;
}

// Ours: the process table read, the process inventory built with warm
// executable caches, and its envelope serialized.
void BM_InventoryPassBesideBare(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto root = generateProcesses(count);
  const std::string procRoot = (root / "proc").string();
  nolt_platform::CodeSigning signing((root / "dpkg").string(), root.string());
  nolt_app::HostInventoryCollector collector(signing, nullptr, {procRoot, (root / "sys").string(), root.string(), {}});
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue queue(clock);
  nolt_app::HostInventoryScheduler scheduler(queue, clock, collector, nullptr);
  const auto ours = [&] {
    const auto processes = nolt_app::HostProcess::snapshot(procRoot);
    const auto bytes = scheduler.serializeInventory(collector.collectProcesses(processes));
    return bytes ? bytes->size() : 0;
  };
  benchmark::DoNotOptimize(ours());  // warm the caches
  measureBeside(state, kSamples, 1000.0, "us", ours, [&] { return barePass(procRoot, count); });
  fs::remove_all(root);
}
BENCHMARK(BM_InventoryPassBesideBare)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ours: a forced digest of a 64 MiB executable; bare: OpenSSL's SHA-256 of
// the same file read through the same buffer size.
void BM_FingerprintBesideBare(benchmark::State& state) {
  constexpr std::size_t kBytes = 64u << 20;
  const auto root = makeRoot("fingerprint");
  const std::string path = (root / "big").string();
  {
    std::string content(kBytes, '\0');
    // clang-format off
    content.replace(0, 4, "\x7f" "ELF");
    // clang-format on
    for (std::size_t i = 4; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::permissions(path, fs::perms::owner_all);
  nolt_platform::CodeSigning signing((root / "dpkg").string(), root.string());
  nolt_inspector::ExecutableFingerprints fingerprints(signing);
  std::vector<unsigned char> buffer(nolt_inspector::kFingerprintReadBytes);
  const auto bare = [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char out[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    return out[0];
  };
  benchmark::DoNotOptimize(bare());  // the file in the page cache
  measureBeside(
      state, 5, 1e6, "ms", [&] { return fingerprints.digest(path, true); }, bare);
  fs::remove_all(root);
}
BENCHMARK(BM_FingerprintBesideBare)->Iterations(1)->Unit(benchmark::kMillisecond);

// The daemon's read of this machine's package database at its start: how
// long it takes and the heap it keeps, per file the packages list.
void BM_PackageDatabaseOfThisMachine(benchmark::State& state) {
  std::size_t files = 0;
  double heldBytes = 0;
  for (auto _ : state) {
    const auto before = ::mallinfo2().uordblks;
    auto db = nolt_platform::PackageDatabase::load("/var/lib/dpkg", "/var/lib/apt/lists", "");
    const auto after = ::mallinfo2().uordblks;
    if (!db) {
      state.SkipWithError("no package database here");
      return;
    }
    files = db->size();
    heldBytes = static_cast<double>(after - before);
    benchmark::DoNotOptimize(db);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["heap_bytes_per_file"] = files > 0 ? heldBytes / static_cast<double>(files) : 0;
}
BENCHMARK(BM_PackageDatabaseOfThisMachine)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
