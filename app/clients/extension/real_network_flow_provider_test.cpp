// The daemon client's activation, filter settings, connection and
// registration, against a fake daemon on a loopback connection, with fake
// activation and filter settings and a hand-pumped main queue.

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "app/clients/extension/flow_test_support.h"
#include "app/clients/extension/real_network_flow_provider.h"
#include "app/clients/extension/system_extension_services.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"
#include "shared/identity/audit_token.h"
#include "shared/protocol/flow_protocol.h"
#include "shared/queue/manual_queue.h"

namespace nolt_app {
namespace {

using nolt_platform::ipc::Connection;
using nolt_platform::ipc::IpcRuntime;
using nolt_platform::ipc::Reply;
using Kind = MonitoringStatus::Kind;

// Keeps every callback instead of answering it, so a test picks the moment, the content and the
// number of answers. Entries are never removed: an index stands for one activation request of the
// whole test, and calling an old index plays a late answer.
struct FakeActivator final : ExtensionActivator {
  std::vector<std::function<void(ActivationAnswer)>> requests;
  void submit(std::function<void(ActivationAnswer)> answer) override { requests.push_back(std::move(answer)); }
};

// Load answers inside the call itself, while a save can be held back. Both errors stay in force
// until a test resets them, so one setting covers every later load or save.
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
    // The completion reads `saveError` when it runs, not when the save was asked for. A held save
    // therefore ends with whatever error is set at its release.
    auto finish = [this, c, done = std::move(done)] {
      // A failed save is recorded too, but `stored` changes on success alone. `saves` is thus the
      // order of finished attempts, and `stored` is what the next load returns.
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
  std::atomic<bool> answers = false;
  // Lets a test prove that the socket watch goes on, or that it has ended, without any status to
  // look at.
  int probes = 0;
  bool present() override { return installed; }
  std::optional<std::string> serviceName() override { return service; }
  bool answering() override {
    ++probes;
    return answers;
  }
};

using NoSources = testing_support::SilentIdentitySources;
constexpr auto convert = testing_support::convertKeepingId;

// The provider's work runs on the test's thread whenever `main` is pumped, while the fake daemon's
// handler runs on the threads of `runtime`. The handler takes `mu` around what it records, so a
// test that waits for a held reply has to take it as well.
struct Provider : ::testing::Test {
  // Stands before `main`, which is built from it; members are initialised in the order of
  // declaration. Time moves when a test advances it, so no timer fires during a plain wait.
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
  // What the application's end takes; a larger frame is a bad one there.
  std::size_t appIncomingLimit = nolt_platform::ipc::kMaxPayloadBytes;

  // Calls other than register: what came in, and the answers to give.
  std::vector<std::pair<std::uint8_t, std::string>> calls;
  std::deque<std::string> fileReplies;  // empty: hold the reply
  std::vector<Reply> heldFileReplies;
  bool policyAnswer = true;
  std::vector<Reply> heldPolicyReplies;
  bool holdPolicies = false;
  bool controlAnswer = true;

  std::vector<std::vector<std::string>> batches;
  bool holdBatches = false;
  std::vector<std::function<void()>> heldBatchDone;
  std::vector<std::pair<FileMonitoringStatus, std::int64_t>> fileStatuses;
  std::vector<bool> enforcement;
  std::vector<BlockedFlowReport> reports;
  std::vector<MonitoringStatus> statuses;
  std::vector<NetworkFlow> flows;
  int enforcementFalse = 0, fileStopped = 0, protectionLost = 0;
  // Declared last so that it is destroyed first, while the services it refers to are still there,
  // even if the tear-down did not run.
  std::unique_ptr<RealNetworkFlowProvider> provider;

  // The connector makes a new loopback pair for every attempt, keeps the daemon's end and returns
  // the application's. `daemonEnds.back()` is therefore the daemon's side of the newest
  // connection.
  void SetUp() override {
    RealNetworkFlowProvider::Services services{
        main,
        clock,
        sources,
        convert,
        activator,
        filter,
        installation,
        [this](const std::string&) -> std::variant<std::shared_ptr<Connection>, ConnectFailure> {
          // Checked before a pair is made, so a failed attempt leaves no entry in `daemonEnds`.
          if (connectFailure) return *connectFailure;
          // `appIncomingLimit` is read at each attempt. A test that wants a smaller limit has to
          // set it before the connection is made.
          auto [daemon, app] = Connection::loopbackPair(runtime, {1000, 7, "/app"}, {0, 1, "/daemon"},
                                                        {appIncomingLimit, nolt_platform::ipc::kMaxPayloadBytes});
          // The daemon's end is started before the other end is handed over, so its handler is in
          // place when the registration comes in.
          daemon->start(
              {[this](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload, Reply reply) {
                 // Held for the whole call, replies included. A call is in `calls` before its
                 // answer leaves, so a test that sees the effect of an answer also finds the call
                 // counted.
                 std::lock_guard lock(mu);
                 using M = nolt_shared::FlowProviderMethod;
                 // A registration is not added to `calls`; counting that method gives 0 however
                 // often the provider connects.
                 if (method != static_cast<std::uint8_t>(M::registerClient)) {
                   calls.emplace_back(method, payload);
                   if (method == static_cast<std::uint8_t>(M::readFileEvents)) {
                     // False followed by true is the read that switches file events off. It is
                     // answered at once and takes nothing from `fileReplies`, so a reply queued
                     // for a real read is not used up by a stop.
                     if (payload == nolt_shared::encodeBool(false) + nolt_shared::encodeBool(true))
                       return (void)reply.send("");
                     // With no reply queued the read stays open, which is how a test lets the
                     // provider's reply timeout run out.
                     if (fileReplies.empty()) return heldFileReplies.push_back(std::move(reply));
                     reply.send(fileReplies.front());
                     fileReplies.pop_front();
                     return;
                   }
                   if (method == static_cast<std::uint8_t>(M::applyEnforcementPolicy)) {
                     if (holdPolicies) return heldPolicyReplies.push_back(std::move(reply));
                     return (void)reply.send(nolt_shared::encodeBool(policyAnswer));
                   }
                   // Whatever is neither a registration, a file read nor a policy gets
                   // `controlAnswer`; for these tests that is the enforcement control.
                   return (void)reply.send(nolt_shared::encodeBool(controlAnswer));
                 }
                 if (registerAnswer) reply.send(nolt_shared::encodeBool(*registerAnswer));
                 else heldReplies.push_back(std::move(reply));
               },
               nullptr, nullptr});
          std::lock_guard lock(mu);
          daemonEnds.push_back(daemon);
          return app;
        }};
    provider = std::make_unique<RealNetworkFlowProvider>(std::move(services));
    // The list keeps the order of the answers, while the counter can be set back to zero in the
    // middle of a test without losing that order.
    provider->onEnforcementChange = [this](bool confirmed) {
      enforcementFalse += confirmed ? 0 : 1;
      enforcement.push_back(confirmed);
    };
    provider->onFileStatus = [this](FileMonitoringStatus s, std::int64_t dropped) {
      fileStopped += s == FileMonitoringStatus::stopped ? 1 : 0;
      fileStatuses.emplace_back(s, dropped);
    };
    provider->onEnforcementReport = [this](BlockedFlowReport r) { reports.push_back(std::move(r)); };
    provider->onProtectionLost = [this] { ++protectionLost; };
  }
  // The provider goes first, while its connection's threads still run. The runtime is then stopped
  // here and not left to its destructor, because `mu`, `calls` and the other members declared
  // after it are destroyed before it and the handlers use them.
  void TearDown() override {
    provider.reset();
    runtime.stop();
  }

