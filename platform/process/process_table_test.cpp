#include "platform/process/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTable, ReadsTheRunningProcess) {
  ProcessTable table;
  const auto token = table.tokenOf(::getpid());
  ASSERT_TRUE(token);
  struct stat image {};
  ASSERT_EQ(::stat("/proc/self/exe", &image), 0);
  EXPECT_EQ(token->euid, ::geteuid());
  EXPECT_EQ(token->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(token->device, image.st_dev);
  EXPECT_EQ(token->inode, image.st_ino);
  EXPECT_GT(token->startTime, 0u);
  EXPECT_EQ(table.ppid(::getpid()), ::getppid());
  EXPECT_EQ(table.exe(::getpid()), fs::read_symlink("/proc/self/exe").string());
  const auto opened = table.openExecutable(*token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(table.tokenOf(0));
  EXPECT_FALSE(table.tokenOf(-1));
}

// A fake proc root with one process whose name holds parentheses and blanks.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-proc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "77");
    std::ofstream(root_ / "image-a") << "a";
    std::ofstream(root_ / "image-b") << "b";
    writeStat(123456);
    std::ofstream(root_ / "77/status") << "Name:\tx\nUid:\t1000\t1001\t1001\t1001\nGid:\t5\t5\t5\t5\n";
    std::ofstream(root_ / "77/comm") << "we ird) (name\n";
    fs::create_symlink(root_ / "image-a", root_ / "77/exe");
  }
  void TearDown() override { fs::remove_all(root_); }
  void writeStat(std::uint64_t start) {
    std::ofstream(root_ / "77/stat", std::ios::trunc)
        << "77 (we ird) (name) S 42 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " << start
        << " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  }
  fs::path root_;
};

TEST_F(FakeProc, ParsesStatPastTheProcessName) {
  ProcessTable table(root_.string());
  const auto token = table.tokenOf(77);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->startTime, 123456u);
  EXPECT_EQ(token->euid, 1001u);
  struct stat image {};
  ASSERT_EQ(::stat((root_ / "image-a").c_str(), &image), 0);
  EXPECT_EQ(token->inode, image.st_ino);
  EXPECT_EQ(table.ppid(77), 42);
  EXPECT_EQ(table.comm(77), "we ird) (name");
  EXPECT_FALSE(table.tokenOf(78));
}

TEST_F(FakeProc, AReusedOrExecedPidNeverAnswersForTheOldToken) {
  ProcessTable table(root_.string());
  const auto before = table.tokenOf(77);
  ASSERT_TRUE(before);
  ASSERT_TRUE(table.exeOf(*before));

  writeStat(999999);  // the pid now belongs to a later process
  EXPECT_FALSE(table.openExecutable(*before));
  EXPECT_FALSE(table.exeOf(*before));
  EXPECT_FALSE(table.commOf(*before));

  writeStat(123456);
  fs::remove(root_ / "77/exe");
  fs::create_symlink(root_ / "image-b", root_ / "77/exe");  // the process exec'ed
  EXPECT_FALSE(table.openExecutable(*before));
  EXPECT_FALSE(table.exeOf(*before));
  const auto after = table.tokenOf(77);
  ASSERT_TRUE(after);
  EXPECT_NE(after->pidversion(), before->pidversion());
  const auto opened = table.openExecutable(*after);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, (root_ / "image-b").string());
}

TEST(ProcessTable, AnExecChangesTheToken) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(gate[1]);
    if (::read(gate[0], &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  ProcessTable table;
  const auto before = table.tokenOf(child);
  ASSERT_TRUE(before);
  ASSERT_EQ(::write(gate[1], "x", 1), 1);
  std::optional<nolt_shared::AuditToken> after;
  for (int i = 0; i < 2000; ++i) {
    after = table.tokenOf(child);
    if (after && after->inode != before->inode) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(gate[1]);
  ASSERT_TRUE(after);
  EXPECT_NE(after->inode, before->inode);
  EXPECT_EQ(after->startTime, before->startTime);
  EXPECT_NE(after->pidversion(), before->pidversion());
}

TEST(ProcessTable, AnInstanceNamedByItsStartGetsTheTokenOfTheImageGiven) {
  ProcessTable table;
  const auto own = table.tokenOf(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(table.tokenOfInstance(::getpid(), own->startTime, own->device, own->inode), own);
  // The image is the caller's word (the kernel's, at connect time), not read again.
  const auto given = table.tokenOfInstance(::getpid(), own->startTime, own->device, own->inode + 1);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->inode, own->inode + 1);
  EXPECT_EQ(given->euid, own->euid);
  // Another start is another instance; 0 says the kernel did not know.
  EXPECT_FALSE(table.tokenOfInstance(::getpid(), own->startTime + 1, own->device, own->inode));
  EXPECT_FALSE(table.tokenOfInstance(::getpid(), 0, own->device, own->inode));
  EXPECT_FALSE(table.tokenOfInstance(0, own->startTime, own->device, own->inode));
}

TEST_F(FakeProc, AFolderThatKeepsNoStartNamesNoInstance) {
  ProcessTable table(root_.string());
  ASSERT_TRUE(table.tokenOf(77));
  EXPECT_FALSE(table.tokenOfInstance(77, 123456, 1, 2));
}

// A child that waits on `gate` and then exits; `prepare` runs in it first.
template <typename Prepare>
pid_t waitingChild(int gate[2], Prepare prepare) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(gate[1]);
  prepare();
  char byte;
  (void)!::read(gate[0], &byte, 1);
  ::_exit(0);
}

TEST(ProcessTable, TheTokenCarriesTheEffectiveUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another effective uid";
  constexpr uid_t kOther = 65534;
  int gate[2], ready[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = waitingChild(gate, [&] {
    const bool changed = ::seteuid(kOther) == 0;
    (void)!::write(ready[1], changed ? "y" : "n", 1);
  });
  ASSERT_GE(child, 0);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ProcessTable table;
  const auto token = table.tokenOf(child);
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  ::close(gate[0]);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(answer, 'y');
  ASSERT_TRUE(token);
  EXPECT_EQ(token->euid, kOther);  // not the real uid, 0
}

TEST(ProcessTable, AProcessThatEndedGivesNothingOnceAsked) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = waitingChild(gate, [] {});
  ASSERT_GE(child, 0);
  ProcessTable table;
  ASSERT_TRUE(table.tokenOf(child));  // its folder is kept open now
  ASSERT_TRUE(table.comm(child));
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  ::close(gate[0]);
  EXPECT_FALSE(table.tokenOf(child));
  EXPECT_FALSE(table.exe(child));
  EXPECT_FALSE(table.ppid(child));
}

TEST_F(FakeProc, ReadsTheEffectiveUidFromStatusLines) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::uint32_t> euid;
  };
  // clang-format off
  const Case cases[] = {
      {"tabs", "Name:\tx\nUid:\t1000\t1001\t1001\t1001\n", 1001},
      {"blanks", "Uid:  7  8  8  8\nGid:\t5\n", 8},
      {"no Uid line", "Name:\tx\nGid:\t5\t5\t5\t5\n", std::nullopt},
      {"one number", "Uid:\t1000\n", std::nullopt},
      {"not a number", "Uid:\t1000\tx\t1\t1\n", std::nullopt},
      {"last line", "Name:\tx\nUid:\t1000\t1001", 1001},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(root_ / "77/status", std::ios::trunc) << c.status;
    const auto token = ProcessTable(root_.string()).tokenOf(77);
    EXPECT_EQ(token ? std::optional(token->euid) : std::nullopt, c.euid);
  }
}

}  // namespace
}  // namespace nolt_platform
