// The daemon client's activation, filter settings, connection and
// registration, against a fake daemon on a loopback connection, with fake
// activation and filter settings and a hand-pumped main queue.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/clients/extension/flow_test_support.h"
#include "app/clients/extension/real_network_flow_provider.h"
#include "app/model/ui_language.h"
#include "shared/identity/audit_token.h"
#include "shared/protocol/flow_protocol.h"
#include "shared/queue/manual_queue.h"

namespace nolt_app {
namespace {

using nolt_platform::ipc::Connection;
using nolt_platform::ipc::IpcRuntime;
using nolt_platform::ipc::Reply;
using Kind = MonitoringStatus::Kind;

struct FakeActivator final : ExtensionActivator {
  std::vector<std::function<void(ActivationAnswer)>> requests;
  void submit(std::function<void(ActivationAnswer)> answer) override { requests.push_back(std::move(answer)); }
};

struct FakeFilter final : FilterManager {
  FilterConfiguration stored;
  std::optional<FilterError> loadError, saveError;
  bool holdSaves = false;
  std::vector<std::function<void()>> heldSaves;
  std::vector<bool> saves;
  void load(std::function<void(std::variant<FilterConfiguration, FilterError>)> done) override {
    if (loadError) return done(*loadError);
    done(stored);
  }
  void save(FilterConfiguration c, std::function<void(std::optional<FilterError>)> done) override {
    auto finish = [this, c, done = std::move(done)] {
      saves.push_back(c.enabled);
      if (!saveError) stored = c;
      done(saveError);
    };
    if (holdSaves) heldSaves.push_back(std::move(finish));
    else finish();
  }
};

struct FakeInstallation final : ExtensionInstallation {
  bool installed = true;
  std::optional<std::string> service = "/run/nolt/network-filter.sock";
  bool present() override { return installed; }
  std::optional<std::string> serviceName() override { return service; }
};

using NoSources = testing_support::SilentIdentitySources;
constexpr auto convert = testing_support::convertKeepingId;

struct Provider : ::testing::Test {
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue main{clock, "main"};
  IpcRuntime runtime{2};
  FakeActivator activator;
  FakeFilter filter;
  FakeInstallation installation;
  NoSources sources;

  // The fake daemon: its end of each connection and how it answers register.
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> daemonEnds;
  std::optional<bool> registerAnswer = true;  // none: hold the reply
  std::vector<Reply> heldReplies;
  std::optional<ConnectFailure> connectFailure;

  std::vector<MonitoringStatus> statuses;
  std::vector<NetworkFlow> flows;
  int enforcementFalse = 0, fileStopped = 0;
  std::unique_ptr<RealNetworkFlowProvider> provider;

  void SetUp() override {
    RealNetworkFlowProvider::Services services{
        main, clock, sources, convert, activator, filter, installation,
        [this](const std::string&) -> std::variant<std::shared_ptr<Connection>, ConnectFailure> {
          if (connectFailure) return *connectFailure;
          auto [daemon, app] = Connection::loopbackPair(runtime, {1000, 7, "/app"}, {0, 1, "/daemon"});
          daemon->start({[this](const std::shared_ptr<Connection>&, std::uint8_t method, std::string, Reply reply) {
                           std::lock_guard lock(mu);
                           if (method != static_cast<std::uint8_t>(nolt_shared::FlowProviderMethod::registerClient))
                             return (void)reply.send("");
                           if (registerAnswer) reply.send(nolt_shared::encodeBool(*registerAnswer));
                           else heldReplies.push_back(std::move(reply));
                         },
                         nullptr, nullptr});
          std::lock_guard lock(mu);
          daemonEnds.push_back(daemon);
          return app;
        }};
    provider = std::make_unique<RealNetworkFlowProvider>(std::move(services));
    provider->onEnforcementChange = [this](bool confirmed) { enforcementFalse += confirmed ? 0 : 1; };
    provider->onFileStatus = [this](FileMonitoringStatus s, std::int64_t) {
      fileStopped += s == FileMonitoringStatus::stopped ? 1 : 0;
    };
  }
  void TearDown() override {
    provider.reset();
    runtime.stop();
  }