  // Does not pump the queue, so a test can act before any queued work runs. The callbacks add to
  // the same lists on every start; a test that starts twice clears a list or remembers its size.
  void start() {
    provider->startMonitoring([this](NetworkFlow f) { flows.push_back(std::move(f)); },
                              [this](std::vector<std::string> batch, std::function<void()> done) {
                                batches.push_back(std::move(batch));
                                // A kept `done` means the batch has not been taken in yet, which
                                // must hold back the next read.
                                if (holdBatches) heldBatchDone.push_back(std::move(done));
                                else done();
                              },
                              [this](MonitoringStatus s) { statuses.push_back(std::move(s)); });
  }
  // Runs main-thread work until `done` holds; bounded.
  template <typename Pred>
  bool pumpUntil(Pred done) {
    // The real sleep gives the connection's threads time to work, at least about two seconds over
    // all rounds. The manual clock stands still meanwhile, so whatever arrives here did not need a
    // timer.
    for (int i = 0; i < 2000; ++i) {
      main.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Used where a test has to show that nothing more happens and so has no condition to wait for.
  // It pumps for at least about 30 ms of real time and, like `pumpUntil`, leaves the manual clock
  // alone.
  void settle() {
    for (int i = 0; i < 30; ++i) {
      main.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Calls the provider's callback on the test's thread and then runs what it queued. An answer of
  // `{}` is a finished activation with result 0. Steps that cross the connection need `reached`
  // afterwards, and `at` throws if the request was never made.
  void answer(std::size_t request, ActivationAnswer a) {
    activator.requests.at(request)(std::move(a));
    main.runPending();
  }
  // Returns at once when the status already has this kind. To see a second `unavailable` in a row,
  // a test has to wait for something else, such as the connection being gone.
  bool reached(Kind k) {
    return pumpUntil([&] { return provider->status().kind() == k; });
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& s : statuses) out.push_back(s.kind());
    return out;
  }
  // The assertion leaves this helper and not the test that called it; the test goes on with the
  // failure recorded.
  void push(nolt_shared::FlowAppMethod method, const std::string& bytes) {
    std::lock_guard lock(mu);
    ASSERT_TRUE(daemonEnds.back()->sendOneWay(static_cast<std::uint8_t>(method), bytes));
  }
  // Sends the report and gives the provider time to act on it. Where a report leads to a policy or
  // a file read, tests still wait for the answer itself.
  void report(const nolt::macos::v1::EnforcementReport& r) {
    push(nolt_shared::FlowAppMethod::receiveEnforcementReport, r.SerializeAsString());
    settle();
  }
  std::size_t callCount(nolt_shared::FlowProviderMethod m) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.first == static_cast<std::uint8_t>(m) ? 1 : 0;
    return n;
  }
  // Searches from the newest call back and returns an empty string when the method was never
  // called.
  std::string lastPayload(nolt_shared::FlowProviderMethod m) {
    std::lock_guard lock(mu);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == static_cast<std::uint8_t>(m)) return it->second;
    return {};
  }
  // An empty payload parses as a message with default fields, so a successful parse does not prove
  // that a policy was sent. Callers check `callCount` as well.
  nolt::macos::v1::EnforcementPolicy lastPolicy() {
    nolt::macos::v1::EnforcementPolicy p;
    EXPECT_TRUE(p.ParseFromString(lastPayload(nolt_shared::FlowProviderMethod::applyEnforcementPolicy)));
    return p;
  }
  // Answers the newest request, so it also works after earlier starts. The provider must be in a
  // state where a start asks for a new activation.
  void runToRunning() {
    start();
    answer(activator.requests.size() - 1, {});
    ASSERT_TRUE(reached(Kind::running));
  }
};

ActivationAnswer finished(long result) {
  ActivationAnswer a;
  a.result = result;
  return a;
}

// The fixed description tells a passed-on text from a chosen one: it appears in the message for
// code 4 and is absent from the one for code 13.
ActivationAnswer failedWith(std::string domain, long code) {
  ActivationAnswer a;
  a.kind = ActivationAnswer::Kind::failed;
  a.domain = std::move(domain);
  a.code = code;
  a.description = "it broke";
  return a;
}

// One request is answered twice, first with the need for approval and then with success. The exact
// list of kinds shows that the approval does not end the request and that no step is repeated or
// left out.
TEST_F(Provider, StartsThroughEveryStepAndDeliversFlows) {
  start();
  ActivationAnswer approval;
  approval.kind = ActivationAnswer::Kind::needsUserApproval;
  answer(0, approval);
  answer(0, {});
  ASSERT_TRUE(reached(Kind::running));
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::activatingExtension, Kind::awaitingUserApproval, Kind::enablingFilter,
                                        Kind::connectingToProvider, Kind::running}));
  // The filter began with default settings, so every value checked here was written by the
  // provider on its way to running.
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
    // The block frees the lock before the wait below, because the daemon's handler takes the same
    // one.
    std::lock_guard lock(mu);
    ASSERT_TRUE(daemonEnds.back()->sendOneWay(static_cast<std::uint8_t>(nolt_shared::FlowAppMethod::receiveFlowEvent),
                                              e.SerializeAsString()));
  }
  ASSERT_TRUE(pumpUntil([&] { return flows.size() == 1; }));

  // Starting again while running only replaces the callbacks.
  statuses.clear();
  // A second start in the running state must neither ask for activation nor publish a status,
  // hence one request and an empty list.
  start();
  EXPECT_EQ(activator.requests.size(), 1u);
  EXPECT_TRUE(statuses.empty());
}

