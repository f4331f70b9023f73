#include "platform/ipc/peer_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/ipc/ipc_test_support.h"

namespace nolt_platform::ipc {
namespace {

using testing::TempPrefix;

class RootOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files";
  }
};

// A raw listening socket, so that each test decides when to accept.
class RawListener {
 public:
  explicit RawListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::chmod(path.c_str(), 0777);
    ::listen(fd_, 4);
  }
  ~RawListener() { ::close(fd_); }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Forks a child that connects to `path` (as `uid` when given), then waits
// for the parent to close a pipe, unless `exitAtOnce`.
pid_t connectFromChild(const std::string& path, const int gate[2], uid_t uid, bool exitAtOnce) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(gate[1]);
  if (uid != 0 && ::setuid(uid) != 0) ::_exit(3);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
  if (!exitAtOnce) {
    char c;
    (void)::read(gate[0], &c, 1);
  }
  ::_exit(0);
}

using SocketPeer = RootOnly;

TEST_F(SocketPeer, RefusesAnotherUserAFileThatIsNotRequiredAndAnExitedPeer) {
  TempPrefix prefix;
  const std::string required = prefix.install("/bin/true", "bin/nolt");
  const std::string socketPath = prefix.path() + "/s";
  RawListener listener(socketPath);
  // Each forked child runs this test's executable, never the required file.
  const PeerPolicy basePolicy{{0}, {"org.nolt", required}, "/proc"};

  struct Case {
    const char* name;
    uid_t childUid;
    bool exitAtOnce;
    std::vector<std::uint32_t> allowed;
    const char* refusal;
  };
  const Case cases[] = {
      {"other user", 65534, false, {0}, "user 65534 is not allowed"},
      {"allowed second user, other file", 65534, false, {0, 65534}, "the peer does not run"},
      {"root, other file", 0, false, {0}, "the peer does not run"},
      {"exited", 0, true, {0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = connectFromChild(socketPath, gate, c.childUid, c.exitAtOnce);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    if (c.exitAtOnce) ::waitpid(child, nullptr, 0);
    PeerPolicy policy = basePolicy;
    policy.allowedUids = c.allowed;
    auto checked = checkSocketPeer(fd, policy);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
    ::close(fd);
    ::close(gate[1]);
    ::close(gate[0]);
    if (!c.exitAtOnce) ::waitpid(child, nullptr, 0);
  }
}

// A user cannot look at a root process's executable: there the root peer is
// taken on its user, as long as the required file lies in a root-kept install.
TEST_F(SocketPeer, AUserTakesARootPeerOnItsUserWhenTheInstallIsRootKept) {
  TempPrefix prefix;
  const std::string kept = prefix.install("/bin/true", "libexec/nolt/nolt-network-filter");
  const std::string open = prefix.install("/bin/true", "open/nolt-network-filter");
  ::chmod((prefix.path() + "/open").c_str(), 0777);
  const std::string socketPath = prefix.path() + "/s";
  RawListener listener(socketPath);
  struct Case {
    const char* name;
    std::string required;
    int exitCode;
  };
  const Case cases[] = {{"root-kept install", kept, 0}, {"folder others may write", open, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setuid(65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
      const PeerPolicy policy{{0}, {"org.nolt.network-filter", c.required}, "/proc"};
      ::_exit(checkSocketPeer(fd, policy) ? 0 : 1);
    }
    const int fd = listener.accept();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
}

// Starts `program` (sleeping a while) with `environment` as its whole
// environment; returns its pid and a pidfd for it.
std::pair<pid_t, int> startSleeper(const std::string& program, std::vector<std::string> environment) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    ::execve(program.c_str(), argv, env.data());
    ::_exit(127);
  }
  // Let the exec happen and the loader map what it maps before the check
  // looks (sleep then waits in nanosleep).
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    stat >> wchan;
    if (!ec && exe == program && wchan.find("nanosleep") != std::string::npos) break;
    ::usleep(5000);
  }
  return {pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
}

void endSleeper(std::pair<pid_t, int> sleeper) {
  ::kill(sleeper.first, SIGKILL);
  ::waitpid(sleeper.first, nullptr, 0);
  ::close(sleeper.second);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using LoadedCode = RootOnly;

// A process of the served user that runs the required program with a
// library put in beside it is not the application: refused as library
// validation would, whether the library comes by a loader variable or is
// mapped from a file its user could have written.
TEST_F(LoadedCode, RefusesAPeerWithAPreloadOrCodeMappedFromAFileItsUserMayWrite) {
  TempPrefix prefix;
  const std::string required = prefix.install("/bin/sleep", "bin/nolt");
  const PeerPolicy realProc{{0}, {"org.nolt", required}, "/proc"};

  // A real child, its environment preloading a copy of a small library.
  const std::string library = prefix.install("/usr/lib/x86_64-linux-gnu/libmnl.so.0", "lib/libcopy.so");
  auto preloaded = startSleeper(required, {"LD_PRELOAD=" + library});
  auto refused = checkChildPeer(preloaded.first, preloaded.second, realProc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the peer sets LD_PRELOAD");
  endSleeper(preloaded);

  // A clean child seen through a /proc-like folder whose texts each case sets.
  auto clean = startSleeper(required, {"PATH=/usr/bin"});
  ASSERT_TRUE(checkChildPeer(clean.first, clean.second, realProc));
  const std::string fakeProc = prefix.path() + "/proc";
  const std::string entry = fakeProc + "/" + std::to_string(clean.first);
  std::filesystem::create_directories(entry);
  std::filesystem::create_symlink("/proc/" + std::to_string(clean.first) + "/exe", entry + "/exe");
  std::ifstream realMaps("/proc/" + std::to_string(clean.first) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(realMaps)), std::istreambuf_iterator<char>());

  // A library the served user owns, and a root-owned one in a folder
  // everybody may write (not sticky): either can be swapped by the user.
  const std::string owned = prefix.install("/usr/lib/x86_64-linux-gnu/libmnl.so.0", "user/libowned.so");
  ::chown(owned.c_str(), 65534, 65534);
  const std::string open = prefix.install("/usr/lib/x86_64-linux-gnu/libmnl.so.0", "open/libopen.so");
  ::chmod((prefix.path() + "/open").c_str(), 0777);
  auto mapLine = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    char line[512];
    std::snprintf(line, sizeof line, "7f0000000000-7f0000001000 r-xp 00000000 %02x:%02x %lu    %s\n", major(st.st_dev),
                  minor(st.st_dev), static_cast<unsigned long>(st.st_ino), path.c_str());
    return std::string(line);
  };
  const std::string kept = prefix.install("/usr/lib/x86_64-linux-gnu/libmnl.so.0", "lib/libkept.so");
  const std::string keptLine = mapLine(kept);
  // Names the kept file, with the inode of another file the kernel mapped.
  const std::string openLine = mapLine(open);
  const std::string swapped = openLine.substr(0, openLine.find(" /")) + " " + kept + "\n";

  struct Case {
    const char* name;
    std::string environment;
    std::string maps;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"as it runs", std::string("PATH=/usr/bin\0", 14), maps, nullptr},
      {"an empty preload sets nothing", std::string("LD_PRELOAD=\0", 12), maps, nullptr},
      {"a root-kept library", std::string("A=1\0", 4), maps + keptLine, nullptr},
      {"LD_LIBRARY_PATH", std::string("A=1\0LD_LIBRARY_PATH=/tmp\0", 25), maps, "the peer sets LD_LIBRARY_PATH"},
      {"LD_AUDIT", std::string("LD_AUDIT=/tmp/a.so\0", 19), maps, "the peer sets LD_AUDIT"},
      {"a library its user owns", "", maps + mapLine(owned), "not kept by root"},
      {"a library in a folder others may write", "", maps + mapLine(open), "not kept by root"},
      {"a mapping that is not the file named", "", maps + swapped, "that is not that file"},
      {"a deleted library", "", maps + keptLine.substr(0, keptLine.size() - 1) + " (deleted)\n", "not kept by root"},
      {"maps out of form", "", "not a maps line\n", "is not in the maps form"},
  };
  const PeerPolicy fake{{0}, {"org.nolt", required}, fakeProc};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(entry + "/environ", c.environment);
    writeFile(entry + "/maps", c.maps);
    auto checked = checkChildPeer(clean.first, clean.second, fake);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
    }
  }
  endSleeper(clean);
}

}  // namespace
}  // namespace nolt_platform::ipc