  void start() {
    provider->startMonitoring([this](NetworkFlow f) { flows.push_back(std::move(f)); },
                              [this](MonitoringStatus s) { statuses.push_back(std::move(s)); });
  }
  // Runs main-thread work until `done` holds; bounded.
  template <typename Pred>
  bool pumpUntil(Pred done) {
    for (int i = 0; i < 2000; ++i) {
      main.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void settle() {
    for (int i = 0; i < 30; ++i) {
      main.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void answer(std::size_t request, ActivationAnswer a) {
    activator.requests.at(request)(std::move(a));
    main.runPending();
  }
  bool reached(Kind k) {
    return pumpUntil([&] { return provider->status().kind() == k; });
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& s : statuses) out.push_back(s.kind());
    return out;
  }
  void runToRunning() {
    start();
    answer(0, {});
    ASSERT_TRUE(reached(Kind::running));
  }
};

ActivationAnswer finished(long result) {
  ActivationAnswer a;
  a.result = result;
  return a;
}

ActivationAnswer failedWith(std::string domain, long code) {
  ActivationAnswer a;
  a.kind = ActivationAnswer::Kind::failed;
  a.domain = std::move(domain);
  a.code = code;
  a.description = "it broke";
  return a;
}

TEST_F(Provider, StartsThroughEveryStepAndDeliversFlows) {
  start();
  ActivationAnswer approval;
  approval.kind = ActivationAnswer::Kind::needsUserApproval;
  answer(0, approval);
  answer(0, {});
  ASSERT_TRUE(reached(Kind::running));
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::activatingExtension, Kind::awaitingUserApproval, Kind::enablingFilter,
                                        Kind::connectingToProvider, Kind::running}));
  EXPECT_TRUE(filter.stored.enabled);
  EXPECT_TRUE(filter.stored.filterSockets);
  EXPECT_FALSE(filter.stored.filterPackets);
  EXPECT_EQ(filter.stored.dataProviderBundleIdentifier, "org.nolt.network-filter");
  EXPECT_EQ(filter.stored.description, "Nolt Network Filter");

  nolt::macos::v1::CapturedFlowEvent e;
  e.set_id("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  e.set_timestamp_unix_ms(5);
  e.set_remote_port(53);
  e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_UDP);
  e.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
  e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_OPENED);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(daemonEnds.back()->sendOneWay(
        static_cast<std::uint8_t>(nolt_shared::FlowAppMethod::receiveFlowEvent), e.SerializeAsString()));
  }
  ASSERT_TRUE(pumpUntil([&] { return flows.size() == 1; }));

  // Starting again while running only replaces the callbacks.
  statuses.clear();
  start();
  EXPECT_EQ(activator.requests.size(), 1u);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(Provider, ActivationOutcomes) {
  setCurrentUILanguage(UILanguage::english);
  struct Case {
    const char* name;
    ActivationAnswer answer;
    std::string expected;
  };
  const std::string suffix = " (org.nolt.extensions#";
  const Case cases[] = {
      {"after reboot", finished(1), localizedText("重新启动 Mac 后才能完成网络扩展的安装。重启后打开 Nolt，采集会自动开始。")},
      {"other result", finished(7), "System extension activation didn't finish (result code 7)."},
      {"other domain", failedWith("elsewhere", 9), "System extension activation failed: it broke (elsewhere#9)"},
      {"unknown code", failedWith("org.nolt.extensions", 4),
       "System extension activation failed: it broke (org.nolt.extensions#4)"},
      {"not approved", failedWith("org.nolt.extensions", 13),
       fillPlaceholders(localizedText("网络扩展未获批准。请重新开始采集，然后在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。%@"),
                        {" (org.nolt.extensions#13)"})},
  };
  for (const auto& c : cases) {
    statuses.clear();
    start();
    answer(activator.requests.size() - 1, c.answer);
    ASSERT_FALSE(statuses.empty()) << c.name;
    EXPECT_EQ(statuses.back().kind(), Kind::unavailable) << c.name;
    EXPECT_EQ(statuses.back().reason(), c.expected) << c.name;
    EXPECT_FALSE(filter.stored.enabled) << c.name;
  }
  // An answer to an older request is ignored.
  statuses.clear();
  start();
  answer(0, {});
  settle();
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::activatingExtension});
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Provider, MissingInstallationOrServiceName) {
  installation.installed = false;
  start();
  EXPECT_EQ(statuses.back().reason(), "Nolt 安装包中缺少网络扩展。请重新下载并安装 Nolt。");
  EXPECT_TRUE(activator.requests.empty());

  installation.installed = true;
  installation.service.reset();
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_EQ(statuses.back().reason(), localizedText("网络扩展的 XPC 服务配置缺失。"));
  EXPECT_FALSE(provider->hasConnection());

  installation.service = "/run/x.sock";
  connectFailure = ConnectFailure{true, ""};
  start();
  answer(1, {});
  ASSERT_TRUE(pumpUntil([&] { return statuses.back().kind() == Kind::unavailable; }));
  EXPECT_EQ(statuses.back().reason(),
            localizedText("XPC 身份验证需要有效的 Apple Team 签名。请使用同一 Team 签名 App 和系统扩展。"));
}