// Over the real connection: a burst the daemon sends at once arrives whole,
// each event once and in order, and an event sent alone after it arrives
// without the clock moving, so nothing waits for a timer.
TEST_F(Provider, ABurstArrivesOnceInOrderAndALoneEventIsNotHeldBack) {
  runToRunning();
  const auto event = [](int n) {
    nolt::macos::v1::CapturedFlowEvent e;
    // The number fills the last group of the id with leading zeros: 42 gives 000000000042 and 1000
    // gives 000000001000. Each id thus carries its place in the burst.
    e.set_id("6F9619FF-8B86-D011-B42D-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n));
    e.set_timestamp_unix_ms(5);
    e.set_remote_port(443);
    e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
    e.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
    e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_OPENED);
    return e.SerializeAsString();
  };
  constexpr int kBurst = 1000;
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(daemonEnds.back()->sendOneWay(static_cast<std::uint8_t>(nolt_shared::FlowAppMethod::receiveFlowEvent),
                                                event(i)));
    }
  }
  ASSERT_TRUE(pumpUntil([&] { return flows.size() >= kBurst; }));
  push(nolt_shared::FlowAppMethod::receiveFlowEvent, event(kBurst));
  ASSERT_TRUE(pumpUntil([&] { return flows.size() > kBurst; }));
  // The waits above stop as soon as enough flows are there. Settling lets a duplicate still arrive
  // before the exact count of 1001 is checked.
  settle();
  ASSERT_EQ(flows.size(), std::size_t{kBurst} + 1);
  for (int i = 0; i <= kBurst; ++i) {
    nolt::macos::v1::CapturedFlowEvent sent;
    // Flow `i` must carry id `i`. Together with the exact count this rules out a lost, a repeated
    // and a swapped event.
    ASSERT_TRUE(sent.ParseFromString(event(i)));
    EXPECT_EQ(uuidText(flows[static_cast<std::size_t>(i)].id), sent.id()) << i;
  }
}

TEST_F(Provider, ActivationOutcomes) {
  // The interface language is shared by the whole process. It is set back at the end because other
  // tests here compare Chinese texts.
  setCurrentUILanguage(UILanguage::english);
  struct Case {
    const char* name;
    ActivationAnswer answer;
    std::string expected;
  };
  const std::string suffix = " (org.nolt.extensions#";
  const Case cases[] = {
      {"after reboot", finished(1),
       localizedText("重新启动 Mac 后才能完成网络扩展的安装。重启后打开 Nolt，采集会自动开始。")},
      {"other result", finished(7), "The network filter service didn't finish starting (result code 7)."},
      {"other domain", failedWith("elsewhere", 9), "The network filter service isn't ready: it broke (elsewhere#9)"},
      {"unknown code", failedWith("org.nolt.extensions", 4),
       "The network filter service isn't ready: it broke (org.nolt.extensions#4)"},
      {"not approved", failedWith("org.nolt.extensions", 13),
       fillPlaceholders(
           localizedText(
               "网络扩展未获批准。请重新开始采集，然后在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。%@"),
           {" (org.nolt.extensions#13)"})},
  };
  // Each case ends unavailable, from where a start makes a new request, so the newest index is the
  // one to answer. The five cases use up requests 0 to 4.
  for (const auto& c : cases) {
    statuses.clear();
    start();
    answer(activator.requests.size() - 1, c.answer);
    ASSERT_FALSE(statuses.empty()) << c.name;
    EXPECT_EQ(statuses.back().kind(), Kind::unavailable) << c.name;
    EXPECT_EQ(statuses.back().reason(), c.expected) << c.name;
    // A failed activation must end before the filter step, so the stored settings stay disabled.
    EXPECT_FALSE(filter.stored.enabled) << c.name;
  }
  // An answer to an older request is ignored.
  statuses.clear();
  start();
  // Request 5 is the pending one. The answer to request 0 is a success, so it would carry the
  // set-up on if it were judged by its content and not by its request.
  answer(0, {});
  settle();
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::activatingExtension});
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Provider, MissingInstallationOrServiceName) {
  // The installation is checked before the activation, so this start makes no request. That is why
  // the next start's request has index 0.
  installation.installed = false;
  start();
  EXPECT_EQ(statuses.back().reason(), "Nolt 的安装中缺少网络过滤服务。请重新安装 Nolt。");
  EXPECT_TRUE(activator.requests.empty());

  installation.installed = true;
  // The service name matters only after activation and the filter save, so this start gets as far
  // as the connection step before it fails.
  installation.service.reset();
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_EQ(statuses.back().reason(), localizedText("网络扩展的 XPC 服务配置缺失。"));
  EXPECT_FALSE(provider->hasConnection());

  installation.service = "/run/x.sock";
  // The set flag with an empty description shows that the identity text is chosen by the flag.
  connectFailure = ConnectFailure{true, ""};
  start();
  answer(1, {});
  ASSERT_TRUE(pumpUntil([&] { return statuses.back().kind() == Kind::unavailable; }));
  EXPECT_EQ(statuses.back().reason(),
            localizedText("XPC 身份验证需要有效的 Apple Team 签名。请使用同一 Team 签名 App 和系统扩展。"));
}

