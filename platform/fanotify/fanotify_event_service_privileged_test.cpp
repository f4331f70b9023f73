#include "platform/fanotify/fanotify_event_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/commands/command_runner.h"
#include "platform/fanotify/fanotify_testing.h"
#include "platform/process/process_table.h"

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitStepMs = 20;
constexpr int kMaxWaitSteps = 500;  // 10 s: a loaded machine may lag seconds behind its own events

const EsEventType kAllTypes[] = {EsEventType::open,  EsEventType::create, EsEventType::write, EsEventType::rename,
                                 EsEventType::close, EsEventType::exec,   EsEventType::exit};

// What a message says, in one line, for comparing with expectations.
std::string describe(const EsMessage& m, const std::string& home) {
  const auto rel = [&](const EsString& p) -> std::string {
    if (p && *p + "/" == home) return "";
    return p && p->rfind(home, 0) == 0 ? p->substr(home.size()) : "?";
  };
  if (const auto* e = std::get_if<EsOpenEvent>(&m.event))
    return std::string("open ") + (e->fflag == kEsOpenRead ? "read " : "write ") + rel(e->file.path);
  if (const auto* e = std::get_if<EsWriteEvent>(&m.event)) return "write " + rel(e->target.path);
  if (const auto* e = std::get_if<EsCloseEvent>(&m.event))
    return std::string("close ") + (e->modified ? "modified " : "") + rel(e->target.path);
  if (const auto* e = std::get_if<EsCreateEvent>(&m.event))
    return "create " + rel(e->newPath.dir.path) + "/" + e->newPath.filename.value_or("?") +
           ((e->newPath.mode & kEsModeTypeMask) == kEsModeRegular ? " file" : " other");
  if (const auto* e = std::get_if<EsRenameEvent>(&m.event))
    return "rename " + rel(e->source.path) + " -> " + rel(e->newPath.dir.path) + "/" +
           e->newPath.filename.value_or("?");
  if (const auto* e = std::get_if<EsExecEvent>(&m.event)) return "exec " + e->target.executable.path.value_or("?");
  if (std::holds_alternative<EsExitEvent>(m.event)) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, m.process.auditToken.data() + 4, 4);
    return "exit " + std::to_string(pid);
  }
  return "other";
}

// Mounts a file system of its own at `home`, seen only in a mount namespace
// of this thread's own (and of the threads and children it starts after):
// a mark then reports this test's files, not a loaded machine's, and it is
// the tmpfs a /tmp may be. Empty, or why not.
std::string ownFileSystemAt(const std::string& home) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
  return {};
}

// A folder under the temporary folder with a file system of its own (see
// ownFileSystemAt), gone with it; `why` says why not when it could not be.
struct OwnHome {
  explicit OwnHome(const std::string& tag)
      : path((fs::temp_directory_path() / ("nolt-home-" + std::to_string(::getpid()) + "-" + tag)).string()) {
    fs::remove_all(path);
    fs::create_directories(path);
    why = ownFileSystemAt(path);
    mounted = why.empty();
  }
  ~OwnHome() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    fs::remove_all(path);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;
  std::string path;
  std::string why;
  bool mounted = false;
};

// Forks a child that reads `file` as user 4242 and stays until `release`'s
// write end is closed; returns its pid, with the read end closed here.
pid_t readAsOtherUser(const std::string& file, const int release[2]) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    if (::setresuid(4242, 4242, 4242) != 0) ::_exit(2);
    const int fd = ::open(file.c_str(), O_RDONLY);
    char b[8];
    const bool ok = fd >= 0 && ::read(fd, b, sizeof b) > 0;
    // Stays until its event has been read, so its facts can still be read.
    pollfd p{release[0], POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::_exit(ok ? 0 : 1);
  }
  ::close(release[0]);
  return child;
}

