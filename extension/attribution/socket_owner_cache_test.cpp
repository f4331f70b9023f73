#include "extension/attribution/socket_owner_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace nolt_extension {
namespace {

namespace fs = std::filesystem;

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-proc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void holds(pid_t pid, int fd, const std::string& target) {
    const fs::path dir = root_ / std::to_string(pid) / "fd";
    fs::create_directories(dir);
    fs::create_symlink(target, dir / std::to_string(fd));
  }
  // Gives `pid` a stat line naming `parent` and a children list.
  void process(pid_t pid, pid_t parent, const std::vector<pid_t>& children = {}) {
    const fs::path task = root_ / std::to_string(pid) / "task" / std::to_string(pid);
    fs::create_directories(task);
    std::ofstream(root_ / std::to_string(pid) / "stat") << pid << " (a) b) S " << parent << " 1 1 0\n";
    std::ofstream list(task / "children");
    for (const pid_t c : children) list << c << ' ';
  }
  void release(pid_t pid, int fd) { fs::remove(root_ / std::to_string(pid) / "fd" / std::to_string(fd)); }
  fs::path root_;
};

TEST_F(FakeProc, RescansOnlyOnAMissAndForgetsAClosedSocket) {
  holds(100, 3, "socket:[555]");
  holds(100, 4, "/dev/null");
  holds(200, 7, "socket:[777]");
  fs::create_directories(root_ / "self");  // not a pid: skipped
  SocketOwnerCache cache(root_.string());
  EXPECT_EQ(cache.ownerOf(555, std::nullopt), 100);
  EXPECT_EQ(cache.ownerOf(555, std::nullopt), 100);
  EXPECT_EQ(cache.rescans(), 1u);
  release(100, 3);
  holds(300, 5, "socket:[555]");  // passed on, as after fork and close
  EXPECT_EQ(cache.ownerOf(555, std::nullopt), 300);
  EXPECT_EQ(cache.rescans(), 2u);
  EXPECT_EQ(cache.ownerOf(999, std::nullopt), std::nullopt);
  EXPECT_EQ(cache.rescans(), 3u);
  EXPECT_EQ(cache.ownerOf(777, std::nullopt), 200);  // the full rescan for 999 read it
  EXPECT_EQ(cache.rescans(), 3u);
}

TEST_F(FakeProc, PrefersTheFlowsUidWhenTwoProcessesShareASocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture's folders another owner";
  holds(100, 3, "socket:[42]");
  holds(200, 3, "socket:[42]");
  ASSERT_EQ(::chown((root_ / "200").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown((root_ / "100").c_str(), 1234, 1234), 0);
  EXPECT_EQ(SocketOwnerCache(root_.string()).ownerOf(42, 4321), 200);
  EXPECT_EQ(SocketOwnerCache(root_.string()).ownerOf(42, 1234), 100);
}

TEST_F(FakeProc, ANewSocketOnAFreedDescriptorIsFoundWithoutARescan) {
  holds(100, 3, "socket:[555]");
  holds(100, 9, "socket:[556]");
  SocketOwnerCache cache(root_.string());
  ASSERT_EQ(cache.ownerOf(555, std::nullopt), 100);
  ASSERT_EQ(cache.rescans(), 1u);
  // Closed and connected again: the new socket takes the freed number.
  release(100, 3);
  holds(100, 3, "socket:[600]");
  EXPECT_EQ(cache.ownerOf(600, std::nullopt), 100);
  EXPECT_EQ(cache.rescans(), 1u);
  // Elsewhere in a recent owner: its descriptors are read again, not all of /proc.
  holds(100, 12, "socket:[601]");
  holds(50, 4, "socket:[601]");
  EXPECT_EQ(cache.ownerOf(601, std::nullopt), 100);
  EXPECT_EQ(cache.rescans(), 2u);
}

TEST_F(FakeProc, ARescanLooksAtTheNewestProcessesFirst) {
  // Both hold it (a socket inherited over fork); the rescan stops at the first.
  holds(700, 3, "socket:[42]");
  holds(65000, 3, "socket:[42]");
  holds(9000, 3, "socket:[42]");
  EXPECT_EQ(SocketOwnerCache(root_.string()).ownerOf(42, std::nullopt), 65000);
}

TEST_F(FakeProc, APidHandedOutSinceTheLastListingIsReadFirstAndAThreadIsNotNamed) {
  const auto lastPid = [&](pid_t pid) {
    fs::create_directories(root_ / "sys" / "kernel");
    std::ofstream(root_ / "sys" / "kernel" / "ns_last_pid") << pid << '\n';
  };
  const auto leads = [&](pid_t pid, pid_t tgid) {
    fs::create_directories(root_ / std::to_string(pid));
    std::ofstream(root_ / std::to_string(pid) / "status")
        << "Name:\ta\nUmask:\t0022\nState:\tS\nTgid:\t" << tgid << "\n";
  };
  holds(100, 3, "socket:[556]");
  lastPid(200);
  SocketOwnerCache cache(root_.string());
  ASSERT_EQ(cache.ownerOf(556, std::nullopt), 100);
  // 255 is a thread of 250 (their descriptors are one table): the process is named.
  lastPid(260);
  holds(250, 3, "socket:[42]");
  leads(250, 250);
  holds(255, 3, "socket:[42]");
  leads(255, 250);
  EXPECT_EQ(cache.ownerOf(42, std::nullopt), 250);
  // Pids wrapped around: the listing still finds it.
  lastPid(50);
  holds(40, 3, "socket:[43]");
  EXPECT_EQ(cache.ownerOf(43, std::nullopt), 40);
}

TEST_F(FakeProc, ARescanReadsProcessesNotReadBeforeFirst) {
  holds(900, 3, "socket:[555]");
  holds(100, 3, "socket:[556]");
  SocketOwnerCache cache(root_.string());
  ASSERT_EQ(cache.ownerOf(556, std::nullopt), 100);
  // Both hold the new socket: the newest-first order alone would name 900,
  // already read; the new process is read first.
  holds(900, 4, "socket:[42]");
  holds(300, 3, "socket:[42]");
  EXPECT_EQ(cache.ownerOf(42, std::nullopt), 300);
  // One already read still is, when nothing new holds the socket.
  holds(900, 5, "socket:[43]");
  EXPECT_EQ(cache.ownerOf(43, std::nullopt), 900);
}

TEST_F(FakeProc, AHintNamesTheFirstHolderAndTheOthersAreStillFound) {
  // 300 started 400 and handed it the socket; the kernel saw 300 connect.
  process(300, 1, {400});
  process(400, 300);
  holds(300, 3, "socket:[42]");
  holds(400, 3, "socket:[42]");
  holds(500, 3, "socket:[50]");
  SocketOwnerCache cache(root_.string());
  const auto holders = cache.holdersOf(42, std::nullopt, SocketOwnerHint{300, 0});
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders.front(), 300);
  EXPECT_EQ(holders.back(), 400);
  // Without a hint the newest holder comes first, the same two named.
  SocketOwnerCache unhinted(root_.string());
  EXPECT_EQ(unhinted.holdersOf(42, std::nullopt), (std::vector<pid_t>{400, 300}));
  // A hint naming a process that does not hold the socket is passed over.
  EXPECT_EQ(cache.holdersOf(50, std::nullopt, SocketOwnerHint{300, 0}), std::vector<pid_t>{500});
  // Without hints the holder found stays known.
  EXPECT_EQ(cache.ownerOf(42, std::nullopt), 300);
}

