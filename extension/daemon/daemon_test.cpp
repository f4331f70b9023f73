// Runs the installed daemon and talks to it over its socket as the
// application would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "nolt/macos/v1/macos.pb.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_extension {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::testing::runProgram;
using nolt_platform::ipc::testing::TempPrefix;
using nolt_platform::ipc::testing::toHex;
namespace mv1 = nolt::macos::v1;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon trusts only root-owned installs";
    daemon_ = prefix_.install(NOLT_DAEMON, "libexec/nolt/nolt-network-filter");
    app_ = prefix_.install(NOLT_IPC_TEST_PEER, "bin/nolt");
    ::mkdir((prefix_.path() + "/run").c_str(), 0755);
    socket_ = prefix_.path() + "/run/nolt/filter.sock";
    config_ = prefix_.path() + "/filter.conf";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  void writeConfig(const std::string& text) {
    std::ofstream(config_) << text;
    ::chmod(config_.c_str(), 0644);
  }

  void run() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(daemon_.c_str(), daemon_.c_str(), "--config", config_.c_str(), nullptr);
      ::_exit(127);
    }
  }

  bool waitForSocket() {
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempPrefix prefix_;
  std::string daemon_, app_, socket_, config_;
  pid_t pid_ = -1;
};

TEST_F(Daemon, ServesTheApplicationOverItsSocket) {
  writeConfig("socket_path = " + socket_ + "\nsocket_user = 65534\nstate_dir = " + prefix_.path() +
              "/state\n");
  run();
  ASSERT_TRUE(waitForSocket());
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The application registers, installs a policy and clears the history,
  // after checking the daemon too.
  mv1::EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  policy.add_programs()->set_executable_path("/usr/bin/curl");
  const std::string policyBytes = policy.SerializeAsString();
  const std::string clearHistory = "1801";
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + daemon_ + " 1 '' 4 " + toHex(policyBytes) + " 3 " +
                       clearHistory),
            "reply 01\nreply 01\nreply 01\n");
  // The policy is saved on the store's own queue, soon after the reply.
  std::string saved;
  for (int i = 0; i < 500 && saved != policyBytes; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream file(prefix_.path() + "/state/enforcement-policy.pb", std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_EQ(saved, policyBytes);
  // Another connection of the application is not the registered one.
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + daemon_ + " 4 " + toHex(policyBytes)), "reply 00\n");
  // A program that is not the application is closed unread.
  const std::string other = prefix_.install(NOLT_IPC_TEST_PEER, "bin/other");
  EXPECT_EQ(runProgram(other + " " + socket_ + " - 1 ''"), "closed\n");
  // The application refuses a server that is not the installed daemon.
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + other + " 1 ''").substr(0, 8), "refused:");
}

TEST_F(Daemon, AClientChecksItsServerBeforeSendingAnything) {
  writeConfig("socket_path = " + socket_ + "\nstate_dir = " + prefix_.path() + "/state\n");
  run();
  ASSERT_TRUE(waitForSocket());
  nolt_platform::ipc::IpcRuntime runtime;
  const nolt_platform::ipc::PeerPolicy genuine{{0}, {"org.nolt.network-filter", daemon_}, "/proc"};
  auto connected = nolt_platform::ipc::connectTo(runtime, socket_, genuine);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ((*connected)->peer().pid, pid_);
  (*connected)->invalidate();

  const std::string other = prefix_.install(NOLT_DAEMON, "libexec/nolt/nolt-inventory-helper");
  const nolt_platform::ipc::PeerPolicy wrongFile{{0}, {"org.nolt.inventory-helper", other}, "/proc"};
  auto refused = nolt_platform::ipc::connectTo(runtime, socket_, wrongFile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, nolt_platform::ipc::IpcError::Code::refused);
  const nolt_platform::ipc::PeerPolicy wrongUser{{65534}, {"org.nolt.network-filter", daemon_}, "/proc"};
  EXPECT_FALSE(nolt_platform::ipc::connectTo(runtime, socket_, wrongUser));
}

TEST_F(Daemon, RefusesAConfigurationOthersMayWrite) {
  writeConfig("state_dir = " + prefix_.path() + "/state\n");
  ::chmod(config_.c_str(), 0666);
  run();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace nolt_extension
