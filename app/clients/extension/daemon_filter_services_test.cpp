// The filter setting call against a fake daemon on a loopback connection, and
// the socket path read from the daemon's settings file.

#include "app/clients/extension/daemon_filter_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shared/protocol/flow_protocol.h"

namespace nolt_app {
namespace {

using nolt_platform::ipc::Connection;
using nolt_platform::ipc::IpcRuntime;
using nolt_platform::ipc::Reply;
using nolt_shared::encodeBool;

constexpr auto kWait = std::chrono::seconds(10);

// Gives the manager a connector that builds a loopback pair: the app's end goes to the manager,
// the daemon's end stays here and replies with `answer`. The daemon's handler runs on runtime
// threads, so `mu` guards what it and the connector record.
class DaemonFilterManagerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the connections in `daemons` that were made on it.
  IpcRuntime runtime{2};
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::string>> calls;
  std::vector<std::string> connectedPaths;
  std::vector<std::shared_ptr<Connection>> daemons;
  std::string answer;  // what the fake daemon replies
  std::optional<ConnectFailure> failure;
  std::optional<std::string> socketPath = "/run/test/filter.sock";

  DaemonFilterManager manager{
      [this](const std::string& path) -> std::variant<std::shared_ptr<Connection>, ConnectFailure> {
        std::lock_guard lock(mu);
        connectedPaths.push_back(path);
        // The path is recorded before this check, so failed attempts also show up in
        // connectedPaths.
        if (failure) return *failure;
        auto [daemon, app] = Connection::loopbackPair(runtime, {1000, 7, "/app"}, {0, 1, "/daemon"});
        daemon->start(
            {[this](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload, Reply reply) {
               std::lock_guard lock(mu);
               // Recorded before the reply is sent, so once a test has its answer the call is
               // already in the list.
               calls.emplace_back(method, std::move(payload));
               reply.send(answer);
             },
             nullptr, nullptr});
        // Keeps the daemon's end alive past the request, so a test can watch it become invalid.
        daemons.push_back(daemon);
        return app;
      },
      [this] { return socketPath; }};

  // Stops the runtime while the fixture's members still exist, because the daemon's handler uses
  // them through `this`.
  void TearDown() override { runtime.stop(); }

