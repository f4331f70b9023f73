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

#include "extension/daemon/daemon_scene.h"
#include "extension/netfilter/test_sockets.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_extension {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::testing::runProgram;
using nolt_platform::ipc::testing::toHex;
using testing::DaemonScene;
using testing::NetnsPair;
namespace mv1 = nolt::macos::v1;

constexpr int kConnectWaitMs = 10'000;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The packet filter always runs in a namespace of the test's own.
    std::string why;
    scene_ = DaemonScene::make("daemon", {NOLT_DAEMON, NOLT_IPC_TEST_PEER, NOLT_FILTER_TEST_CLIENT}, why);
    if (!scene_) GTEST_SKIP() << why;
    daemon_ = scene_->daemon();
    app_ = scene_->app();
    socket_ = scene_->socket();
    config_ = scene_->prefix().path() + "/filter.conf";
  }

  void TearDown() override {
    if (scene_ && scene_->pid() > 0) {
      EXPECT_EQ(terminate(), 0);
    }
  }

  void writeConfig(const std::string& text) { scene_->writeConfig(text); }
  pid_t start() { return scene_->start(); }
  void run() { pid_ = scene_->start(); }
  // Ends the daemon with SIGTERM; returns its exit code (-1: not a plain exit).
  int terminate() {
    pid_ = -1;
    return scene_->stop(SIGTERM);
  }
  std::string clientRules() const { return scene_->clientRules(); }

  // Whether a TCP connect from the filtered side reaches a listener on the
  // other. The wait is long: this process runs as root, and finding the
  // owner of a root socket may look through every root process on a busy
  // machine; a dropped connect never completes.
  bool connects() {
    testing::Socket listener;
    NetnsPair::runIn(scene_->netns().server(), [&] { listener = testing::listenOn(testing::kServerAddress, 8080); });
    testing::Socket client;
    NetnsPair::runIn(scene_->netns().client(), [&] { client = testing::startConnect(testing::kServerAddress, 8080); });
    return testing::connectedWithin(client, kConnectWaitMs);
  }

  bool waitForSocket() { return scene_->waitForSocket(); }

  // The daemon reads the package database beside its start, and a flow
  // judged before that is done waits for it: seconds under a sanitizer.
  bool packagesRead() {
    for (int i = 0; i < 1200; ++i) {
      if (scene_->log().find(testing::kPackageDatabaseRead) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<DaemonScene> scene_;
  std::string daemon_, app_, socket_, config_;
  pid_t pid_ = -1;
};

TEST_F(Daemon, ServesTheApplicationOverItsSocket) {
  writeConfig("socket_path = " + socket_ + "\nsocket_user = 65534\nstate_dir = " + scene_->prefix().path() +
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
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + daemon_ + " 1 '' 4 " + toHex(policyBytes) + " 3 " + clearHistory),
            "reply 01\nreply 01\nreply 01\n");
  // The policy is saved on the store's own queue, soon after the reply.
  std::string saved;
  for (int i = 0; i < 500 && saved != policyBytes; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream file(scene_->prefix().path() + "/state/enforcement-policy.pb", std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_EQ(saved, policyBytes);
  // Another connection of the application is not the registered one.
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + daemon_ + " 4 " + toHex(policyBytes)), "reply 00\n");
  // A program that is not the application is closed unread.
  const std::string other = scene_->prefix().install(NOLT_IPC_TEST_PEER, "bin/other");
  EXPECT_EQ(runProgram(other + " " + socket_ + " - 1 ''"), "closed\n");
  // The application refuses a server that is not the installed daemon.
  EXPECT_EQ(runProgram(app_ + " " + socket_ + " " + other + " 1 ''").substr(0, 8), "refused:");
}

TEST_F(Daemon, AClientChecksItsServerBeforeSendingAnything) {
  writeConfig("socket_path = " + socket_ + "\nstate_dir = " + scene_->prefix().path() + "/state\n");
  run();
  ASSERT_TRUE(waitForSocket());
  nolt_platform::ipc::IpcRuntime runtime;
  const nolt_platform::ipc::PeerPolicy genuine{{0}, {"org.nolt.network-filter", daemon_}, "/proc"};
  auto connected = nolt_platform::ipc::connectTo(runtime, socket_, genuine);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ((*connected)->peer().pid, pid_);
  (*connected)->invalidate();

  const std::string other = scene_->prefix().install(NOLT_DAEMON, "libexec/nolt/nolt-inventory-helper");
  const nolt_platform::ipc::PeerPolicy wrongFile{{0}, {"org.nolt.inventory-helper", other}, "/proc"};
  auto refused = nolt_platform::ipc::connectTo(runtime, socket_, wrongFile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, nolt_platform::ipc::IpcError::Code::refused);
  const nolt_platform::ipc::PeerPolicy wrongUser{{65534}, {"org.nolt.network-filter", daemon_}, "/proc"};
  EXPECT_FALSE(nolt_platform::ipc::connectTo(runtime, socket_, wrongUser));
}

TEST_F(Daemon, TheFilterIsTurnedOffAndOnOverTheSocketAndGoneAfterSigterm) {
  const std::string state = scene_->prefix().path() + "/state";
  writeConfig("socket_path = " + socket_ + "\nsocket_user = 65534\nstate_dir = " + state + "\n");
  run();
  ASSERT_TRUE(waitForSocket());
  EXPECT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  ASSERT_TRUE(packagesRead()) << scene_->log();
  EXPECT_TRUE(connects());
  const std::string call = app_ + " " + socket_ + " " + daemon_ + " 64 ";
  EXPECT_EQ(runProgram(call + "''"), "reply 0101\n");
  EXPECT_EQ(runProgram(call + "00"), "reply 0100\n");
  EXPECT_EQ(clientRules().find("NFQUEUE"), std::string::npos);
  // Off survives a restart; a second daemon on the same state folder is refused.
  ASSERT_EQ(terminate(), 0);
  run();
  ASSERT_TRUE(waitForSocket());
  EXPECT_EQ(runProgram(call + "''"), "reply 0100\n");
  EXPECT_EQ(clientRules().find("NFQUEUE"), std::string::npos);
  // It says why, naming the folder, and leaves the running one serving.
  const std::string secondErrors = scene_->prefix().path() + "/second.err";
  const pid_t second = scene_->start(secondErrors);
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream errors(secondErrors);
  const std::string said(std::istreambuf_iterator<char>(errors), {});
  EXPECT_NE(said.find("nolt-network-filter: another nolt-network-filter already uses " + state + "\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(runProgram(call + "''"), "reply 0100\n");

  EXPECT_EQ(runProgram(call + "01"), "reply 0101\n");
  EXPECT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  ASSERT_EQ(terminate(), 0);
  EXPECT_EQ(clientRules().find("NOLT-FILTER"), std::string::npos);
}

TEST_F(Daemon, ConnectsSucceedOnceTheDaemonIsKilled) {
  writeConfig("socket_path = " + socket_ + "\nstate_dir = " + scene_->prefix().path() + "/state\n");
  run();
  ASSERT_TRUE(waitForSocket());
  ASSERT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  scene_->stop(SIGKILL);
  // The rules stay behind, but a queue nobody reads lets packets through.
  EXPECT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  EXPECT_TRUE(connects());
}

TEST_F(Daemon, RefusesAConfigurationOthersMayWrite) {
  writeConfig("state_dir = " + scene_->prefix().path() + "/state\n");
  ::chmod(config_.c_str(), 0666);
  run();
  EXPECT_EQ(scene_->wait(), 1);
}

}  // namespace
}  // namespace nolt_extension

namespace nolt_extension {
namespace {

// The unit as built (it names the daemon of this build) passes systemd's own check.
TEST(DaemonUnit, PassesSystemdVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  std::ifstream in(NOLT_DAEMON_UNIT);
  const std::string unit(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(unit.find(std::string("ExecStart=") + NOLT_DAEMON + " --config "), std::string::npos);
  for (const char* line : {"User=root", "Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=full",
                           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_ADMIN CAP_SYS_PTRACE "
                           "CAP_DAC_READ_SEARCH CAP_CHOWN"}) {
    EXPECT_NE(unit.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "nolt-network-filter.service";
  std::ofstream(file) << unit;
  const std::string out =
      nolt_platform::ipc::testing::runProgram("systemd-analyze verify --man=no " + file.string() + " 2>&1; echo rc=$?");
  EXPECT_EQ(out, "rc=0\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt_extension
