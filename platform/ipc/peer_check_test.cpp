#include "platform/ipc/peer_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/ipc/ipc_test_support.h"

namespace nolt_platform::ipc {
namespace {

using testing::TempPrefix;

TEST(PeerRequirement, ParsesOnlyTheOneForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"(identifier "org.nolt" and executable "/usr/bin/nolt")", true},
      {R"(identifier "org.nolt" and executable "usr/bin/nolt")", false},
      {R"(identifier "" and executable "/usr/bin/nolt")", false},
      {R"(identifier "org.nolt" and executable "/usr/b"in/nolt")", false},
      {R"(identifier "org.nolt" and executable "/usr/b\in/nolt")", false},
      {"identifier \"org.nolt\" and executable \"/usr/b\nin/nolt\"", false},
      {R"(identifier "org.nolt" or executable "/usr/bin/nolt")", false},
      {R"(identifier "org.nolt" and executable "/usr/bin/nolt" )", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parsePeerRequirement(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->identifier, "org.nolt");
      EXPECT_EQ(parsed->executablePath, "/usr/bin/nolt");
    }
  }
}

class RootOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files";
  }
};

using TrustedFile = RootOnly;

TEST_F(TrustedFile, NeedsRootOwnershipAndNoForeignWriteAnywhereAbove) {
  TempPrefix prefix;
  const std::string file = prefix.install("/bin/true", "libexec/nolt/tool");
  const std::string folder = prefix.path() + "/libexec";
  EXPECT_TRUE(checkTrustedFile(file));

  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"group-writable file", file, 0775, 0},
      {"other-writable folder", folder, 0777, 0},
      {"sticky other-writable folder is fine", folder, 01777, 0},
      {"file of another user", file, 0755, 1234},
      {"folder of another user", folder, 0755, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ::stat(c.path.c_str(), &before);
    ::chmod(c.path.c_str(), c.mode);
    ::chown(c.path.c_str(), c.owner, 0);
    EXPECT_EQ(checkTrustedFile(file).ok(), std::string(c.name).find("fine") != std::string::npos);
    ::chown(c.path.c_str(), 0, 0);
    ::chmod(c.path.c_str(), before.st_mode & 07777);
  }
  EXPECT_TRUE(checkTrustedFile(file));

  const std::string link = prefix.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_FALSE(checkTrustedFile(link));
  EXPECT_FALSE(checkTrustedFile(folder));
}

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

}  // namespace
}  // namespace nolt_platform::ipc