  // Turns the callback into a plain return value, whether it runs inside manager.load or on a
  // runtime thread. Running past kWait only records a failure; get() still waits for the answer.
  std::variant<FilterConfiguration, FilterError> load() {
    std::promise<std::variant<FilterConfiguration, FilterError>> got;
    auto future = got.get_future();
    manager.load([&got](std::variant<FilterConfiguration, FilterError> r) { got.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }
  std::optional<FilterError> save(bool enabled) {
    std::promise<std::optional<FilterError>> got;
    auto future = got.get_future();
    FilterConfiguration configuration;
    configuration.enabled = enabled;
    manager.save(configuration, [&got](std::optional<FilterError> r) { got.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }
};

TEST_F(DaemonFilterManagerTest, LoadSendsAnEmptySettingCallAndReadsTheSavedValue) {
  for (const bool saved : {true, false}) {
    // The first byte says the call worked, the second is the value. A saved false must load as a
    // disabled filter and not as an error.
    answer = encodeBool(true) + encodeBool(saved);
    const auto loaded = load();
    ASSERT_TRUE(std::holds_alternative<FilterConfiguration>(loaded));
    EXPECT_EQ(std::get<FilterConfiguration>(loaded).enabled, saved);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [method, payload] : calls) {
    EXPECT_EQ(method, static_cast<std::uint8_t>(nolt_shared::FilterSettingMethod::filterEnabled));
    EXPECT_EQ(payload, "");
  }
  EXPECT_EQ(connectedPaths, (std::vector<std::string>{"/run/test/filter.sock", "/run/test/filter.sock"}));
  // Each request ends its own connection; the daemon's end learns of it
  // on a runtime thread.
  for (const auto& daemon : daemons) {
    // Polls for about two seconds at most, 1000 rounds of 2 ms, and stops as soon as the end is
    // invalid.
    for (int i = 0; i < 1000 && daemon->isValid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(daemon->isValid());
  }
}

// Runs save against good, refusing and malformed replies and checks the error code, and that the
// wanted value was sent each time.
TEST_F(DaemonFilterManagerTest, SaveSendsTheWantedValueAndChecksWhatWasSaved) {
  struct Case {
    bool wanted;
    std::string reply;
    std::optional<long> errorCode;
  };
  // The first two rows confirm the wanted value. The next two are readable but no save: the daemon
  // says it failed, or it worked but kept false when true was wanted. The rest cannot be read:
  // zero, one or three bytes, or two bytes of which one is not a bool.
  const std::vector<Case> cases = {
      {true, encodeBool(true) + encodeBool(true), std::nullopt},
      {false, encodeBool(true) + encodeBool(false), std::nullopt},
      {true, encodeBool(false) + encodeBool(false), DaemonFilterManager::kNotSaved},
      {true, encodeBool(true) + encodeBool(false), DaemonFilterManager::kNotSaved},
      {false, "", DaemonFilterManager::kBadReply},
      {false, encodeBool(true), DaemonFilterManager::kBadReply},
      {true, std::string("\x01\x02", 2), DaemonFilterManager::kBadReply},
      {true, encodeBool(true) + encodeBool(true) + encodeBool(true), DaemonFilterManager::kBadReply},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    answer = cases[i].reply;
    const auto error = save(cases[i].wanted);
    if (!cases[i].errorCode) {
      EXPECT_FALSE(error.has_value()) << error->description;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain, kFilterErrorDomain);
      EXPECT_EQ(error->code, *cases[i].errorCode);
    }
    std::lock_guard lock(mu);
    // One call per case, even after an error: the manager does not retry.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().second, encodeBool(cases[i].wanted));
  }
}

// Goes through the ways to fail before anything is sent: a refused connection, whose description
// is passed on unchanged, a peer without a checked identity, and no socket path at all.
TEST_F(DaemonFilterManagerTest, UnreachableDaemonIsAnErrorWithoutACall) {
  failure = ConnectFailure{false, "connection refused"};
  auto loaded = load();
  ASSERT_TRUE(std::holds_alternative<FilterError>(loaded));
  EXPECT_EQ(std::get<FilterError>(loaded).code, DaemonFilterManager::kUnreachable);
  EXPECT_EQ(std::get<FilterError>(loaded).description, "connection refused");

  failure = ConnectFailure{true, ""};
  const auto error = save(true);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, kFilterPermissionDenied);

  failure.reset();
  socketPath.reset();
  loaded = load();
  ASSERT_TRUE(std::holds_alternative<FilterError>(loaded));
  EXPECT_EQ(std::get<FilterError>(loaded).code, DaemonFilterManager::kUnreachable);
  std::lock_guard lock(mu);
  EXPECT_TRUE(calls.empty());
  // Three requests but two paths: without a socket path the connector is not even asked.
  EXPECT_EQ(connectedPaths.size(), 2u);
}

TEST(DaemonConfigInstallationTest, SocketPathComesFromTheSettingsFile) {
  // The pid in the name keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("nolt-installation-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "network-filter.conf").string();
  // Each write replaces the whole file, and the temporary stream closes it at the end of the
  // statement, so the next read sees the full text.
  const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };

  EXPECT_EQ(DaemonConfigInstallation(file).serviceName(), "/run/nolt/network-filter.sock");  // absent
  write("# comment\nsocket_path = /run/other/filter.sock\nstate_dir = /var/lib/x\n");
  EXPECT_EQ(DaemonConfigInstallation(file).serviceName(), "/run/other/filter.sock");
  write("state_dir = /var/lib/x\n");
  EXPECT_EQ(DaemonConfigInstallation(file).serviceName(), "/run/nolt/network-filter.sock");
  // A path that is present but not absolute makes the parse fail, which gives nothing; the default
  // is only for a file that is absent or names no path.
  write("socket_path = relative.sock\n");
  EXPECT_EQ(DaemonConfigInstallation(file).serviceName(), std::nullopt);
  // The first line is valid and the rest is one long comment, so only the size can be the reason
  // for refusal: the file is 17 bytes over the limit.
  write("socket_path = /a\n" + std::string(nolt_extension::kMaxConfigBytes, '#'));
  EXPECT_EQ(DaemonConfigInstallation(file).serviceName(), std::nullopt);
  EXPECT_TRUE(DaemonConfigInstallation(file).present());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt_app
