// A full disk: observations are held in a bounded buffer and stored by
// themselves once space returns; the real core on a small file system of the
// test's own that fills mid-run.

#include "app/bridge/held_observations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/bridge/bridge_test_util.h"
#include "app/bridge/nolt_core_client.h"

namespace nolt_app {
namespace {

using namespace std::chrono_literals;

// With bounds of three envelopes and ten bytes, the first two use 8 bytes and leave 2, so three
// more do not fit but two do. An empty envelope costs no bytes and is still refused, because the
// count is already three.
TEST(HeldObservations, HoldsInOrderWithinBothBounds) {
  HeldObservations held(3, 10);
  EXPECT_TRUE(held.hold("aaaa"));
  EXPECT_TRUE(held.hold("bbbb"));
  EXPECT_FALSE(held.hold("ccc"));  // 11 bytes: past the byte bound
  EXPECT_TRUE(held.hold("cc"));    // exactly 10 bytes
  EXPECT_FALSE(held.hold(""));     // past the count bound
  EXPECT_EQ(held.count(), 3u);
  EXPECT_EQ(held.notKept(), 2u);
  EXPECT_EQ(held.front(), "aaaa");
  held.popFront();
  EXPECT_EQ(held.front(), "bbbb");
  // Letting "aaaa" go brought the bytes from 10 to 6 and the count from 3 to 2, so four bytes fit
  // exactly. The refusals counted earlier stay counted.
  EXPECT_TRUE(held.hold("dddd"));  // room again
  EXPECT_EQ(held.notKept(), 2u);
}

TEST(HeldObservations, OnlyAFullDiskIsHeld) {
  struct Case {
    const char* name;
    AppError error;
    bool full;
  };
  const auto operation = [](std::string code, std::string detail) {
    return AppError(NoltCoreClientError::operation(CoreFailure{std::move(code), std::move(detail)}));
  };
  // Each case after the first changes one thing that isStorageFull checks. "(code 1300)" must not
  // match although it begins with the same digits: the closing parenthesis is part of the text
  // searched for. The last two carry the right code and detail in an error of the wrong kind.
  const Case cases[] = {
      {"disk full", operation("store.sqlite", "SQLite operation failed: database or disk is full (code 13)"), true},
      {"another SQLite failure", operation("store.sqlite", "SQLite operation failed: disk I/O error (code 1300)"),
       false},
      {"another code", operation("store.encoding", "(code 13)"), false},
      {"initialization", AppError(NoltCoreClientError::initialization(CoreFailure{"store.sqlite", "(code 13)"})),
       false},
      {"a bare failure", AppError(CoreFailure{"store.sqlite", "(code 13)"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isStorageFull(c.error), c.full);
  }
}

// Fills a file system to its last byte; removing the file frees it.
bool fillUp(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    // A short write also counts as progress; the next call then reports why no more fitted.
    if (n > 0) continue;
    // Smaller writes take what is left of the last block.
    if (n < 0 && errno == ENOSPC) {
      // Ends at the first byte refused, so that not even a small append finds room afterwards.
      for (const char c = 'x'; ::write(fd, &c, 1) == 1;) {
      }
      break;
    }
    ::close(fd);
    // An error other than a full disk means the file system was not filled, and the scenario must
    // not go on as if it were.
    return false;
  }
  ::close(fd);
  return true;
}

// A fresh identifier makes every flow its own record, even where addresses repeat: n = 0 and n =
// 250 both give 203.0.113.1.
NetworkFlow flowNumbered(int n) {
  NetworkFlow flow;
  flow.id = *nolt_shared::Uuid::new_v4();
  flow.timestamp = std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
  flow.firstSeen = flow.timestamp;
  flow.application.edit().name = "tool";
  flow.application.edit().processID = 4242;
  flow.application.edit().executablePath = "/opt/example/bin/tool";
  flow.application.edit().attribution = AttributionQuality::exact;
  flow.destination.ipAddress = "203.0.113." + std::to_string(n % 250 + 1);
  flow.destination.port = 443;
  flow.state = ConnectionState::established;
  return flow;
}

// The scenario, run in a child inside its own mount namespace with the data
// folder on a 16 MiB tmpfs (room for the write-ahead log the store keeps). Returns "" when everything held, else what failed.
std::string runFullDiskScenario(const std::filesystem::path& data) {
  auto mainExecutor = std::make_shared<ManualExecutor>("main");
  auto coreExecutor = std::make_shared<ManualExecutor>("core");
  const auto pump = [&] {
    // Runs both queues until neither has anything left, because work crosses between them: a
    // snapshot is taken on core, delivered on main, and its delivery is finished on core again.
    while (coreExecutor->runPending() + mainExecutor->runPending() > 0) {
    }
  };
  // Pumping first lets queued ingests arm their timers before the clock moves; pumping afterwards
  // carries through what those timers started.
  const auto advance = [&](std::chrono::nanoseconds by) {
    pump();
    coreExecutor->advance(by);
    pump();
  };
  NoltCoreClient::Environment env;
  env.main = mainExecutor;
  env.core = coreExecutor;
  env.dataLocation = [data] { return std::optional<std::string>(data.string()); };
  auto made = NoltCoreClient::create(std::move(env));
  if (!made.ok()) return "create: " + errorDetail(made.error());
  auto client = std::move(*made);

  int failures = 0;
  std::optional<SnapshotResult> last;
  const auto completion = [&](SnapshotResult r) {
    if (!r) ++failures;
    last = std::move(r);
  };
  constexpr int kBefore = 20;
  constexpr int kWhileFull = 400;
  for (int i = 0; i < kBefore; ++i) client->ingest(flowNumbered(i), completion);
  advance(1s);
  if (!last || !last->ok() || (*last)->flows.size() != kBefore) return "flows before the disk filled were not stored";

  const std::filesystem::path filler = data / "filler";
  if (!fillUp(filler)) return "could not fill the file system";
  for (int i = 0; i < kWhileFull; ++i) {
    client->ingest(flowNumbered(kBefore + i), completion);
    // Moves the clock after every 50 ingests, eight times in all, so that snapshots and storage
    // retries come due in the middle of the full period and not just after it.
    if (i % 50 == 49) advance(1s);
  }
  advance(1s);
  // ingestAndPark must hold what meets a full disk and park its completion; an error handed to any
  // completion up to here breaks that.
  if (failures != 0) return "an ingest on the full disk was reported as a failure: collection would stop";
  if (last && last->ok() && (*last)->ingestDiagnostics.heldWhileDiskFull == 0) return "nothing was held";

  std::filesystem::remove(filler);
  // Goes in steps, since the retry timer has to store the held flows before the snapshot it asks
  // for can show them.
  for (int second = 0; second < 5; ++second) advance(1s);
  if (!last || !last->ok()) return "no snapshot after space returned";
  const auto& shown = **last;
  std::ostringstream out;
  // All 420 flows must be there: 20 from before and 400 that arrived while the disk was full.
  if (shown.flows.size() != kBefore + kWhileFull) out << "flows stored: " << shown.flows.size() << "; ";
  if (shown.ingestDiagnostics.heldWhileDiskFull != 0)
    out << "still held: " << shown.ingestDiagnostics.heldWhileDiskFull;
  if (shown.ingestDiagnostics.notKeptWhileDiskFull != 0)
    out << "not kept: " << shown.ingestDiagnostics.notKeptWhileDiskFull;
  client.reset();
  pump();
  return out.str();
}

TEST(FullDisk, WhatArrivesWhileTheDiskIsFullIsStoredOnceSpaceReturns) {
  testing::TempDir home{"full-disk"};
  const std::filesystem::path data = home.path() / "small";
  std::filesystem::create_directories(data);
  // The pipe brings the child's explanation back; its exit status alone says only whether it
  // passed, failed or could not run.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Does not return: the child leaves by _exit, so it never runs the rest of the test program or
    // its exit handlers. Code 0 is a pass, 1 a failure, and 77 an environment that does not allow
    // the mounts.
    const auto say = [&](const std::string& text, int code) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    // Read before unshare, since in the new user namespace the process has no mapped identity
    // until the maps below are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say(std::string("unshare: ") + std::strerror(errno), 77);
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes before
    // it. Each temporary stream writes out its text at the end of its own statement.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    // Made private first, so that the small tmpfs mounted next does not spread to the namespace
    // the parent runs in.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("nolt-test", data.c_str(), "tmpfs", 0, "size=16m") != 0) {
      say(std::string("mount: ") + std::strerror(errno), 77);
    }
    const std::string failure = runFullDiskScenario(data);
    say(failure, failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Reads to the end before waiting for the child. The end comes only because the parent has
  // closed its own writing side.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the scenario's process ended by a signal";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a small file system here: " << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
}  // namespace nolt_app