TEST_F(Provider, StopWhileActivationIsPendingEndsStopped) {
  start();
  provider->stopMonitoring();
  main.runPending();
  EXPECT_EQ(provider->status().kind(), Kind::stopped);
  EXPECT_EQ(filter.saves, std::vector<bool>{false});
  answer(0, {});  // the late answer of the dropped request
  settle();
  EXPECT_EQ(provider->status().kind(), Kind::stopped);
  EXPECT_EQ(filter.saves, std::vector<bool>{false});
}

TEST_F(Provider, StopDuringAnEnablingSaveSavesAgainDisabled) {
  filter.holdSaves = true;
  start();
  answer(0, {});
  ASSERT_EQ(filter.heldSaves.size(), 1u);
  provider->stopMonitoring();  // a save is in flight: no second load yet
  EXPECT_EQ(filter.heldSaves.size(), 1u);
  filter.holdSaves = false;
  filter.heldSaves[0]();
  ASSERT_TRUE(reached(Kind::stopped));
  EXPECT_EQ(filter.saves, (std::vector<bool>{true, false}));
  EXPECT_FALSE(filter.stored.enabled);
  // Disabling leaves the provider settings as they were.
  EXPECT_TRUE(filter.stored.filterSockets);
  EXPECT_EQ(filter.stored.description, "Nolt Network Filter");
}

TEST_F(Provider, FilterErrorsAreShown) {
  setCurrentUILanguage(UILanguage::english);
  filter.saveError = FilterError{kFilterErrorDomain, kFilterPermissionDenied, "denied"};
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_NE(statuses.back().reason().find("(org.nolt.network-filter.settings#5)"), std::string::npos);
  EXPECT_EQ(statuses.back().reason(),
            filterConfigurationErrorText(FilterError{kFilterErrorDomain, kFilterPermissionDenied, "x"}));

  // A save that fails while stopping shows the error, not stopped.
  filter.saveError = FilterError{"other", 2, "disk full"};
  provider->stopMonitoring();
  settle();
  EXPECT_EQ(provider->status().kind(), Kind::unavailable);
  EXPECT_EQ(provider->status().reason(), "Couldn't update the content filter: disk full (other#2)");

  filter.saveError.reset();
  filter.loadError = FilterError{"other", 1, "unreadable"};
  start();
  answer(1, {});
  settle();
  EXPECT_EQ(provider->status().reason(), "Couldn't read the content filter configuration: unreadable");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Provider, RefusedRegistrationKeepsTheConnectionUntilItEnds) {
  registerAnswer = false;
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_EQ(statuses.back().reason(), "网络采集扩展拒绝了 App 注册。");
  EXPECT_TRUE(provider->hasConnection());
  const auto before = statuses.size();
  {
    std::lock_guard lock(mu);
    daemonEnds.back()->invalidate();
  }
  ASSERT_TRUE(pumpUntil([&] { return !provider->hasConnection(); }));
  settle();
  ASSERT_EQ(statuses.size(), before + 1);
  EXPECT_EQ(statuses.back().reason(), "网络采集扩展连接中断。请重新开始监控。");
}

TEST_F(Provider, ADaemonGoneMidRunGivesOneUnavailable) {
  runToRunning();
  enforcementFalse = fileStopped = 0;
  const auto before = statuses.size();
  {
    std::lock_guard lock(mu);
    daemonEnds.back()->invalidate();
  }
  ASSERT_TRUE(reached(Kind::unavailable));
  settle();
  EXPECT_EQ(statuses.size(), before + 1);
  EXPECT_FALSE(provider->hasConnection());
  EXPECT_EQ(activator.requests.size(), 1u);  // never reconnects by itself
  // Every status but running clears enforcement and ends file reading.
  EXPECT_EQ(enforcementFalse, 1);
  EXPECT_EQ(fileStopped, 1);
}

TEST_F(Provider, LateRepliesOfOldConnectionsChangeNothing) {
  registerAnswer.reset();
  start();
  answer(0, {});
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(mu);
    return heldReplies.size() == 1;
  }));
  provider->stopMonitoring();
  ASSERT_TRUE(reached(Kind::stopped));
  {
    std::lock_guard lock(mu);
    heldReplies[0].send(nolt_shared::encodeBool(true));  // the connection is gone: nothing arrives
  }
  settle();
  EXPECT_EQ(provider->status().kind(), Kind::stopped);

  // A newer connection replaces an older one whose reply comes late.
  start();
  answer(1, {});
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(mu);
    return heldReplies.size() == 2;
  }));
  EXPECT_EQ(provider->status().kind(), Kind::connectingToProvider);
  {
    std::lock_guard lock(mu);
    heldReplies[1].send(nolt_shared::encodeBool(true));
  }
  ASSERT_TRUE(reached(Kind::running));
}

}  // namespace
}  // namespace nolt_app