// A stop writes the disabled setting even though nothing was enabled yet, which gives the one
// false. The late success must not add a save, since that would switch the filter on after the
// stop.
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
  // Loading answers at once, so the enabling save is already waiting when `answer` returns.
  ASSERT_EQ(filter.heldSaves.size(), 1u);
  provider->stopMonitoring();  // a save is in flight: no second load yet
  EXPECT_EQ(filter.heldSaves.size(), 1u);
  // Has to come before the release. The finished save makes the provider save again, now disabled;
  // with holding still on, that save would wait too and the stop would never complete.
  filter.holdSaves = false;
  filter.heldSaves[0]();
  ASSERT_TRUE(reached(Kind::stopped));
  // True comes first because the held save does finish and enables the filter. The second save
  // then puts the disabled setting on top of it.
  EXPECT_EQ(filter.saves, (std::vector<bool>{true, false}));
  EXPECT_FALSE(filter.stored.enabled);
  // Disabling leaves the provider settings as they were.
  EXPECT_TRUE(filter.stored.filterSockets);
  EXPECT_EQ(filter.stored.description, "Nolt Network Filter");
}

// Covers three points of failure in turn: the save while starting, the save while stopping, and
// the load.
TEST_F(Provider, FilterErrorsAreShown) {
  setCurrentUILanguage(UILanguage::english);
  filter.saveError = FilterError{kFilterErrorDomain, kFilterPermissionDenied, "denied"};
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_NE(statuses.back().reason().find("(org.nolt.network-filter.settings#5)"), std::string::npos);
  // The expected text is built with the description "x" while the error said "denied". Equal texts
  // show that a refused permission has its own wording and does not pass the description on.
  EXPECT_EQ(statuses.back().reason(),
            filterConfigurationErrorText(FilterError{kFilterErrorDomain, kFilterPermissionDenied, "x"}));

  // A save that fails while stopping shows the error, not stopped.
  filter.saveError = FilterError{"other", 2, "disk full"};
  provider->stopMonitoring();
  settle();
  EXPECT_EQ(provider->status().kind(), Kind::unavailable);
  EXPECT_EQ(provider->status().reason(), "Couldn't update the network filter settings: disk full (other#2)");

  filter.saveError.reset();
  filter.loadError = FilterError{"other", 1, "unreadable"};
  start();
  // Index 1, because the stop in between changed the filter settings without asking for an
  // activation.
  answer(1, {});
  settle();
  EXPECT_EQ(provider->status().reason(), "Couldn't read the network filter settings: unreadable");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// How a connection ends, as the application's end sees it: the daemon went
// away, or the application's end refused what came in.
enum class Ending { daemonGone, badFrame };

// `name` becomes the end of the test's name, and `text` is the key looked up for the status the
// user sees.
struct EndingCase {
  const char* name;
  Ending ending;
  const char* text;
};
const EndingCase kEndings[] = {
    {"interrupted", Ending::daemonGone, "网络过滤服务已停止，保护已关闭。它恢复运行后，Nolt 会自动重新连接。"},
    {"invalidated", Ending::badFrame, "与网络采集扩展的连接已失效。请重新开始监控。"},
};

struct ProviderEnding : Provider, ::testing::WithParamInterface<EndingCase> {
  void SetUp() override {
    // Set before the base set-up, ahead of any connection. The 65 bytes sent by `endConnection`
    // are one more than this end accepts, so it refuses the frame and closes the connection
    // itself.
    appIncomingLimit = 64;
    Provider::SetUp();
  }
  void endConnection() {
    std::lock_guard lock(mu);
    if (GetParam().ending == Ending::daemonGone) return daemonEnds.back()->invalidate();
    // After a stop the daemon's end may be gone already; then nothing arrives.
    (void)daemonEnds.back()->sendOneWay(static_cast<std::uint8_t>(nolt_shared::FlowAppMethod::receiveFlowEvent),
                                        std::string(65, 'x'));
  }
};

// A refused registration makes the status unavailable but leaves the connection open, and its
// later end still has to be reported.
TEST_P(ProviderEnding, ARefusedRegistrationKeepsTheConnectionUntilItEnds) {
  registerAnswer = false;
  start();
  answer(0, {});
  ASSERT_TRUE(reached(Kind::unavailable));
  EXPECT_EQ(statuses.back().reason(), "网络过滤服务拒绝了 Nolt 的注册。");
  EXPECT_TRUE(provider->hasConnection());
  const auto before = statuses.size();
  endConnection();
  // Waits for the connection and not for the status, which is unavailable already and would end
  // the wait at once.
  ASSERT_TRUE(pumpUntil([&] { return !provider->hasConnection(); }));
  settle();
  // A daemon that went away takes the set-up back to its service step first.
  ASSERT_EQ(statuses.size(), before + (GetParam().ending == Ending::daemonGone ? 2 : 1));
  EXPECT_EQ(statuses.back().reason(), localizedText(GetParam().text));
  // Collection never ran: what stopped is the start, not protection.
  EXPECT_FALSE(statuses.back().isProtectionLost());
}

TEST_P(ProviderEnding, AConnectionLostMidRunSaysSoOnce) {
  runToRunning();
  // Every status on the way to running has cleared enforcement and stopped file reading too, so
  // the counts start again here.
  enforcementFalse = fileStopped = 0;
  const auto before = statuses.size();
  endConnection();
  ASSERT_TRUE(reached(Kind::unavailable));
  settle();
  const bool gone = GetParam().ending == Ending::daemonGone;
  // A daemon that went away takes the set-up back to its service step.
  const std::vector<Kind> expected =
      gone ? std::vector<Kind>{Kind::activatingExtension, Kind::unavailable} : std::vector<Kind>{Kind::unavailable};
  const std::vector<Kind> all = kinds();
  // Compares just the statuses added since the loss; `before` is the number published up to then.
  EXPECT_EQ(std::vector<Kind>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
  EXPECT_EQ(statuses.back().reason(), localizedText(GetParam().text));
  EXPECT_EQ(statuses.back().isProtectionLost(), gone);
  EXPECT_FALSE(provider->hasConnection());
  EXPECT_EQ(protectionLost, gone ? 1 : 0);
  EXPECT_EQ(provider->awaitingDaemon(), gone);
  // Enforcement is cleared and file reading ends for every status but running.
  EXPECT_GE(enforcementFalse, 1);
  EXPECT_GE(fileStopped, 1);
  // Nothing answers yet: no activation, however long it takes.
  main.advance(10 * RealNetworkFlowProvider::kReconnectPollMs);
  EXPECT_EQ(activator.requests.size(), 1u);
  EXPECT_EQ(protectionLost, gone ? 1 : 0);
  if (gone) {
    // Ten pauses of 500 ms have passed. Asking for at least nine probes leaves room for one at the
    // edge of the interval.
    EXPECT_GE(installation.probes, 9);
    // The daemon is back: the whole path runs again by itself.
    installation.answers = true;
    // One more pause is enough: the next probe finds the socket answering and starts the
    // activation without a call from the owner.
    main.advance(RealNetworkFlowProvider::kReconnectPollMs);
    ASSERT_EQ(activator.requests.size(), 2u);
    answer(1, {});
    EXPECT_TRUE(reached(Kind::running));
    EXPECT_FALSE(provider->awaitingDaemon());
    EXPECT_EQ(protectionLost, 1);
    // A second loss says so again.
    endConnection();
    ASSERT_TRUE(reached(Kind::unavailable));
    EXPECT_EQ(protectionLost, 2);
    return;
  }
  // A connection this end refused waits for the owner's next start.
  installation.answers = true;
  main.advance(10 * RealNetworkFlowProvider::kReconnectPollMs);
  EXPECT_EQ(activator.requests.size(), 1u);
  // The refused connection did not come back by itself although the socket answers, so the owner's
  // start is the one that makes request 1.
  start();
  answer(1, {});
  EXPECT_TRUE(reached(Kind::running));
}

// A set-up that runs again after a loss and fails goes back to watching the socket, whereas the
// same failure after the owner's own start does not.
TEST_F(Provider, AReconnectionThatFailsOnTheWayWaitsForTheDaemonAgain) {
  runToRunning();
  {
    std::lock_guard lock(mu);
    daemonEnds.back()->invalidate();
  }
  ASSERT_TRUE(reached(Kind::unavailable));
  installation.answers = true;
  main.advance(RealNetworkFlowProvider::kReconnectPollMs);
  ASSERT_EQ(activator.requests.size(), 2u);
  // Gone again before the activation saw it.
  answer(1, failedWith(kActivationErrorDomain, 1));
  ASSERT_EQ(provider->status().kind(), Kind::unavailable);
  EXPECT_TRUE(provider->awaitingDaemon());
  main.advance(RealNetworkFlowProvider::kReconnectPollMs);
  ASSERT_EQ(activator.requests.size(), 3u);
  answer(2, {});
  EXPECT_TRUE(reached(Kind::running));
  // The loss was announced once. The failed attempt in between is part of the same loss and must
  // not announce it again.
  EXPECT_EQ(protectionLost, 1);
  // An owner's start that fails is not retried behind the owner's back.
  provider->stopMonitoring();
  ASSERT_TRUE(reached(Kind::stopped));
  start();
  // The stop ended the recovery, so this start counts as the owner's own and its failure leaves no
  // watch behind.
  answer(3, failedWith(kActivationErrorDomain, 1));
  EXPECT_FALSE(provider->awaitingDaemon());
}

TEST_F(Provider, ARetryWhileTheDaemonIsAwayKeepsWaitingForIt) {
  runToRunning();
  {
    std::lock_guard lock(mu);
    daemonEnds.back()->invalidate();
  }
  ASSERT_TRUE(reached(Kind::unavailable));
  ASSERT_TRUE(provider->awaitingDaemon());
  // The user presses Retry before the daemon is back.
  start();
  // Request 1 comes from the owner's start in the middle of the wait. Its failure must not cancel
  // the watch, which later makes request 2 by itself.
  answer(1, failedWith(kActivationErrorDomain, 1));
  ASSERT_EQ(provider->status().kind(), Kind::unavailable);
  EXPECT_TRUE(provider->awaitingDaemon());
  installation.answers = true;
  main.advance(RealNetworkFlowProvider::kReconnectPollMs);
  ASSERT_EQ(activator.requests.size(), 3u);
  answer(2, {});
  EXPECT_TRUE(reached(Kind::running));
}

TEST_F(Provider, AStopWhileTheDaemonIsAwayEndsTheWatch) {
  runToRunning();
  {
    std::lock_guard lock(mu);
    daemonEnds.back()->invalidate();
  }
  ASSERT_TRUE(reached(Kind::unavailable));
  ASSERT_TRUE(provider->awaitingDaemon());
  provider->stopMonitoring();
  EXPECT_FALSE(provider->awaitingDaemon());
  installation.answers = true;
  // Taken after the stop. An unchanged count shows that the timer is gone, not merely that its
  // result is ignored.
  const int probes = installation.probes;
  main.advance(10 * RealNetworkFlowProvider::kReconnectPollMs);
  EXPECT_EQ(installation.probes, probes);
  EXPECT_EQ(activator.requests.size(), 1u);
}

// Whichever way the connection ends after a stop, the status must stay stopped; otherwise the user
// would see an error for something they switched off.
TEST_P(ProviderEnding, AnEndAfterStopPublishesNothing) {
  runToRunning();
  provider->stopMonitoring();
  ASSERT_TRUE(reached(Kind::stopped));
  const auto before = statuses.size();
  endConnection();
  settle();
  EXPECT_EQ(statuses.size(), before);
  EXPECT_EQ(provider->status().kind(), Kind::stopped);
}

// The case name is put at the end of each test's name, as in
// AnEndAfterStopPublishesNothing/interrupted. GoogleTest needs these names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Endings, ProviderEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Provider, LateRepliesOfOldConnectionsChangeNothing) {
  // No answer set means that the daemon keeps the registration open, so the provider stays at the
  // connection step.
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
    // The first reply stays in the list after use, so the second connection's registration is
    // entry 1.
    return heldReplies.size() == 2;
  }));
  // The old connection's yes has been sent by now. Still connecting means that it was not taken
  // for an answer to the new registration.
  EXPECT_EQ(provider->status().kind(), Kind::connectingToProvider);
  {
    std::lock_guard lock(mu);
    heldReplies[1].send(nolt_shared::encodeBool(true));
  }
  ASSERT_TRUE(reached(Kind::running));
}

