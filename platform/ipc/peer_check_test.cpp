#include "platform/ipc/peer_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace nolt_platform::ipc