TEST_F(FakeProc, AHintThatItsProcessMadeTheSocketIsTakenWithoutReadingProc) {
  // 300 shows no descriptors at all: only the hint can name it.
  process(300, 1);
  holds(500, 3, "socket:[50]");
  SocketOwnerCache cache(root_.string());
  EXPECT_EQ(cache.holdersOf(42, std::nullopt, SocketOwnerHint{300, 0, true}), std::vector<pid_t>{300});
  EXPECT_EQ(cache.rescans(), 0u);
  // Not one a pid can name: the holder is looked for as without a hint.
  EXPECT_EQ(cache.holdersOf(50, std::nullopt, SocketOwnerHint{0, 0, true}), std::vector<pid_t>{500});
  EXPECT_EQ(cache.rescans(), 1u);
}

TEST_F(FakeProc, ASocketItsProcessMadeHasTheChildrenStartedSinceReadAtItsNextFlows) {
  // A datagram socket's next destination: 300 made and used it, then
  // started 400, which has it too.
  process(300, 1);
  holds(300, 3, "socket:[42]");
  SocketOwnerCache cache(root_.string());
  const SocketOwnerHint made{300, 0, true};
  EXPECT_EQ(cache.holdersOf(42, std::nullopt, made), std::vector<pid_t>{300});
  process(300, 1, {400});
  process(400, 300);
  holds(400, 5, "socket:[42]");
  std::this_thread::sleep_for(kRelativesRecheck + std::chrono::milliseconds(20));
  EXPECT_EQ(cache.holdersOf(42, std::nullopt, made), (std::vector<pid_t>{300, 400}));
  EXPECT_EQ(cache.rescans(), 0u);
}

TEST_F(FakeProc, EveryHolderAmongTheFoundHoldersRelativesIsNamed) {
  // 300 made the socket and handed it to the programs it started (400, and
  // 500 through 450, which closed its copy); 600 is its sibling, 100 an
  // unrelated process holding another socket.
  process(1, 0, {200});
  process(200, 1, {300, 600});
  process(300, 200, {400, 450});
  process(400, 300);
  process(450, 300, {500});
  process(500, 450);
  process(600, 200);
  process(100, 1);
  holds(300, 3, "socket:[42]");
  holds(400, 3, "socket:[42]");
  holds(500, 7, "socket:[42]");
  holds(450, 3, "/dev/null");
  holds(600, 3, "socket:[43]");
  holds(100, 3, "socket:[44]");
  holds(200, 0, "/dev/null");
  // Found first: the newest, a program it was handed to.
  SocketOwnerCache cache(root_.string());
  const auto holders = cache.holdersOf(42, std::nullopt);
  ASSERT_FALSE(holders.empty());
  EXPECT_EQ(holders.front(), 500);
  EXPECT_EQ(std::set<pid_t>(holders.begin(), holders.end()), (std::set<pid_t>{300, 400, 500}));
  EXPECT_EQ(holders.size(), 3u);
  // Asked again, answered from the table: the same holders.
  const auto again = cache.holdersOf(42, std::nullopt);
  EXPECT_EQ(std::set<pid_t>(again.begin(), again.end()), (std::set<pid_t>{300, 400, 500}));
  EXPECT_EQ(cache.holdersOf(44, std::nullopt), std::vector<pid_t>{100});
  EXPECT_TRUE(cache.holdersOf(45, std::nullopt).empty());
}

TEST_F(FakeProc, AnAncestorOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture's folders another owner";
  process(200, 1, {300});
  process(300, 200);
  holds(200, 3, "socket:[42]");
  holds(300, 3, "socket:[42]");
  ASSERT_EQ(::chown((root_ / "300").c_str(), 4321, 4321), 0);
  const auto holders = SocketOwnerCache(root_.string()).holdersOf(42, 4321);
  EXPECT_EQ(holders, std::vector<pid_t>{300});
}

}  // namespace
}  // namespace nolt_extension