using M = nolt_shared::FlowProviderMethod;

// The defaults describe a daemon that has no policy yet and offers no file polling.
nolt::macos::v1::EnforcementReport reportOf(std::uint32_t version, std::uint64_t sequence, std::string revision = "",
                                            bool filePoll = false) {
  nolt::macos::v1::EnforcementReport r;
  r.set_policy_version(version);
  r.set_sequence(sequence);
  r.set_revision(std::move(revision));
  r.set_supports_file_poll(filePoll);
  r.set_since_unix_ms(1'700'000'000'000);  // a report never travels empty
  return r;
}

std::string batchOf(nolt::macos::v1::EndpointSecurityState state, int observations, std::uint64_t dropped = 0) {
  nolt::macos::v1::FileEventBatch b;
  b.mutable_status()->set_state(state);
  for (int i = 0; i < observations; ++i) b.add_observations("obs" + std::to_string(i));
  b.set_dropped_events(dropped);
  return b.SerializeAsString();
}

BlockedProgram program(std::string path, bool scoped = false) {
  BlockedProgram p;
  p.executablePath = std::move(path);
  if (scoped) p.scope = BlockScope{"example.net", 443, "tcp", 0, false, "", "", "", "", ""};
  return p;
}

TEST_F(Provider, ReportsFinishTheHandshakeAndReachTheOwnerInOrder) {
  // One program has a scope and one is blocked whole, so the policy can be checked for both forms.
  provider->blockList = std::vector<BlockedProgram>{program("/usr/bin/nc", true), program("/usr/bin/curl")};
  provider->askFirst = true;
  provider->setFileMonitoring(true);
  EXPECT_EQ(fileStatuses.back().first, FileMonitoringStatus::stopped);
  runToRunning();
  settle();
  // Right after registration the version is unknown: no policy, no file reading.
  EXPECT_EQ(callCount(M::applyEnforcementPolicy), 0u);
  EXPECT_EQ(fileStatuses.back().first, FileMonitoringStatus::unsupported);

  // Queued before the report, because the report's file-polling flag makes the provider read at
  // once and a read without a queued reply would be held.
  fileReplies.push_back(batchOf(nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED, 0));
  // The first report tells the provider the daemon's version, and that releases the policy. Its
  // revision matches no policy sent, so its content does not reach the owner.
  report(reportOf(2, 5, "stale", true));
  ASSERT_TRUE(pumpUntil(
      [&] { return callCount(M::applyEnforcementPolicy) == 1 && !enforcement.empty() && enforcement.back(); }));
  const auto policy = lastPolicy();
  EXPECT_EQ(policy.version(), 2u);
  EXPECT_TRUE(policy.ask_first());
  // Version 2 carries the programs with their scopes, so the plain path list used for version 0
  // stays empty.
  EXPECT_EQ(policy.blocked_executable_paths_size(), 0);
  ASSERT_EQ(policy.programs_size(), 2);
  EXPECT_EQ(policy.programs(0).scope().host(), "example.net");
  EXPECT_FALSE(policy.programs(1).has_scope());
  // A UUID in text form has 32 hexadecimal digits and four hyphens. The check below compares it
  // with its own upper-case copy, so a single lower-case digit would fail.
  EXPECT_EQ(policy.revision().size(), 36u);
  EXPECT_EQ(policy.revision(), [&] {
    std::string up = policy.revision();
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }());
  EXPECT_TRUE(reports.empty());  // its revision is not the new one
  // The announcement started file reading with a reset read; not entitled stops it.
  ASSERT_TRUE(pumpUntil([&] { return fileStatuses.back().first == FileMonitoringStatus::notEntitled; }));
  EXPECT_EQ(lastPayload(M::readFileEvents), nolt_shared::encodeBool(true) + nolt_shared::encodeBool(true));
  // Longer than both the 250 ms pause and the 10,000 ms reply timeout, so neither a further read
  // nor a late timeout can hide here.
  main.advance(20'000);
  EXPECT_EQ(callCount(M::readFileEvents), 1u);

  // The revision is right this time, yet sequence 5 was used up by the earlier report although its
  // content was dropped. Sequence 9 then passes: numbers must grow but may leave gaps.
  auto r = reportOf(2, 5, policy.revision());
  report(r);  // same sequence: ignored
  EXPECT_TRUE(reports.empty());
  r.set_sequence(9);
  auto* a = r.add_programs();
  a->set_executable_path("/usr/bin/nc");
  a->set_dropped_flows(1);
  auto* b = r.add_programs();
  b->set_executable_path("/usr/bin/nc");
  b->set_dropped_flows(4);
  r.add_programs()->set_dropped_flows(7);  // no path
  for (const auto& [reason, outcome] : {std::pair{"ancestor", "drop"}, std::pair{"rule", "later"}}) {
    auto* act = r.add_actions();
    act->set_reason(reason);
    act->set_outcome(outcome);
  }
  report(r);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].programs.size(), 1u);
  // The second entry for the path replaces the first, so the count is 4 and not the sum 5. The
  // entry without a path, with its 7 flows, is left out.
  EXPECT_EQ(reports[0].programs.at("/usr/bin/nc").droppedFlows, 4u);
  ASSERT_EQ(reports[0].actions.size(), 2u);
  EXPECT_EQ(reports[0].actions[0].reason, "父进程规则");
  EXPECT_EQ(reports[0].actions[0].outcome, "已拦截新连接");
  EXPECT_EQ(reports[0].actions[1].reason, "阻断规则");
  EXPECT_EQ(reports[0].actions[1].outcome, "未知");

  // Another version is ignored whole, its file-polling flag included.
  report(reportOf(0, 10));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Provider, VersionZeroPoliciesBlockWholeExecutablesOnly) {
  struct Case {
    const char* name;
    bool askFirst;
    std::vector<BlockedProgram> programs;
    bool sent;
  };
  // Version 0 can express neither asking first nor a scope. One scoped program holds back the
  // whole policy, the whole-executable entry beside it included, instead of being sent as a wider
  // block.
  const Case cases[] = {
      {"ask first", true, {program("/usr/bin/curl")}, false},
      {"a scoped program", false, {program("/usr/bin/curl"), program("/usr/bin/nc", true)}, false},
      {"whole executables", false, {program("/usr/bin/curl"), program("/usr/bin/nc")}, true},
      {"empty list", false, {}, true},
  };
  runToRunning();
  // Arrives before any block list is set, so it settles the version without sending a policy.
  report(reportOf(0, 0));
  for (const auto& c : cases) {
    const auto before = callCount(M::applyEnforcementPolicy);
    provider->askFirst = c.askFirst;
    provider->blockList = c.programs;
    enforcement.clear();
    provider->sendEnforcementPolicy();
    settle();
    EXPECT_EQ(callCount(M::applyEnforcementPolicy), before + (c.sent ? 1 : 0)) << c.name;
    // Each attempt first reports that enforcement is not confirmed, whether or not a policy goes
    // out. The true comes later, with the daemon's yes.
    EXPECT_EQ(enforcement.front(), false) << c.name;
    if (c.sent) {
      const auto p = lastPolicy();
      EXPECT_EQ(p.version(), 0u) << c.name;
      EXPECT_TRUE(p.revision().empty()) << c.name;
      EXPECT_EQ(static_cast<std::size_t>(p.blocked_executable_paths_size()), c.programs.size()) << c.name;
      EXPECT_EQ(enforcement.back(), true) << c.name;
    }
  }
  // An unset list differs from an empty one: the empty list above was sent as a policy without
  // entries, while here there is nothing to send.
  provider->blockList.reset();  // never set: nothing goes out
  const auto before = callCount(M::applyEnforcementPolicy);
  provider->sendEnforcementPolicy();
  settle();
  EXPECT_EQ(callCount(M::applyEnforcementPolicy), before);
}