class FanotifyScene : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
    home_ = (fs::temp_directory_path() / ("nolt-home-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (const std::string why = ownFileSystemAt(home_); !why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
    service_ = std::make_unique<FanotifyEventService>();
    auto made = service_->newClient({home_ + "/"}, [this](const EsMessage& m) {
      const std::string d = describe(m, home_ + "/");
      if (d.find('?') != std::string::npos && !std::holds_alternative<EsExecEvent>(m.event)) return;
      if (std::holds_alternative<EsExitEvent>(m.event) && d != "exit " + std::to_string(watched_)) return;
      // Other tests start programs too: only the watched child's start counts.
      if (std::holds_alternative<EsExecEvent>(m.event)) {
        std::uint32_t pid = 0;
        std::memcpy(&pid, m.process.auditToken.data() + 4, 4);
        if (pid != static_cast<std::uint32_t>(watched_.load())) return;
      }
      std::lock_guard lock(mutex_);
      seen_.push_back({d, m});
    });
    if (made.result != 0 || !made.client) GTEST_SKIP() << "the kernel refused fanotify: result " << made.result;
    client_ = std::move(made.client);
    ASSERT_TRUE(client_->subscribe(kAllTypes));
  }
  void TearDown() override {
    if (client_) client_->close();
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
    if (!home_.empty()) fs::remove_all(home_);
  }

  bool sawWithin(const std::string& line, const std::string& or_line = {}) {
    for (int i = 0; i < kMaxWaitSteps; ++i) {
      if (find(line) || (!or_line.empty() && find(or_line))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    return false;
  }
  std::optional<EsMessage> find(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const auto& [d, m] : seen_)
      if (d == line) return m;
    return std::nullopt;
  }
  int count(const std::string& line) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [d, m] : seen_) n += d == line;
    return n;
  }
  std::string path(const char* name) const { return home_ + "/" + name; }
  std::atomic<pid_t> watched_{-1};  // the one process whose exit the test waits for

  std::string home_;
  bool mounted_ = false;
  std::unique_ptr<FanotifyEventService> service_;
  std::unique_ptr<FileEventClient> client_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, EsMessage>> seen_;
};

