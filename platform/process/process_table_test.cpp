#include "platform/process/process_table.h"

#include <signal.h>
#include <sys/prctl.h>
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

// A child that runs /bin/sleep once told to, as `table` sees it before and
// after; killed and reaped at the end.
class ExecingChild {
 public:
  explicit ExecingChild(const ProcessTable& table) : table_(table) {
    if (::pipe(gate_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::close(gate_[1]);
      if (::read(gate_[0], &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(gate_[0]);
    if (pid_ > 0) before_ = table_.tokenOf(pid_);
  }
  ~ExecingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(gate_[1]);
  }
  ExecingChild(const ExecingChild&) = delete;
  ExecingChild& operator=(const ExecingChild&) = delete;

  pid_t pid() const { return pid_; }
  // Its token before the exec; nothing when it could not be started.
  const std::optional<nolt_shared::AuditToken>& before() const { return before_; }
  // Lets it exec and returns its token once it names another image.
  std::optional<nolt_shared::AuditToken> exec() {
    if (!before_ || ::write(gate_[1], "x", 1) != 1) return std::nullopt;
    std::optional<nolt_shared::AuditToken> after;
    for (int i = 0; i < 2000; ++i) {
      after = table_.tokenOf(pid_);
      if (after && after->inode != before_->inode) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return after;
  }

 private:
  const ProcessTable& table_;
  int gate_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::optional<nolt_shared::AuditToken> before_;
};

TEST(ProcessTable, AnExecChangesTheToken) {
  ProcessTable table;
  ExecingChild child(table);
  const auto& before = child.before();
  ASSERT_TRUE(before);
  const auto after = child.exec();
  ASSERT_TRUE(after);
  EXPECT_NE(after->inode, before->inode);
  EXPECT_EQ(after->startTime, before->startTime);
  EXPECT_NE(after->pidversion(), before->pidversion());
}

TEST(ProcessTable, AnInstanceNamedByItsStartGetsTheTokenOfTheImageGiven) {
  ProcessTable table;
  const auto own = table.tokenOf(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(table.tokenOfInstance(::getpid(), own->startTime, own->device, own->inode, ::getuid()), own);
  // The image is the caller's word (the kernel's, at connect time), not read again.
  const auto given = table.tokenOfInstance(::getpid(), own->startTime, own->device, own->inode + 1, ::getuid());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->inode, own->inode + 1);
  EXPECT_EQ(given->euid, own->euid);
  // Another start is another instance; 0 says the kernel did not know.
  EXPECT_FALSE(table.tokenOfInstance(::getpid(), own->startTime + 1, own->device, own->inode, ::getuid()));
  EXPECT_FALSE(table.tokenOfInstance(::getpid(), 0, own->device, own->inode, ::getuid()));
  EXPECT_FALSE(table.tokenOfInstance(0, own->startTime, own->device, own->inode, ::getuid()));
}

// The kernel's own numbers of this test's executable as the queue path gets
// them: the device as an overlay or a btrfs subvolume may give it, unlike
// stat()'s; inode, change time and size as stat() has them.
KernelImage kernelImageOfSelf() {
  struct stat image {};
  EXPECT_EQ(::stat("/proc/self/exe", &image), 0);
  return {static_cast<std::uint64_t>(image.st_dev) ^ 0x5a5a, static_cast<std::uint64_t>(image.st_ino),
          static_cast<std::int64_t>(image.st_ctim.tv_sec), static_cast<std::uint32_t>(image.st_ctim.tv_nsec),
          static_cast<std::uint64_t>(image.st_size)};
}

TEST(ProcessTable, OnlyAnImageStatAgreesWithTeachesStatsNumbersForTheKernels) {
  ProcessTable table;
  const auto own = table.tokenOf(::getpid());
  ASSERT_TRUE(own);
  struct Case {
    const char* name;
    void (*differ)(KernelImage&);
    bool learned;
  };
  // clang-format off
  const Case cases[] = {
      {"agreeing",              [](KernelImage&) {},                             true},
      {"another inode",         [](KernelImage& i) { i.inode += 1; },             false},
      {"another change second", [](KernelImage& i) { i.changeSeconds -= 1; },     false},
      {"another change ns",     [](KernelImage& i) { i.changeNanoseconds ^= 1; }, false},
      {"another size",          [](KernelImage& i) { i.size += 1; },              false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageIdentities known;
    KernelImage image = kernelImageOfSelf();
    c.differ(image);
    // Either way the flow gets the token stat() gives: the one it gets today.
    EXPECT_EQ(table.tokenOfImage(::getpid(), own->startTime, image, ::getuid(), known), own);
    const auto learned = known.find(image);
    EXPECT_EQ(learned.has_value(), c.learned);
    if (learned) {
      EXPECT_EQ(*learned, (FileIdentity{own->device, own->inode}));
    }
  }
}

TEST(ProcessTable, AKnownImageNamesTheInstanceWithoutALookAtItsExecutable) {
  ProcessTable table;
  const auto own = table.tokenOf(::getpid());
  ASSERT_TRUE(own);
  const KernelImage image = kernelImageOfSelf();
  ImageIdentities known;
  // Numbers stat() could not give now show that the token came from the cache.
  const FileIdentity cached{own->device + 1, own->inode + 1};
  known.remember(image, cached);
  const auto token = table.tokenOfImage(::getpid(), own->startTime, image, ::getuid(), known);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->device, cached.device);
  EXPECT_EQ(token->inode, cached.inode);
  EXPECT_EQ(token->euid, own->euid);
  EXPECT_EQ(token->startTime, own->startTime);
  // The start is checked on a hit too: another one is another instance.
  EXPECT_FALSE(table.tokenOfImage(::getpid(), own->startTime + 1, image, ::getuid(), known));
  EXPECT_FALSE(table.tokenOfImage(::getpid(), 0, image, ::getuid(), known));
  // And on a miss, which then teaches nothing.
  ImageIdentities empty;
  EXPECT_FALSE(table.tokenOfImage(::getpid(), own->startTime + 1, image, ::getuid(), empty));
  EXPECT_EQ(empty.size(), 0u);
}

TEST(ProcessTable, AnExecBeforeTheLookTeachesNothing) {
  // The child connects (as far as the kernel's record goes) running this
  // test's executable, then runs another before the daemon looks.
  const KernelImage atConnect = kernelImageOfSelf();
  ProcessTable table;
  ExecingChild child(table);
  ASSERT_TRUE(child.before());
  const auto after = child.exec();
  ASSERT_TRUE(after && after->inode != child.before()->inode);
  ImageIdentities known;
  EXPECT_EQ(table.tokenOfImage(child.pid(), child.before()->startTime, atConnect, ::getuid(), known), after)
      << "judged as the look finds it";
  EXPECT_FALSE(known.find(atConnect)) << "the other file's numbers never stand for the kernel's";
}

TEST(ImageIdentities, AFullCacheStartsOverAndKeepsTheNewest) {
  ImageIdentities known(2);
  const auto image = [](std::uint64_t inode) { return KernelImage{1, inode, 10, 20, 30}; };
  known.remember(image(1), {5, 1});
  known.remember(image(2), {5, 2});
  known.remember(image(2), {5, 2});  // known already: nothing dropped
  EXPECT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.find(image(1)));
  known.remember(image(3), {5, 3});
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(known.find(image(3)), (FileIdentity{5, 3}));
  EXPECT_FALSE(known.find(image(1)));
  // The change time is part of the file's name: a rewrite is another file.
  KernelImage rewritten = image(3);
  rewritten.changeNanoseconds += 1;
  EXPECT_FALSE(known.find(rewritten));
}

TEST_F(FakeProc, AFolderThatKeepsNoStartNamesNoInstance) {
  ProcessTable table(root_.string());
  ASSERT_TRUE(table.tokenOf(77));
  EXPECT_FALSE(table.tokenOfInstance(77, 123456, 1, 2, 0));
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
  // Not root's: a reaped process's folder would say root.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = waitingChild(gate, [user] {
    if (::geteuid() == 0 && (::setresuid(user, user, user) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)) ::_exit(3);
  });
  ASSERT_GE(child, 0);
  ProcessTable table;
  std::optional<nolt_shared::AuditToken> alive;
  for (int i = 0; i < 200 && !(alive && alive->euid == user); ++i) {
    alive = table.tokenOf(child);  // its folder is kept open now
    if (!(alive && alive->euid == user)) ::usleep(5'000);
  }
  ASSERT_TRUE(alive && alive->euid == user);
  ASSERT_TRUE(table.comm(child));
  // The kernel named it running this test's executable, known by now.
  const KernelImage image = kernelImageOfSelf();
  ImageIdentities known;
  known.remember(image, {alive->device, alive->inode});
  ASSERT_TRUE(table.tokenOfImage(child, alive->startTime, image, user, known));
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  ::close(gate[0]);
  // Asked first, while its folder is still held.
  EXPECT_FALSE(table.tokenOfImage(child, alive->startTime, image, user, known));
  EXPECT_FALSE(table.tokenOfInstance(child, alive->startTime, alive->device, alive->inode, user));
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

TEST(InstanceUsers, AnInstanceIsItsPidStartKernelUserAndImageTogether) {
  using Instance = InstanceUsers::Instance;
  struct Case {
    const char* name;
    Instance instance;
    std::optional<std::uint32_t> found;
  };
  // clang-format off
  const Case cases[] = {
      {"the instance seen",               {100, 5000, 1000, 8, 42}, 0u},
      {"its pid reused by a later start", {100, 5001, 1000, 8, 42}, std::nullopt},
      {"another user's at the kernel",    {100, 5000, 1001, 8, 42}, std::nullopt},
      {"another pid of that start",       {101, 5000, 1000, 8, 42}, std::nullopt},
      {"the instance after an exec",      {100, 5000, 1000, 8, 43}, std::nullopt},
  };
  // clang-format on
  InstanceUsers users;
  users.remember({100, 5000, 1000, 8, 42}, 0);  // a set-user-id program: root in effect
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(users.find(c.instance), c.found);
  }
}

TEST(InstanceUsers, AFullTableStartsOverAndKeepsTheNewest) {
  InstanceUsers users(2);
  users.remember({1, 10, 0, 0, 0}, 0);
  users.remember({2, 20, 0, 0, 0}, 0);
  users.remember({2, 20, 0, 0, 0}, 7);  // seen again: no room needed
  EXPECT_EQ(users.find({1, 10, 0, 0, 0}), 0u);
  users.remember({3, 30, 0, 0, 0}, 0);
  EXPECT_FALSE(users.find({1, 10, 0, 0, 0}));
  EXPECT_EQ(users.find({3, 30, 0, 0, 0}), 0u);
}

}  // namespace
}  // namespace nolt_platform