TEST_F(Provider, OnlyTheNewestPolicyRevisionIsConfirmed) {
  // An empty list is enough to make the policy go out when the version becomes known.
  provider->blockList = std::vector<BlockedProgram>{};
  runToRunning();
  holdPolicies = true;
  report(reportOf(2, 1));  // sends the first policy
  provider->sendEnforcementPolicy();
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(mu);
    return heldPolicyReplies.size() == 2;
  }));
  // Both sends have reported false by now. Clearing the list makes the next entry an effect of the
  // replies alone.
  enforcement.clear();
  {
    std::lock_guard lock(mu);
    // The daemon's yes to the first policy must not count, because the second has replaced it and
    // is still unanswered.
    heldPolicyReplies[0].send(nolt_shared::encodeBool(true));
  }
  settle();
  EXPECT_TRUE(enforcement.empty());
  {
    std::lock_guard lock(mu);
    heldPolicyReplies[1].send(nolt_shared::encodeBool(true));
  }
  ASSERT_TRUE(pumpUntil([&] { return enforcement == std::vector<bool>{true}; }));
}

TEST_F(Provider, ControlsGoOnlyToARunningVersionTwoDaemon) {
  nolt::macos::v1::EnforcementControl control;
  control.set_allow_request("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  std::vector<bool> answers;
  const auto record = [&](bool ok) { answers.push_back(ok); };
  // Without a connection the answer comes inside the call, so no pumping is needed before the
  // check.
  provider->sendEnforcementControl(control, record);  // stopped: false at once
  EXPECT_EQ(answers, std::vector<bool>{false});
  runToRunning();
  report(reportOf(0, 0));
  provider->sendEnforcementControl(control, record);  // version 0
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(callCount(M::controlEnforcement), 0u);

  // The version belongs to the connection, and a report with another one is ignored. Moving from
  // version 0 to 2 therefore takes a stop and a new connection.
  provider->stopMonitoring();
  settle();
  runToRunning();
  report(reportOf(2, 1));
  provider->sendEnforcementControl(control, record);
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }));
  EXPECT_TRUE(answers.back());
  // The call still reaches the daemon, but its no has to come out as false.
  controlAnswer = false;
  provider->sendEnforcementControl(control, record);
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 4; }));
  EXPECT_FALSE(answers.back());
}