TEST_F(FanotifyScene, EachFileActionBecomesItsMessage) {
  const int w = ::open(path("a.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "hello", 5), 5);
  ASSERT_EQ(::write(w, "again", 5), 5);
  ::close(w);
  const int r = ::open(path("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[16];
  ASSERT_GT(::read(r, buf, sizeof buf), 0);
  ::close(r);
  // Opened for writing but never written: not a read, not a write.
  const int quiet = ::open(path("quiet.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ::close(quiet);
  // Facts are read when the event is, so the file must still be there.
  EXPECT_TRUE(sawWithin("create /a.txt file"));
  ASSERT_EQ(::rename(path("a.txt").c_str(), path("b.txt").c_str()), 0);

  for (const char* line : {"open write a.txt", "write a.txt", "close modified a.txt", "open read a.txt",
                           "rename a.txt -> /b.txt", "create /quiet.txt file"}) {
    EXPECT_TRUE(sawWithin(line)) << line;
  }
  EXPECT_EQ(count("open write a.txt"), 1);  // the first write only
  EXPECT_EQ(count("open read quiet.txt"), 0);
  EXPECT_EQ(count("open write quiet.txt"), 0);

  const auto message = find("open read a.txt");
  ASSERT_TRUE(message);
  const auto token = ProcessTable().tokenOf(::getpid());
  ASSERT_TRUE(token);
  const std::string bytes = token->bytes();
  const std::string reported(message->process.auditToken.begin(), message->process.auditToken.end());
  EXPECT_EQ(nolt_shared::AuditToken::fromBytes(reported), token);
  EXPECT_TRUE(message->process.isEsClient);  // this process made the client
  EXPECT_GE(message->version, 2u);
}

// A file session holds a few hundred events: one program writing in small
// pieces must not fill it with its writes and crowd the others out.
TEST_F(FanotifyScene, ManySmallWritesAreToldAboutOnceASecondAndOthersStillComeThrough) {
  constexpr int kPieces = 4000;
  const auto start = std::chrono::steady_clock::now();
  const int w = ::open(path("big.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_EQ(::write(w, "x", 1), 1);
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // the reader keeps up
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  { std::ofstream(path("small.txt")) << "one"; }
  EXPECT_TRUE(sawWithin("close modified small.txt"));
  ::close(w);
  ASSERT_TRUE(sawWithin("close modified big.log"));
  EXPECT_EQ(count("open write big.log"), 1);
  EXPECT_GE(count("write big.log"), 1);
  EXPECT_LE(count("write big.log"), 2 + took / kWriteReportMs) << "in " << took << " ms";
  EXPECT_EQ(count("write small.txt"), 1);
}

TEST_F(FanotifyScene, ALeftOutFolderReportsNothingOfItsFilesAndNothingElseIsLeftOut) {
  fs::create_directories(path("own"));
  fs::create_directories(path("other"));
  fs::create_directory_symlink(path("other"), path("link"));
  ASSERT_EQ(client_->leaveOut(path("own") + "/"), "");
  // A link is not a folder to leave out: what it points at stays reported.
  EXPECT_NE(client_->leaveOut(path("link") + "/"), "");
  const auto touch = [](const std::string& file) {
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, 0), 1);
    ::close(fd);
  };
  touch(path("own/store"));
  touch(path("other/file"));
  touch(path("own/last"));
  touch(path("after"));
  EXPECT_TRUE(sawWithin("close modified after"));
  EXPECT_TRUE(sawWithin("close modified other/file"));
  std::lock_guard lock(mutex_);
  for (const auto& [d, m] : seen_) {
    EXPECT_EQ(d.find("store"), std::string::npos) << d;
    EXPECT_EQ(d.find("last"), std::string::npos) << d;
  }
}

TEST_F(FanotifyScene, AnotherUsersReadNamesThatUser) {
  { std::ofstream(path("shared.txt")) << "data"; }
  ::chmod(path("shared.txt").c_str(), 0644);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = readAsOtherUser(path("shared.txt"), release);
  const bool seen = sawWithin("open read shared.txt");
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(seen);
  std::uint32_t euid = 0;
  std::memcpy(&euid, find("open read shared.txt")->process.auditToken.data(), 4);
  EXPECT_EQ(euid, 4242u);
}

TEST_F(FanotifyScene, AProgramsStartAndEndAreExecAndExit) {
  if (!testing::processEventsReachHere())
    GTEST_SKIP() << "the proc connector reports no processes of this namespace (a container's own network or pid "
                    "namespace)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(100'000);
    // Runs until it is seen: a start is only reported while the process can
    // still be read, and a loaded machine may take over a second to get there.
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  watched_ = child;
  // Either name, depending on whether /bin is a link into /usr.
  const bool seen = sawWithin("exec /usr/bin/sleep", "exec /bin/sleep");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  auto m = find("exec /usr/bin/sleep");
  if (!m) m = find("exec /bin/sleep");
  std::uint32_t pid = 0, parent_pid = 0;
  std::memcpy(&pid, m->process.auditToken.data() + 4, 4);
  std::memcpy(&parent_pid, m->process.parentAuditToken.data() + 4, 4);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(parent_pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(sawWithin("exit " + std::to_string(child)));
  EXPECT_EQ(find("exit " + std::to_string(child))->process.auditToken, m->process.auditToken);
}

// cat and mv end within a millisecond of their file work, so their events
// are mostly read while they are ending: gone from /proc, their exit not yet
// told. Each must still be named. A program that ends before even its start
// can be read stays unnamed, which a loaded machine makes happen to a few.
TEST_F(FanotifyScene, ProgramsEndingAsTheirEventsAreReadAreStillNamed) {
  if (!testing::processEventsReachHere())
    GTEST_SKIP() << "the proc connector reports no processes of this namespace (a container's own network or pid "
                    "namespace)";
  { std::ofstream(path("read.txt")) << "hello\n"; }
  { std::ofstream(path("a")) << "moved\n"; }
  { std::ofstream(path("last.txt")) << "read last\n"; }
  const auto run = [](std::string program, std::vector<std::string> arguments) {
    CommandSpec spec;
    spec.executable = std::move(program);
    spec.arguments = std::move(arguments);
    runCommand(spec);
  };
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) run("/bin/cat", {path("read.txt")});
  for (int i = 0; i < kRuns / 2; ++i) {
    run("/bin/mv", {path("a"), path("b")});
    run("/bin/mv", {path("b"), path("a")});
  }
  const auto byProgram = [&](const std::string& line, const std::string& program) {
    std::lock_guard lock(mutex_);
    return std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) {
      const auto& exe = s.second.process.executable.path;
      return s.first == line && exe && fs::path(*exe).filename() == program;
    });
  };
  // Events are read in order: once this process's own last read is seen, so were the programs'.
  {
    std::ifstream last(path("last.txt"));
    std::string line;
    std::getline(last, line);
  }
  ASSERT_TRUE(sawWithin("open read last.txt"));
  EXPECT_GE(byProgram("open read read.txt", "cat"), kRuns / 2);
  EXPECT_GE(byProgram("rename a -> /b", "mv") + byProgram("rename b -> /a", "mv"), kRuns / 2);
}

TEST(FanotifyEntitlement, WithoutCapSysAdminTheSourceIsNotEntitled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop a capability it has";
  const pid_t child = ::fork();
  if (child == 0) {
    cap_t caps = cap_get_proc();
    const cap_value_t drop[] = {CAP_SYS_ADMIN};
    cap_set_flag(caps, CAP_EFFECTIVE, 1, drop, CAP_CLEAR);
    if (cap_set_proc(caps) != 0) ::_exit(3);
    cap_free(caps);
    FanotifyEventService service;
    if (service.entitled()) ::_exit(1);
    const auto made = service.newClient({"/tmp/"}, [](const EsMessage&) {});
    ::_exit(made.result == static_cast<std::uint32_t>(EsNewClientResult::errNotPrivileged) ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A program that ends before its file events are read (mv, a download's curl)
// is still named: by the facts learned when it started.
TEST(FanotifyShortLived, AProgramThatEndedBeforeItsEventWasReadIsStillNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  if (!testing::processEventsReachHere())
    GTEST_SKIP() << "the proc connector reports no processes of this namespace (a container's own network or pid "
                    "namespace)";
  const std::string home =
      (fs::temp_directory_path() / ("nolt-home-" + std::to_string(::getpid()) + "-short")).string();
  fs::remove_all(home);
  fs::create_directories(home);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  std::atomic<pid_t> child{0};
  std::atomic<bool> sawStart{false}, childGone{false};
  std::mutex m;
  std::vector<std::string> byChild;
  FanotifyEventService service;
  auto made = service.newClient({home + "/"}, [&](const EsMessage& msg) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, msg.process.auditToken.data() + 4, 4);
    if (child == 0 || pid != static_cast<std::uint32_t>(child.load())) return;
    if (std::holds_alternative<EsExecEvent>(msg.event)) {
      // Holds the reader until the program has written and ended.
      sawStart = true;
      for (int i = 0; i < kMaxWaitSteps && !childGone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
      return;
    }
    std::lock_guard lock(m);
    byChild.push_back(describe(msg, home + "/") + " by " + msg.process.executable.path.value_or("?"));
  });
  if (made.result != 0 || !made.client) GTEST_SKIP() << "the kernel refused fanotify: " << made.why;
  ASSERT_TRUE(made.client->subscribe(kAllTypes));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    ::execl("/bin/sh", "sh", "-c", "read line; echo hi >\"$0/note\"", home.c_str(), nullptr);
    ::_exit(127);
  }
  child = pid;
  ::close(input[0]);
  for (int i = 0; i < kMaxWaitSteps && !sawStart; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
  ASSERT_TRUE(sawStart) << "the program's start was not seen";
  ASSERT_EQ(::write(input[1], "go\n", 3), 3);
  ::close(input[1]);
  ::waitpid(pid, nullptr, 0);
  childGone = true;
  const std::string shell = fs::canonical("/bin/sh").string();
  bool named = false;
  for (int i = 0; i < kMaxWaitSteps && !named; ++i) {
    {
      std::lock_guard lock(m);
      for (const auto& line : byChild) named = named || line == "create /note file by " + shell;
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
  }
  made.client->close();
  fs::remove_all(home);
  std::lock_guard lock(m);
  std::string seen;
  for (const auto& line : byChild) seen += line + "; ";
  EXPECT_TRUE(named) << "seen: " << seen;
}

// A temporary file written and removed before its events are read is still
// told as a file, of a size not known: its entry is gone, its events say it
// was no folder and had content.
TEST(FanotifyGone, AFileRemovedBeforeItsEventsWereReadIsStillAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  const OwnHome own("gone");
  if (!own.why.empty()) GTEST_SKIP() << own.why;
  const std::string& home = own.path;
  std::atomic<bool> held{false}, removed{false};
  std::mutex m;
  std::vector<EsMessage> ofTemporary, ofUnnamed;
  FanotifyEventService service;
  auto made = service.newClient({home + "/"}, [&](const EsMessage& msg) {
    const std::string d = describe(msg, home + "/");
    if (d == "create /gate file") {
      // Holds the reader until the file below is gone.
      held = true;
      for (int i = 0; i < kMaxWaitSteps && !removed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
      return;
    }
    std::lock_guard lock(m);
    if (d.find(" #") != std::string::npos) ofUnnamed.push_back(msg);
    if (d.find("scratch") != std::string::npos) ofTemporary.push_back(msg);
  });
  if (made.result != 0 || !made.client) GTEST_SKIP() << "the kernel refused fanotify: " << made.why;
  ASSERT_TRUE(made.client->subscribe(kAllTypes));
  ::close(::open((home + "/gate").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  for (int i = 0; i < kMaxWaitSteps && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
  const bool wasHeld = held;
  { std::ofstream(home + "/scratch") << "data"; }
  ::unlink((home + "/scratch").c_str());
  // A file made without a name has no path to tell.
  const int unnamed = ::open(home.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    EXPECT_EQ(::write(unnamed, "scratch", 7), 7);
    ::close(unnamed);
  }
  removed = true;
  std::vector<std::string> seen;
  for (int i = 0; i < kMaxWaitSteps; ++i) {
    {
      std::lock_guard lock(m);
      seen.clear();
      for (const auto& msg : ofTemporary) seen.push_back(describe(msg, home + "/"));
    }
    if (std::find(seen.begin(), seen.end(), "close modified scratch") != seen.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
  }
  made.client->close();
  ASSERT_TRUE(wasHeld) << "the gate's creation was not seen";
  std::string all;
  for (const auto& line : seen) all += line + "; ";
  for (const char* line : {"create /scratch file", "open write scratch", "write scratch", "close modified scratch"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line << " in " << all;
  std::lock_guard lock(m);
  for (const auto& msg : ofUnnamed) {
    const auto* w = std::get_if<EsWriteEvent>(&msg.event);
    EXPECT_TRUE(w == nullptr || (w->target.mode & kEsModeTypeMask) != kEsModeRegular)
        << "a file without a name told as " << w->target.path.value_or("?");
  }
  for (const auto& msg : ofTemporary)
    if (const auto* w = std::get_if<EsWriteEvent>(&msg.event)) {
      EXPECT_EQ(w->target.mode & kEsModeTypeMask, kEsModeRegular);
      EXPECT_LT(w->target.size, 0) << "a size it cannot know";
    }
}

// A place on a bind mount and one beside it on the same file system, in
// either order: each one's files are told by their own paths. A handle
// resolved through the bind mount alone shows the other's folders nowhere.
TEST(FanotifyMounts, PlacesOnABindMountAndBesideItAreBothReportedByTheirPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  const OwnHome own("bind");
  if (!own.why.empty()) GTEST_SKIP() << own.why;
  const std::string& home = own.path;
  const std::string bound = home + "/home", beside = home + "/tmp", source = home + "/srv/home";
  for (const auto& d : {bound, beside, source}) fs::create_directories(d);
  ASSERT_EQ(::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  for (const bool bindFirst : {true, false}) {
    SCOPED_TRACE(bindFirst ? "the bind mount first" : "the bind mount last");
    std::mutex m;
    std::vector<std::string> paths;
    FanotifyEventService service;
    const std::vector<std::string> places = bindFirst ? std::vector<std::string>{bound + "/", beside + "/"}
                                                      : std::vector<std::string>{beside + "/", bound + "/"};
    auto made = service.newClient(places, [&](const EsMessage& msg) {
      if (const auto* c = std::get_if<EsCloseEvent>(&msg.event)) {
        std::lock_guard lock(m);
        paths.push_back(c->target.path.value_or("?"));
      }
    });
    if (made.result != 0 || !made.client) GTEST_SKIP() << "the kernel refused fanotify: " << made.why;
    ASSERT_TRUE(made.client->subscribe(kAllTypes));
    const std::string name = bindFirst ? "/first" : "/last";
    { std::ofstream(beside + name) << "x"; }
    { std::ofstream(bound + name) << "x"; }
    const auto seen = [&](const std::string& path) {
      std::lock_guard lock(m);
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    for (int i = 0; i < kMaxWaitSteps && !(seen(beside + name) && seen(bound + name)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    made.client->close();
    EXPECT_TRUE(seen(beside + name));
    EXPECT_TRUE(seen(bound + name));
    EXPECT_FALSE(seen(source + name)) << "the folder under the bind mount, by a path that is no place";
  }
  ::umount2(bound.c_str(), MNT_DETACH);
}

// A session whose folders cannot be watched says why, for the log.
TEST(FanotifyPlaces, FoldersThatCannotBeWatchedAreRefusedWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  FanotifyEventService service;
  const auto missing = service.newClient({"/nonexistent-nolt-place/"}, [](const EsMessage&) {});
  if (missing.result == static_cast<std::uint32_t>(EsNewClientResult::errNotPrivileged))
    GTEST_SKIP() << "the kernel refused fanotify: " << missing.why;
  EXPECT_EQ(missing.result, static_cast<std::uint32_t>(EsNewClientResult::errNotPermitted));
  EXPECT_EQ(missing.client, nullptr);
  EXPECT_EQ(missing.why, "none of the watched folders exists");
  // /proc reports no file handles.
  const auto proc = service.newClient({"/proc/"}, [](const EsMessage&) {});
  EXPECT_EQ(proc.result, static_cast<std::uint32_t>(EsNewClientResult::errNotPermitted));
  EXPECT_EQ(proc.why.rfind("fanotify_mark /proc/: ", 0), 0u) << proc.why;
  // Beside a folder that can be watched, it is named and left out.
  const auto both = service.newClient({"/proc/", "/tmp/"}, [](const EsMessage&) {});
  EXPECT_EQ(both.result, 0u);
  EXPECT_NE(both.client, nullptr);
  EXPECT_EQ(both.why.rfind("fanotify_mark /proc/: ", 0), 0u) << both.why;
}

// The network filter keeps no right to signal other users' processes; their
// reads must still be reported.
TEST(FanotifyCapabilities, AnotherUsersReadIsSeenWithoutTheRightToSignalIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  const std::string home =
      (fs::temp_directory_path() / ("nolt-home-" + std::to_string(::getpid()) + "-nokill")).string();
  fs::remove_all(home);
  fs::create_directories(home);
  { std::ofstream(home + "/key") << "data"; }
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/key").c_str(), 0644);
  const pid_t child = ::fork();
  if (child == 0) {
    cap_t caps = cap_get_proc();
    const cap_value_t drop[] = {CAP_KILL};
    cap_set_flag(caps, CAP_EFFECTIVE, 1, drop, CAP_CLEAR);
    cap_set_flag(caps, CAP_PERMITTED, 1, drop, CAP_CLEAR);
    if (cap_set_proc(caps) != 0) ::_exit(3);
    cap_free(caps);
    FanotifyEventService service;
    std::atomic<bool> seen{false};
    auto made = service.newClient({home + "/"}, [&](const EsMessage& m) {
      if (describe(m, home + "/") == "open read key") seen = true;
    });
    if (made.result != 0 || !made.client || !made.client->subscribe(kAllTypes)) ::_exit(4);
    int release[2];
    if (::pipe(release) != 0) ::_exit(5);
    const pid_t reader = readAsOtherUser(home + "/key", release);
    for (int i = 0; i < kMaxWaitSteps && !seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    ::close(release[1]);
    ::waitpid(reader, nullptr, 0);
    made.client->close();
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::remove_all(home);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the read was not reported; other: the set-up failed";
}

}  // namespace
}  // namespace nolt_platform