TEST_F(Provider, FileReadingLoop) {
  using S = nolt::macos::v1::EndpointSecurityState;
  provider->setFileMonitoring(true);
  runToRunning();
  fileReplies.push_back(batchOf(nolt::macos::v1::ENDPOINT_SECURITY_STATE_STARTING, 0));
  // The largest unsigned count does not fit the signed value given to the owner, so it must arrive
  // as the largest signed one. The 64 observations are exactly the most a batch may bring.
  fileReplies.push_back(batchOf(nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING, 64, ~0ull));
  holdBatches = true;
  report(reportOf(2, 1, "", true));
  ASSERT_TRUE(pumpUntil([&] {
    return fileStatuses.back().first == FileMonitoringStatus::starting && callCount(M::readFileEvents) == 1;
  }));
  settle();
  main.advance(250);  // the pause after a starting batch
  ASSERT_TRUE(pumpUntil([&] { return batches.size() == 1; }));
  // The first read asked for a reset and this one does not, so events gathered since then are
  // kept.
  EXPECT_EQ(lastPayload(M::readFileEvents), nolt_shared::encodeBool(true) + nolt_shared::encodeBool(false));
  EXPECT_EQ(batches[0].size(), 64u);
  EXPECT_EQ(fileStatuses.back(), (std::pair{FileMonitoringStatus::running, std::numeric_limits<std::int64_t>::max()}));
  // No next read until the batch is ingested and the pause has passed.
  main.advance(1000);
  EXPECT_EQ(callCount(M::readFileEvents), 2u);
  // One more than the limit of 64. It is queued before the kept batch is released, because the
  // read that follows the release takes it.
  fileReplies.push_back(batchOf(nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING, 65));
  heldBatchDone[0]();
  settle();
  main.advance(250);
  ASSERT_TRUE(pumpUntil([&] { return fileStatuses.back().first == FileMonitoringStatus::failed; }));
  EXPECT_EQ(batches.size(), 1u);

  // A read without a reply fails once after 10 s; its late reply is ignored.
  provider->setFileMonitoring(true);
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(mu);
    return heldFileReplies.size() == 1;
  }));
  const auto reads = callCount(M::readFileEvents);
  // One millisecond short of the timeout the status is still starting; the next millisecond
  // completes 10,000 and fails it.
  main.advance(9999);
  EXPECT_EQ(fileStatuses.back().first, FileMonitoringStatus::starting);
  main.advance(1);
  EXPECT_EQ(fileStatuses.back().first, FileMonitoringStatus::failed);
  const auto seen = fileStatuses.size();
  {
    std::lock_guard lock(mu);
    // A valid batch with one observation, so it is its lateness and not its content that keeps it
    // from changing the status or starting another read.
    heldFileReplies[0].send(batchOf(S::ENDPOINT_SECURITY_STATE_RUNNING, 1));
  }
  settle();
  main.advance(1000);
  EXPECT_EQ(fileStatuses.size(), seen);
  EXPECT_EQ(callCount(M::readFileEvents), reads);

  // Switching off sends one stop read and reports stopped.
  provider->setFileMonitoring(false);
  ASSERT_TRUE(pumpUntil([&] {
    return lastPayload(M::readFileEvents) == nolt_shared::encodeBool(false) + nolt_shared::encodeBool(true);
  }));
  EXPECT_EQ(fileStatuses.back().first, FileMonitoringStatus::stopped);
}

TEST(SystemConnector, ATestBinaryHasNoInstalledIdentityToCheckTheDaemonWith) {
  IpcRuntime runtime{1};
  // Nothing listens on this path either. The `noIdentity` flag shows that it was the missing
  // identity, not the socket, that ended the attempt.
  auto result = systemConnector(runtime)("/nonexistent/nolt.sock");
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result));
  EXPECT_TRUE(std::get<ConnectFailure>(result).noIdentity);
  runtime.stop();
}

}  // namespace
}  // namespace nolt_app

// Report times are the daemon's words: counts no clock can hold stop at its ends
// instead of overflowing on the way to nanoseconds.
TEST(EnforcementReportDecoding, TimesPastTheClockRangeSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t unixMs;
    nolt_app::Timestamp expected;
  };
  // The largest millisecond count times 1,000,000 does not fit 64 bits. The expected value is the
  // clock's end cut to a whole millisecond: 9223372036854775807 ns becomes 9223372036854000000. At
  // the lower end the remainder is negative, so subtracting it moves the value towards zero and
  // stays in range.
  const Case cases[] = {
      {"an ordinary time", 1'700'000'000'123, nolt_app::Timestamp(std::chrono::milliseconds(1'700'000'000'123))},
      {"the largest count", kMax,
       nolt_app::Timestamp::max() - (nolt_app::Timestamp::max().time_since_epoch() % std::chrono::milliseconds(1))},
      {"the smallest count", kMin,
       nolt_app::Timestamp::min() - (nolt_app::Timestamp::min().time_since_epoch() % std::chrono::milliseconds(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt::macos::v1::EnforcementReport report;
    report.set_since_unix_ms(c.unixMs);
    auto* program = report.add_programs();
    program->set_executable_path("/usr/bin/curl");
    // The same count goes into both time fields, since the report's start and a program's last
    // drop must each stop at the ends.
    program->set_last_dropped_unix_ms(c.unixMs);
    const auto decoded = nolt_app::blockedFlowReportOf(report);
    EXPECT_EQ(decoded.since, c.expected);
    ASSERT_TRUE(decoded.programs.contains("/usr/bin/curl"));
    EXPECT_EQ(decoded.programs.at("/usr/bin/curl").lastDroppedAt, c.expected);
  }
}
