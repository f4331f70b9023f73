// Whole scenes through the installed daemon: client programs connect from the
// filtered namespace while the application's peer, registered on the
// daemon's socket, installs policies, answers prompts and reads reports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/daemon/daemon_scene.h"
#include "extension/netfilter/test_sockets.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/fanotify/fanotify_testing.h"
#include "shared/protocol/flow_protocol.h"

namespace nolt_extension {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::testing::toHex;
using nolt_shared::FlowProviderMethod;
using testing::ChildProcess;
using testing::DaemonScene;
using testing::FilterPath;
using testing::kServerAddress;
using testing::NetnsPair;
using testing::Socket;
namespace mv1 = nolt::macos::v1;

constexpr std::uint16_t kPort = 8080;
constexpr auto kReplyWait = 5s;
constexpr auto kReportWait = 10s;
// First-contact prompts run out after 15 s; the sweep notices within 1 s more.
constexpr auto kPromptTimeoutWait = 20s;
constexpr const char* kRevision = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// How many connects a program may need until the daemon has learnt it is
// allowed outright, and the pause between them.
constexpr int kLearnTries = 20;
constexpr auto kLearnPause = 100ms;
// Well under the 5 s a dropped connect of `repeat` waits.
constexpr long kAtOnceMs = 1000;
// How the daemon's log line begins that counts the sockets it judged at its start.
constexpr const char* kSocketsJudgedAtStart = "Open sockets judged at start: ";

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The application's side: the test peer, staying registered as the desktop
// user, with every report and flow event it receives kept in order.
class AppPeer {
 public:
  explicit AppPeer(const DaemonScene& scene)
      : child_(ChildProcess::start({scene.app(), scene.socket(), scene.daemon(), "--stay"}, testing::kDesktopUid)) {
    if (child_) reader_ = std::thread([this] { pump(); });
  }
  ~AppPeer() {
    if (!child_) return;
    child_->closeInput();
    reader_.join();
  }

  // Sends a call; returns the reply's payload, or nothing without one.
  std::optional<std::string> call(FlowProviderMethod method, const std::string& payload) {
    if (!child_) return std::nullopt;
    const std::uint32_t id = ++calls_;
    child_->writeLine(std::to_string(static_cast<int>(method)) + " " + (payload.empty() ? "-" : toHex(payload)));
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kReplyWait, [&] { return replies_.count(id) > 0; })) return std::nullopt;
    return replies_[id];
  }
  bool registers() { return call(FlowProviderMethod::registerClient, "") == std::string("\x01"); }
  bool applies(const mv1::EnforcementPolicy& policy) {
    return call(FlowProviderMethod::applyEnforcementPolicy, policy.SerializeAsString()) == std::string("\x01");
  }
  bool controls(const mv1::EnforcementControl& control) {
    return call(FlowProviderMethod::controlEnforcement, control.SerializeAsString()) == std::string("\x01");
  }

  // Returns the first report received that satisfies `wanted`, waiting up
  // to `timeout` for it.
  std::optional<mv1::EnforcementReport> report(const std::function<bool(const mv1::EnforcementReport&)>& wanted,
                                               std::chrono::milliseconds timeout = kReportWait) {
    std::unique_lock lock(mu_);
    std::optional<mv1::EnforcementReport> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : reports_) {
        if (wanted(r)) found = r;
        if (found) return true;
      }
      return false;
    });
    return found;
  }
  // Returns the newest report once no other came for 500 ms (reports are
  // coalesced over 200 ms), or nothing when none came at all.
  std::optional<mv1::EnforcementReport> settledReport() {
    std::unique_lock lock(mu_);
    for (std::size_t seen = reports_.size();;) {
      changed_.wait_for(lock, 500ms, [&] { return reports_.size() != seen; });
      if (reports_.size() == seen) break;
      seen = reports_.size();
    }
    if (reports_.empty()) return std::nullopt;
    return reports_.back();
  }
  // Returns the flow events received so far.
  std::vector<mv1::CapturedFlowEvent> flowEvents() {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
  }
  // Returns how many flows of `path` to the scene's server were reported
  // opened, once there are `wanted` or kReportWait has passed.
  std::size_t openedFlows(const std::string& path, std::size_t wanted) {
    std::unique_lock lock(mu_);
    std::size_t count = 0;
    changed_.wait_for(lock, kReportWait, [&] {
      count = 0;
      for (const auto& e : events_) {
        count += e.event_kind() == nolt::v1::FLOW_EVENT_KIND_OPENED && e.remote_port() == kPort &&
                 e.source_process().executable_path() == path;
      }
      return count >= wanted;
    });
    return count;
  }

 private:
  void pump() {
    for (;;) {
      const auto line = child_->readLine(200ms);
      if (!line) {
        if (child_->outputEnded()) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (line->rfind("reply ", 0) == 0) {
        const std::size_t blank = line->find(' ', 6);
        replies_[static_cast<std::uint32_t>(std::stoul(line->substr(6, blank - 6)))] =
            blank == std::string::npos ? "" : fromHex(line->substr(blank + 1));
      } else if (line->rfind("oneway 17 ", 0) == 0) {
        reports_.emplace_back().ParseFromString(fromHex(line->substr(10)));
      } else if (line->rfind("oneway 16 ", 0) == 0) {
        events_.emplace_back().ParseFromString(fromHex(line->substr(10)));
      }
      changed_.notify_all();
    }
  }

  std::optional<ChildProcess> child_;
  std::thread reader_;
  std::uint32_t calls_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::string> replies_;
  std::deque<mv1::EnforcementReport> reports_;
  std::deque<mv1::CapturedFlowEvent> events_;
};

mv1::EnforcementPolicy policy(bool askFirst, const std::vector<std::pair<std::string, bool>>& blocked = {}) {
  mv1::EnforcementPolicy p;
  p.set_version(2);
  p.set_revision(kRevision);
  p.set_ask_first(askFirst);
  for (const auto& [path, children] : blocked) {
    auto* program = p.add_programs();
    program->set_executable_path(path);
    if (children) program->mutable_scope()->set_include_children(true);
  }
  return p;
}

mv1::EnforcementControl answer(bool allow, const std::string& id) {
  mv1::EnforcementControl c;
  if (allow) {
    c.set_allow_request(id);
  } else {
    c.set_deny_request(id);
  }
  return c;
}

// Returns the actions of `report` for `path`, newest first, as
// "reason/outcome destination".
std::vector<std::string> actionsOf(const mv1::EnforcementReport& report, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& a : report.actions()) {
    if (a.executable_path() == path) out.push_back(a.reason() + "/" + a.outcome() + " " + a.destination());
  }
  return out;
}

std::uint64_t dropsOf(const mv1::EnforcementReport& report, const std::string& path) {
  for (const auto& p : report.programs()) {
    if (p.executable_path() == path) return p.dropped_flows();
  }
  return 0;
}

const mv1::PendingConnection* pendingOf(const mv1::EnforcementReport& report, const std::string& path) {
  for (const auto& p : report.pending()) {
    if (p.executable_path() == path) return &p;
  }
  return nullptr;
}

// "connected MS" or "failed MS": the word and the milliseconds.
struct ConnectResult {
  std::string word;
  long ms = -1;
};
ConnectResult parseResult(const std::optional<std::string>& line) {
  if (!line) return {"silent"};
  const std::size_t blank = line->find(' ');
  if (blank == std::string::npos) return {*line};
  // Anything but a number after the word (a client that never started) leaves -1.
  long ms = -1;
  std::from_chars(line->data() + blank + 1, line->data() + line->size(), ms);
  return {line->substr(0, blank), ms};
}

const std::string kDestination = std::string(kServerAddress) + ":" + std::to_string(kPort) + "/tcp";

class DaemonScenes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    scene_ = DaemonScene::make("scene", {NOLT_DAEMON, NOLT_IPC_TEST_PEER, NOLT_FILTER_TEST_CLIENT}, why);
    if (!scene_) GTEST_SKIP() << why;
    NetnsPair::runIn(scene_->netns().server(), [&] { listener_ = testing::listenOn(kServerAddress, kPort); });
    acceptor_ = std::thread([this] { acceptAll(); });
    scene_->writeConfig(scene_->standardSettings());
  }
  void TearDown() override {
    app_.reset();
    if (scene_ && scene_->pid() > 0) {
      EXPECT_EQ(scene_->stop(SIGTERM), 0);
    }
    done_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (scene_ && HasFailure()) {
      const std::string log = scene_->log();
      constexpr std::size_t kTail = 8000;
      std::cerr << "--- daemon log\n" << (log.size() > kTail ? log.substr(log.size() - kTail) : log);
    }
  }

  // Starts the daemon and registers the application's peer.
  void startAndRegister() {
    ASSERT_TRUE(scene_->startAndWait());
    expectThePath();
    app_ = std::make_unique<AppPeer>(*scene_);
    ASSERT_TRUE(app_->registers());
  }
  // The daemon says it took the scene's path.
  void expectThePath() {
    const std::string said = testing::kernelVerdictsLine(scene_->log());
    const bool kernel = scene_->path() == FilterPath::kernel;
    EXPECT_NE(said.find(kernel ? testing::kKernelVerdictsOn : testing::kKernelVerdictsOff), std::string::npos)
        << "the daemon said: " << said;
  }

  // Starts `program` connecting to the server, waiting at most `timeoutMs`.
  ChildProcess connecting(const std::string& program, int timeoutMs, int delayMs = 0) {
    auto child = scene_->startClient({program, "connect", kServerAddress, std::to_string(kPort),
                                      std::to_string(timeoutMs), std::to_string(delayMs)});
    EXPECT_TRUE(child);
    return std::move(*child);
  }
  // Runs `program`'s connect to its end.
  ConnectResult connect(const std::string& program, int timeoutMs, int delayMs = 0) {
    auto child = connecting(program, timeoutMs, delayMs);
    return parseResult(child.readLine(std::chrono::milliseconds(timeoutMs + delayMs + 5000)));
  }

  // Accepts every connection and keeps it open until the test ends.
  void acceptAll() {
    std::vector<Socket> accepted;
    while (!done_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) accepted.emplace_back(::accept(listener_.fd, nullptr, nullptr));
    }
  }

  std::unique_ptr<DaemonScene> scene_;
  std::unique_ptr<AppPeer> app_;
  Socket listener_;
  std::thread acceptor_;
  std::atomic<bool> done_{false};
};

TEST_F(DaemonScenes, ABlockedProgramsConnectIsDroppedAndReportedOnce) {
  const std::string blocked = scene_->installClient("blocked");
  const std::string other = scene_->installClient("other");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));

  // 3.5 s: the kernel resends the SYN after 1 s and 3 s; those are the same flow.
  EXPECT_EQ(connect(blocked, 3500).word, "failed");
  EXPECT_EQ(connect(other, 3000).word, "connected");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, blocked), 1u);
  EXPECT_EQ(actionsOf(*report, blocked), std::vector<std::string>{"policy/drop " + kDestination});
  EXPECT_TRUE(actionsOf(*report, other).empty());
  // The allowed program's flow reached the application, named after it.
  bool otherOpened = false;
  for (const auto& e : app_->flowEvents()) {
    otherOpened = otherOpened || (e.source_process().executable_path() == other && e.remote_port() == kPort);
    EXPECT_NE(e.source_process().executable_path(), blocked);
  }
  EXPECT_TRUE(otherOpened);
}

class AskFirst : public DaemonScenes {
 protected:
  void SetUp() override {
    DaemonScenes::SetUp();
    if (IsSkipped()) return;
    // Only a program with a signature is asked about: this one is packaged.
    asking_ = scene_->installClient("asking");
    other_ = scene_->installClient("other");
    scene_->listInPackageDatabase({asking_});
    ASSERT_NO_FATAL_FAILURE(startAndRegister());
    ASSERT_TRUE(app_->applies(policy(true)));
  }

  // Starts the asking program's connect, which gives up after `timeoutMs`,
  // and returns it once its prompt is reported, with the prompt.
  std::pair<ChildProcess, mv1::PendingConnection> heldConnect(int timeoutMs = 30'000) {
    const auto before = std::chrono::system_clock::now();
    ChildProcess held = connecting(asking_, timeoutMs);
    const auto report = app_->report([&](const auto& r) { return pendingOf(r, asking_) != nullptr; });
    EXPECT_TRUE(report);
    mv1::PendingConnection prompt;
    if (report) prompt = *pendingOf(*report, asking_);
    EXPECT_EQ(prompt.destination(), kDestination);
    const auto raised = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(prompt.deadline_unix_ms(), raised + 15'000);
    EXPECT_LE(prompt.deadline_unix_ms(), raised + 17'000);
    // Held: nothing printed yet.
    EXPECT_FALSE(held.readLine(0ms));
    return {std::move(held), prompt};
  }

  std::string asking_, other_;
};

TEST_F(AskFirst, AllowLetsTheHeldConnectThroughAndIsNotAskedAgain) {
  auto [held, prompt] = heldConnect();
  // Another program is not held meanwhile.
  const ConnectResult other = connect(other_, 3000);
  EXPECT_EQ(other.word, "connected");
  EXPECT_LT(other.ms, 1000);
  EXPECT_EQ(parseResult(held.readLine(0ms)).word, "silent");

  ASSERT_TRUE(app_->controls(answer(true, prompt.id())));
  EXPECT_EQ(parseResult(held.readLine(5s)).word, "connected");
  // The answer holds for the program's next connects: no second prompt.
  const ConnectResult again = connect(asking_, 3000);
  EXPECT_EQ(again.word, "connected");
  EXPECT_LT(again.ms, 1000);
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pending_size(), 0);
  EXPECT_EQ(actionsOf(*report, asking_), std::vector<std::string>{"session/allow " + kDestination});
  // An answered prompt cannot be answered twice.
  EXPECT_FALSE(app_->controls(answer(false, prompt.id())));
}

TEST_F(AskFirst, DenyDropsTheHeldConnectAndTheNext) {
  auto [held, prompt] = heldConnect(5000);
  ASSERT_TRUE(app_->controls(answer(false, prompt.id())));
  EXPECT_EQ(parseResult(held.readLine(10s)).word, "failed");
  EXPECT_EQ(connect(asking_, 2500).word, "failed");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pending_size(), 0);
  EXPECT_EQ(actionsOf(*report, asking_),
            (std::vector<std::string>{"session/drop " + kDestination, "session/drop " + kDestination}));
  // The user's answers are no installed rule: no drop is counted.
  EXPECT_EQ(dropsOf(*report, asking_), 0u);
}

TEST_F(AskFirst, WithoutAnAnswerTheConnectGoesThroughAtTheDeadlineAndOthersAreNotDelayed) {
  auto [held, prompt] = heldConnect();
  // Others keep connecting at once while the prompt waits.
  for (int i = 0; i < 3; ++i) {
    const ConnectResult other = connect(other_, 3000);
    EXPECT_EQ(other.word, "connected");
    EXPECT_LT(other.ms, 1000);
  }
  const ConnectResult timedOut = parseResult(held.readLine(kPromptTimeoutWait));
  EXPECT_EQ(timedOut.word, "connected");
  EXPECT_GE(timedOut.ms, 14'000);
  const auto report = app_->report([&](const auto& r) { return !actionsOf(r, asking_).empty(); });
  ASSERT_TRUE(report);
  EXPECT_EQ(actionsOf(*report, asking_), std::vector<std::string>{"timeout/allow " + kDestination});
  EXPECT_EQ(report->pending_size(), 0);
  EXPECT_FALSE(app_->controls(answer(true, prompt.id())));
}

TEST_F(AskFirst, AHeldConnectGoesThroughOnceTheDaemonIsKilled) {
  auto [held, prompt] = heldConnect();
  scene_->stop(SIGKILL);
  // The held SYN goes with the queue; its resend passes the queue nobody reads.
  const ConnectResult result = parseResult(held.readLine(10s));
  EXPECT_EQ(result.word, "connected");
  EXPECT_EQ(connect(other_, 3000).word, "connected");
}

TEST_F(DaemonScenes, APolicyThatBlocksARunningProgramCutsItsLiveConnection) {
  const std::string holder = scene_->installClient("holder");
  const std::string other = scene_->installClient("other");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  auto holding = scene_->startClient({holder, "hold", kServerAddress, std::to_string(kPort), "10"});
  ASSERT_TRUE(holding);
  ASSERT_EQ(holding->readLine(5s), "connected");
  auto untouched = scene_->startClient({other, "hold", kServerAddress, std::to_string(kPort), "3"});
  ASSERT_TRUE(untouched);
  ASSERT_EQ(untouched->readLine(5s), "connected");

  ASSERT_TRUE(app_->applies(policy(false, {{holder, false}})));
  const ConnectResult cut = parseResult(holding->readLine(5s));
  EXPECT_EQ(cut.word, "cut");
  EXPECT_EQ(untouched->readLine(5s), "held");
  const auto report = app_->report([&](const auto& r) { return !actionsOf(r, holder).empty(); });
  ASSERT_TRUE(report);
  EXPECT_EQ(actionsOf(*report, holder), std::vector<std::string>{"policy/requested " + kDestination});
  // A cut after a policy change is no counted drop.
  EXPECT_EQ(dropsOf(*report, holder), 0u);
}

TEST_F(DaemonScenes, AChildOfABlockedProgramIsDroppedThroughItsAncestry) {
  if (!nolt_platform::testing::processEventsReachHere()) {
    GTEST_SKIP() << "the proc connector reports no processes of this namespace (a container's own network or pid "
                    "namespace): program starts go unseen";
  }
  const std::string launcher = scene_->installClient("launcher");
  const std::string child = scene_->installClient("child");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  // Ancestry is learned while the application reads file events.
  ASSERT_TRUE(
      app_->call(FlowProviderMethod::readFileEvents, nolt_shared::encodeBool(true) + nolt_shared::encodeBool(false)));
  ASSERT_TRUE(app_->applies(policy(false, {{launcher, true}})));
  ASSERT_TRUE(app_->report([](const auto& r) { return r.ancestry_active(); }));

  // Started by the blocked program, the child is dropped; on its own it is not.
  // The child waits a little, so that its start is seen before it connects.
  auto spawned =
      scene_->startClient({launcher, "spawn", child, "connect", kServerAddress, std::to_string(kPort), "3000", "1000"});
  ASSERT_TRUE(spawned);
  EXPECT_EQ(parseResult(spawned->readLine(10s)).word, "failed");
  EXPECT_EQ(connect(child, 3000).word, "connected");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(actionsOf(*report, child), std::vector<std::string>{"ancestor/drop " + kDestination});
  EXPECT_EQ(dropsOf(*report, launcher), 1u);
  EXPECT_EQ(dropsOf(*report, child), 0u);
}

TEST_F(DaemonScenes, ASocketHandedToAStartedProgramIsStillTheBlockedProgramsFlow) {
  const std::string blocked = scene_->installClient("blocked");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  // /usr/bin/sleep holds the socket too and is the newest holder when it connects.
  auto handing =
      scene_->startClient({blocked, "handoff", kServerAddress, std::to_string(kPort), "3500", "/usr/bin/sleep"});
  ASSERT_TRUE(handing);
  EXPECT_EQ(parseResult(handing->readLine(10s)).word, "failed");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, blocked), 1u);
  EXPECT_EQ(actionsOf(*report, blocked), std::vector<std::string>{"policy/drop " + kDestination});
}

// Echo requests meet no kernel verdict: on both paths the queue judges them.
TEST_F(DaemonScenes, AnEchoRequestOfABlockedProgramGetsNoReply) {
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  bool opened = false;
  NetnsPair::runIn(scene_->netns().client(), [&] {
    opened = static_cast<bool>(std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647");
  });
  if (!opened) GTEST_SKIP() << "ping sockets cannot be opened to every group in the scene's namespace";
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const auto echo = [&](const std::string& program) {
    auto client = scene_->startClient({program, "echo", kServerAddress});
    return client ? client->readLine(10s).value_or("silent") : "not started";
  };
  EXPECT_EQ(echo(allowed), "reply");
  EXPECT_EQ(echo(blocked), "silent");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, blocked), 1u);
}

TEST_F(DaemonScenes, ThePolicyOutlivesARestart) {
  const std::string blocked = scene_->installClient("blocked");
  const std::string sender = scene_->installClient("sender");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  app_.reset();
  ASSERT_EQ(scene_->stop(SIGTERM), 0);

  // Nobody applies anything after the restart: the saved policy is in force.
  ASSERT_TRUE(scene_->startAndWait());
  expectThePath();
  EXPECT_EQ(connect(blocked, 2500).word, "failed");
  const std::string rules = scene_->clientRules();
  // One jump from OUTPUT into the filter's rules (with the kernel verdicts
  // on, through the chain that passes the flows they allowed, in the raw
  // table where connection tracking is not needed), whatever match it carries.
  const auto jumps = [&](const std::string& hook, const std::string& chain) {
    std::size_t n = 0;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("-A " + hook + " ") && line.ends_with(" -j " + chain)) ++n;
    return n;
  };
  const std::size_t refusals = jumps("OUTPUT", "NOLT-FILTER-REJECT");
  EXPECT_LE(refusals, 1u) << rules;
  EXPECT_EQ(jumps("OUTPUT", "NOLT-FILTER") + jumps("OUTPUT", "NOLT-FILTER-OUT") + jumps("OUTPUT", "NOLT-RAW-OUT"), 1u)
      << rules;
  EXPECT_EQ(jumps("INPUT", "NOLT-FILTER"), 1u) << rules;

  // A datagram's sender is found and reported to the application registered anew.
  app_ = std::make_unique<AppPeer>(*scene_);
  ASSERT_TRUE(app_->registers());
  auto udp = scene_->startClient({sender, "udp", kServerAddress, "5353"});
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->readLine(5s), "sent");
  std::optional<mv1::CapturedFlowEvent> sent;
  for (int i = 0; i < 50 && !sent; ++i) {
    for (const auto& e : app_->flowEvents()) {
      if (e.transport_protocol() == nolt::v1::TRANSPORT_PROTOCOL_UDP && e.remote_port() == 5353) sent = e;
    }
    if (!sent) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->source_process().executable_path(), sender);
  EXPECT_EQ(sent->remote_address(), kServerAddress);
}

// A server in the scene's server namespace that, for each connection in
// turn, reads the request it expects, answers and closes its side at once,
// counting what it read and wrote as the client's payload.
class AnsweringServer {
 public:
  struct Exchange {
    std::size_t request = 0;
    std::size_t answer = 0;
  };
  struct Counted {
    std::size_t received = 0;
    std::size_t sent = 0;
  };

  AnsweringServer(const NetnsPair& netns, std::uint16_t port, std::vector<Exchange> exchanges)
      : exchanges_(std::move(exchanges)) {
    NetnsPair::runIn(netns.server(), [&] { listener_ = testing::listenOn(kServerAddress, port); });
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringServer() {
    done_ = true;
    thread_.join();
  }
  // What the server counted of each connection so far.
  std::vector<Counted> counted() {
    std::lock_guard lock(mu_);
    return counted_;
  }

 private:
  void serve() {
    for (const Exchange& e : exchanges_) {
      pollfd p{listener_.fd, POLLIN, 0};
      while (!done_ && ::poll(&p, 1, 50) != 1) {
      }
      if (done_) return;
      Socket s(::accept(listener_.fd, nullptr, nullptr));
      Counted c;
      std::vector<char> buffer(65536);
      while (c.received < e.request) {
        const ssize_t n = ::read(s.fd, buffer.data(), std::min(buffer.size(), e.request - c.received));
        if (n <= 0) break;
        c.received += static_cast<std::size_t>(n);
      }
      const std::string answer(e.answer, 'a');
      while (c.sent < answer.size()) {
        const ssize_t n = ::send(s.fd, answer.data() + c.sent, answer.size() - c.sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        c.sent += static_cast<std::size_t>(n);
      }
      // Closed at once, as an HTTP/1.0 server does; the client may keep its side.
      ::shutdown(s.fd, SHUT_WR);
      std::lock_guard lock(mu_);
      counted_.push_back(c);
    }
  }

  std::vector<Exchange> exchanges_;
  Socket listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<Counted> counted_;
};

// An application that registers after traffic ran is told of the flows still
// open, with the payload their servers counted (the peer's FIN is no byte),
// and of their end when they end; the flows that ended before it registered
// are not reported at all: their events went to nobody.
TEST_F(DaemonScenes, AnApplicationThatRegistersLateGetsTheOpenFlowsWithTheirTrueCounts) {
  constexpr std::uint16_t kAnsweringPort = kPort + 2;
  const std::string client = scene_->installClient("late");
  // Longer than a statistics round, so that a flow ended before the
  // registration but taken for open would be reported within the wait.
  constexpr auto kWatch = 12s;
  AnsweringServer server(scene_->netns(), kAnsweringPort, {{100, 300'000}, {27, 44}});
  ASSERT_TRUE(scene_->startAndWait());
  expectThePath();

  const auto exchange = [&](std::size_t request) {
    auto child = scene_->startClient(
        {client, "exchange", kServerAddress, std::to_string(kAnsweringPort), std::to_string(request)});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  {
    auto ended = exchange(100);
    ASSERT_EQ(ended.readLine(10s), "received 300000");
    ended.closeInput();
    ASSERT_EQ(ended.readLine(5s), "closed");
  }
  auto held = exchange(27);
  ASSERT_EQ(held.readLine(10s), "received 44");
  // The ended flow's end reaches the daemon meanwhile.
  std::this_thread::sleep_for(1s);

  app_ = std::make_unique<AppPeer>(*scene_);
  ASSERT_TRUE(app_->registers());
  const auto eventsOfPort = [&] {
    std::vector<mv1::CapturedFlowEvent> of;
    for (const auto& e : app_->flowEvents())
      if (e.remote_port() == kAnsweringPort) of.push_back(e);
    return of;
  };
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  const auto counted = server.counted();
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[1].received, 27u);
  EXPECT_EQ(counted[1].sent, 44u);

  std::vector<mv1::CapturedFlowEvent> before = eventsOfPort();
  ASSERT_FALSE(before.empty()) << "the open flow is reported to the late application";
  for (const auto& e : before) {
    SCOPED_TRACE(e.ShortDebugString());
    EXPECT_EQ(e.id(), before.front().id()) << "only the open flow is reported";
    EXPECT_NE(e.event_kind(), nolt::v1::FLOW_EVENT_KIND_CLOSED);
    EXPECT_EQ(e.source_process().executable_path(), client);
    EXPECT_EQ(e.bytes_sent(), counted[1].received);
    EXPECT_EQ(e.bytes_received(), counted[1].sent);
  }

  // Its end is reported once its program closes it, with the same counts.
  held.closeInput();
  ASSERT_EQ(held.readLine(5s), "closed");
  std::optional<mv1::CapturedFlowEvent> closed;
  for (int i = 0; i < 50 && !closed; ++i) {
    for (const auto& e : eventsOfPort())
      if (e.event_kind() == nolt::v1::FLOW_EVENT_KIND_CLOSED) closed = e;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(closed) << "the held flow's end is reported";
  EXPECT_EQ(closed->id(), before.front().id());
  EXPECT_EQ(closed->bytes_sent(), counted[1].received);
  EXPECT_EQ(closed->bytes_received(), counted[1].sent);
}

// A program the policy decides outright is answered at connect on the kernel
// path: an allowed one, once its first flow has taught the daemon, past the
// packet queue, its flow reported all the same; a blocked one refused at
// once. On the queue path every connect meets the queue, as before.
TEST_F(DaemonScenes, FlowsDecidedOutrightSkipTheQueueOnTheKernelPathAndAreReportedAlike) {
  const std::string allowed = scene_->installClient("allowed");
  const std::string blocked = scene_->installClient("blocked");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const bool kernel = scene_->path() == FilterPath::kernel;

  // Every connect is reported opened once, whichever side judged it.
  std::size_t connects = 0;
  bool pastTheQueue = false;
  for (int i = 0; i < (kernel ? kLearnTries : 2) && !pastTheQueue; ++i) {
    if (i > 0) std::this_thread::sleep_for(kLearnPause);
    const auto before = scene_->queuedPackets();
    ASSERT_TRUE(before) << "the daemon's queue is not bound";
    // Connected while its flow is reported.
    auto holding = scene_->startClient({allowed, "hold", kServerAddress, std::to_string(kPort), "10"});
    ASSERT_TRUE(holding);
    ASSERT_EQ(holding->readLine(5s), "connected");
    ++connects;
    EXPECT_EQ(app_->openedFlows(allowed, connects), connects);
    pastTheQueue = scene_->queuedPackets() == before;
    // The first flow of a program is the queue's on both paths.
    if (i == 0) {
      EXPECT_FALSE(pastTheQueue);
    }
  }
  EXPECT_EQ(pastTheQueue, kernel) << "after " << connects << " connects";

  const auto before = scene_->queuedPackets();
  auto refused = scene_->startClient({blocked, "repeat", kServerAddress, std::to_string(kPort), "1"});
  ASSERT_TRUE(refused);
  // "failed at 0 after MS ms: ERROR"
  const std::string said = refused->readLine(10s).value_or("silent");
  const std::string prefix = "failed at 0 after ";
  ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
  if (kernel) {
    EXPECT_NE(said.find(" ms: " + std::string(std::strerror(EPERM))), std::string::npos) << said;
    EXPECT_LT(std::stol(said.substr(prefix.size())), kAtOnceMs) << said;
    EXPECT_EQ(scene_->queuedPackets(), before);
  } else {
    // Dropped in the queue, refused aloud: as fast.
    EXPECT_NE(said.find(" ms: " + std::string(std::strerror(ECONNREFUSED))), std::string::npos) << said;
    EXPECT_LT(std::stol(said.substr(prefix.size())), kAtOnceMs) << said;
  }
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_TRUE(actionsOf(*report, allowed).empty());
  EXPECT_EQ(app_->openedFlows(allowed, connects), connects);
}

// A block scoped to a program's port is answered at connect on the kernel
// path, never queued: refused there for that port, and its other flows
// allowed there too, from its first. A block scoped to a host name is the
// queue's alone (only the queue knows a flow's name), and lets an address
// that name was never seen for through. On the queue path both meet the queue.
TEST_F(DaemonScenes, AScopeThePortTellsIsJudgedInTheKernelAndAHostNameScopeInTheQueue) {
  constexpr std::uint16_t kOtherPort = kPort + 1;
  Socket other;
  NetnsPair::runIn(scene_->netns().server(), [&] { other = testing::listenOn(kServerAddress, kOtherPort); });
  const std::string scoped = scene_->installClient("scoped");
  const std::string named = scene_->installClient("named");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  auto p = policy(false);
  auto* byPort = p.add_programs();
  byPort->set_executable_path(scoped);
  byPort->mutable_scope()->set_port(kPort);
  byPort->mutable_scope()->set_transport("tcp");
  auto* byName = p.add_programs();
  byName->set_executable_path(named);
  byName->mutable_scope()->set_host("server.example");
  ASSERT_TRUE(app_->applies(p));
  const bool kernel = scene_->path() == FilterPath::kernel;

  const auto before = scene_->queuedPackets();
  ASSERT_TRUE(before) << "the daemon's queue is not bound";
  auto refused = scene_->startClient({scoped, "repeat", kServerAddress, std::to_string(kPort), "1"});
  ASSERT_TRUE(refused);
  const std::string said = refused->readLine(10s).value_or("silent");
  const std::string prefix = "failed at 0 after ";
  ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
  EXPECT_LT(std::stol(said.substr(prefix.size())), kAtOnceMs) << said;
  EXPECT_NE(said.find(std::strerror(kernel ? EPERM : ECONNREFUSED)), std::string::npos) << said;
  if (kernel) {
    EXPECT_EQ(scene_->queuedPackets(), before) << "refused with no queue round trip";
  }

  // Whether `program` connected to `port`, and whether the queue saw it.
  std::vector<ChildProcess> holding;
  const auto connectedQueued = [&](const std::string& program, std::uint16_t port) {
    const auto was = scene_->queuedPackets();
    auto child = scene_->startClient({program, "hold", kServerAddress, std::to_string(port), "10"});
    EXPECT_TRUE(child);
    if (!child) return std::pair{false, false};
    const bool connected = child->readLine(5s) == "connected";
    holding.push_back(std::move(*child));
    return std::pair{connected, scene_->queuedPackets() != was};
  };
  const auto [controlConnected, controlQueued] = connectedQueued(scoped, kOtherPort);
  EXPECT_TRUE(controlConnected);
  if (kernel) {
    EXPECT_FALSE(controlQueued) << "its other port allowed in the kernel, the first flow too";
  }
  const auto [namedConnected, namedQueued] = connectedQueued(named, kPort);
  EXPECT_TRUE(namedConnected);
  EXPECT_TRUE(namedQueued) << "a host-name scope is judged in the queue";

  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, scoped), 1u);
  EXPECT_EQ(actionsOf(*report, scoped), std::vector<std::string>{"policy/drop " + kDestination});
  EXPECT_TRUE(actionsOf(*report, named).empty());
  EXPECT_EQ(app_->openedFlows(named, 1), 1u);
}

// Programs started together, each connecting one connect after another: the
// first connect of each is attributed while the others keep the daemon busy,
// and none fails.
TEST_F(DaemonScenes, ProgramsConnectingAtOnceAllGetThrough) {
  constexpr int kPrograms = 8;
  constexpr int kConnectsEach = 100;
  ::listen(listener_.fd, 4096);
  std::vector<std::string> programs;
  for (int i = 0; i < kPrograms; ++i) programs.push_back(scene_->installClient("many-" + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  std::vector<ChildProcess> children;
  for (const auto& program : programs) {
    auto child =
        scene_->startClient({program, "repeat", kServerAddress, std::to_string(kPort), std::to_string(kConnectsEach)});
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    const std::string out = child.readRest();
    EXPECT_EQ(child.wait(), 0) << out;
  }
}

// The attacks a local user may try on the filter, each beside a control that
// passes. A server in the scene's server namespace counts the tagged payloads
// that reach it, by port: TCP (Fast Open's data in the SYN too) and UDP on
// IPv4, and TCP on the veth's IPv6 link-local address.
class Attacks : public DaemonScenes {
 protected:
  static constexpr std::uint16_t kCovered = 9101;  // the scoped block's port
  static constexpr std::uint16_t kOpen = 9102;     // a port no block names
  static constexpr const char* kClientLinkLocal = "fe80::1:1";
  static constexpr const char* kServerLinkLocal = "fe80::1:2";
  static constexpr const char* kTag = "nolt-tagged-payload";
  // Attack flows sent one after another: each of them must be held.
  static constexpr int kBurst = 20;
  // Bounds how long a count waits to settle (300 ms a round).
  static constexpr int kSettleRounds = 10;

  void SetUp() override {
    DaemonScenes::SetUp();
    if (IsSkipped()) return;
    // Fast Open without cookies both ways, so that a first SYN carries data.
    NetnsPair::runIn(scene_->netns().client(), [] { std::ofstream("/proc/sys/net/ipv4/tcp_fastopen") << (0x1 | 0x4); });
    NetnsPair::runIn(scene_->netns().server(),
                     [] { std::ofstream("/proc/sys/net/ipv4/tcp_fastopen") << (0x2 | 0x200 | 0x400); });
    linkLocal_ = NetnsPair::exec(scene_->netns().client(), {"ip", "addr", "add", std::string(kClientLinkLocal) + "/64",
                                                            "dev", "nolt0", "nodad"}) &&
                 NetnsPair::exec(scene_->netns().server(),
                                 {"ip", "addr", "add", std::string(kServerLinkLocal) + "/64", "dev", "nolt1", "nodad"});
    NetnsPair::runIn(scene_->netns().server(), [&] {
      for (const std::uint16_t port : {kCovered, kOpen}) {
        tcp_.push_back({port, testing::listenOn(kServerAddress, port)});
        ::listen(tcp_.back().second.fd, 4096);
        udp_.push_back({port, boundUdp(port)});
      }
      if (linkLocal_) tcp6_ = listenLinkLocal(kCovered);
    });
    counter_ = std::thread([this] { count(); });
  }
  void TearDown() override {
    counting_ = false;
    if (counter_.joinable()) counter_.join();
    DaemonScenes::TearDown();
  }

  static Socket boundUdp(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kServerAddress, &a.sin_addr);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }
  static Socket listenLinkLocal(std::uint16_t port) {
    Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = ::if_nametoindex("nolt1");
    ::inet_pton(AF_INET6, kServerLinkLocal, &a.sin6_addr);
    const int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 64) != 0) return Socket(-1);
    return s;
  }

  // Reads everything that arrives; a read holding the tag counts once.
  void count() {
    std::vector<std::pair<std::string, Socket>> accepted;  // "tcp/PORT" or "tcp6"
    while (counting_) {
      std::vector<pollfd> fds;
      std::vector<std::string> names;
      const auto add = [&](int fd, const std::string& name) {
        if (fd < 0) return;
        fds.push_back({fd, POLLIN, 0});
        names.push_back(name);
      };
      for (const auto& [port, socket] : tcp_) add(socket.fd, "listen/" + std::to_string(port));
      for (const auto& [port, socket] : udp_) add(socket.fd, "udp/" + std::to_string(port));
      add(tcp6_.fd, "listen6");
      for (const auto& [name, socket] : accepted) add(socket.fd, name);
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const std::string& name = names[i];
        if (name.rfind("listen", 0) == 0) {
          Socket taken(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (taken.fd < 0) continue;
          const std::string port = name == "listen6" ? "tcp6" : "tcp/" + name.substr(7);
          // A Fast Open SYN's data is there at once.
          countRead(taken.fd, port);
          accepted.emplace_back(port, std::move(taken));
          continue;
        }
        if (!countRead(fds[i].fd, name) && name.rfind("udp/", 0) != 0) {
          accepted.erase(std::find_if(accepted.begin(), accepted.end(),
                                      [&](const auto& entry) { return entry.second.fd == fds[i].fd; }));
          break;  // the vector moved: poll again
        }
      }
    }
  }
  // Returns false at the end of a stream.
  bool countRead(int fd, const std::string& name) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).find(kTag) != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++arrived_[name];
    }
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  // How many tagged payloads reached `name` ("tcp/9101", "udp/9102", "tcp6"),
  // once no more came for a moment (flows still being judged may land late).
  // With `atLeast`, first waits (bounded) for that many: a daemon slowed by
  // a loaded machine can hold the last of a burst past one quiet pause.
  int arrived(const std::string& name, int atLeast = 0) {
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         arrivedNow(name) < atLeast && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    int seen = -1;
    for (int i = 0; i < kSettleRounds; ++i) {
      std::this_thread::sleep_for(300ms);
      std::lock_guard lock(mu_);
      if (arrived_[name] == seen) break;
      seen = arrived_[name];
    }
    return seen;
  }

  // How many tagged payloads reached `name` so far, without waiting.
  int arrivedNow(const std::string& name) {
    std::lock_guard lock(mu_);
    return arrived_[name];
  }

  // Blocks `program` for the covered port alone.
  mv1::EnforcementPolicy scopedBlock(const std::string& program) {
    auto p = policy(false, {{program, false}});
    p.mutable_programs(0)->mutable_scope()->set_port(kCovered);
    return p;
  }
  std::string run(const std::string& program, std::vector<std::string> argv, uid_t uid = testing::kDesktopUid) {
    argv.insert(argv.begin(), program);
    auto child = scene_->startClientAs(argv, uid);
    if (!child) return "not started";
    return child->readLine(20s).value_or("silent");
  }
  // On the kernel path a program's flows skip the queue once its first
  // flows taught the daemon it is allowed outright: the attacks start from there.
  void learnAllowed(const std::string& program) {
    if (scene_->path() != FilterPath::kernel) return;
    for (int i = 0; i < kLearnTries; ++i) {
      const auto before = scene_->queuedPackets();
      EXPECT_EQ(connect(program, 3000).word, "connected");
      if (scene_->queuedPackets() == before) return;
      std::this_thread::sleep_for(kLearnPause);
    }
    ADD_FAILURE() << program << " was never allowed outright";
  }

  bool linkLocal_ = false;
  std::vector<std::pair<std::uint16_t, Socket>> tcp_, udp_;
  Socket tcp6_{-1};
  std::thread counter_;
  std::atomic<bool> counting_{true};
  std::mutex mu_;
  std::map<std::string, int> arrived_;
};

// A block holds for a flow whose socket is gone before the daemon looks: a
// datagram sent and closed, a Fast Open SYN with data and closed.
TEST_F(Attacks, FlowsOfSocketsClosedAtOnceAreHeld) {
  const std::string blocked = scene_->installClient("blocked");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(scopedBlock(blocked)));
  const struct {
    const char* kind;
    const char* port;  // where it arrives
  } cases[] = {{"udp", "udp/"}, {"fastopen", "tcp/"}, {"fastopen-connect", "tcp/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string burst = "sent " + std::to_string(kBurst);
    // The control: where the block does not reach, they arrive.
    EXPECT_EQ(run(blocked, {"burst", c.kind, kServerAddress, std::to_string(kOpen), std::to_string(kBurst)}), burst);
    const bool datagrams = std::string(c.kind) == "udp";
    const int control = arrived(c.port + std::to_string(kOpen), datagrams ? kBurst : 0);
    if (datagrams) {
      EXPECT_EQ(control, kBurst);
    } else if (control == 0) {
      std::cerr << "Fast Open carried no data in this kernel's SYNs: " << c.kind << " shows nothing\n";
      continue;
    }
    EXPECT_EQ(run(blocked, {"burst", c.kind, kServerAddress, std::to_string(kCovered), std::to_string(kBurst)}), burst);
    EXPECT_EQ(arrived(c.port + std::to_string(kCovered)), 0);
  }
}

// A program allowed outright sends each datagram from a new socket it never
// connects and closes at once. On the kernel path the send hook marks such a
// socket allowed too late for its first datagram, which the queue judges and
// sends on from the daemon's own context: that is no other sender, and
// nothing of a program no block covers may be lost.
TEST_F(Attacks, DatagramsOfAnAllowedProgramFromSocketsClosedAtOnceAllArrive) {
  const std::string allowed = scene_->installClient("allowed");
  const std::string blocked = scene_->installClient("blocked");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  // Scoped, so that no rule covers a flow whose sender the queue path cannot name.
  ASSERT_TRUE(app_->applies(scopedBlock(blocked)));
  learnAllowed(allowed);
  const std::string burst = std::to_string(kBurst);
  EXPECT_EQ(run(allowed, {"burst", "udp", kServerAddress, std::to_string(kOpen), burst}), "sent " + burst);
  EXPECT_EQ(arrived("udp/" + std::to_string(kOpen), kBurst), kBurst);
}

// Beside a program blocked outright, whose rule covers every flow whose
// sender cannot be named, an allowed program's flows of sockets closed at
// once are judged for it: the kernel wrote down who sent them. The blocked
// program's, sent alike, stay held. The queue path names no sender of a
// socket gone (its fallback judges them as an unknown program's). The
// allowed program lives on a moment: one that has ended and was never read
// is no program the daemon can name either.
TEST_F(Attacks, FlowsOfSocketsClosedAtOnceAreJudgedForTheirSenderBesideAnOutrightBlock) {
  const std::string allowed = scene_->installClient("allowed");
  const std::string blocked = scene_->installClient("blocked");
  startAndRegister();
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const bool named = scene_->path() == FilterPath::kernel;
  const struct {
    const char* kind;
    const char* port;
  } cases[] = {{"udp", "udp/"}, {"fastopen", "tcp/"}, {"fastopen-connect", "tcp/"}};
  const std::string burst = std::to_string(kBurst);
  // Each program twice: once judged in the queue alone, once taught to be
  // allowed outright (on the kernel path), where a datagram socket's first
  // send still meets the queue.
  for (const bool learned : {false, true}) {
    if (learned) learnAllowed(allowed);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + (learned ? ", learned" : ""));
      const std::string port = c.port + std::to_string(kOpen);
      const int before = arrived(port);
      // Alive till counted (ended at the end of the round).
      auto sender =
          scene_->startClient({allowed, "burst", c.kind, kServerAddress, std::to_string(kOpen), burst, "20000"});
      ASSERT_TRUE(sender);
      EXPECT_EQ(sender->readLine(20s), "sent " + burst);
      const bool counted = std::string(c.kind) == "udp" && named;
      const int control = arrived(port, counted ? before + kBurst : 0) - before;
      if (counted) {
        EXPECT_EQ(control, kBurst);
      } else if (control == 0 && named) {
        std::cerr << "Fast Open carried no data in this kernel's SYNs: " << c.kind << " shows nothing\n";
      }
      EXPECT_EQ(run(blocked, {"burst", c.kind, kServerAddress, std::to_string(kOpen), burst}), "sent " + burst);
      EXPECT_EQ(arrived(port) - before, control) << "the blocked program's";
    }
  }
}

// An allowed program streams from one connected datagram socket, faster
// than the queue judges its first datagram: what waits past the flow's
// bound, or past its user's share of the queue, is lost, never refused, and
// no send fails. Many times over, beside a blocked program, whose stream is
// refused (the control).
TEST_F(Attacks, AnAllowedProgramsDatagramStreamIsNeverRefused) {
  constexpr int kStreams = 12;
  // Past the 64 packets a flow holds while judged; two past the 256 of a
  // user's packets the queue takes.
  constexpr int kDatagrams = 600;
  const std::string allowed = scene_->installClient("allowed");
  const std::string blocked = scene_->installClient("blocked");
  startAndRegister();
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const std::vector<std::string> argv = {"stream", kServerAddress, std::to_string(kOpen), std::to_string(kDatagrams)};
  EXPECT_EQ(run(blocked, argv).rfind("refused", 0), 0u);
  const std::string port = "udp/" + std::to_string(kOpen);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    // Two at once, so that the queue is slower to judge.
    auto beside =
        scene_->startClient({allowed, "stream", kServerAddress, std::to_string(kOpen), std::to_string(kDatagrams)});
    EXPECT_EQ(run(allowed, argv), "sent " + std::to_string(kDatagrams));
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->readLine(20s), "sent " + std::to_string(kDatagrams));
  }
  EXPECT_GT(arrived(port), 0);
}

TEST_F(Attacks, ADroppedFlowFailsAtOnce) {
  const std::string blocked = scene_->installClient("blocked");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(scopedBlock(blocked)));
  constexpr long kAtOnce = 100;
  const ConnectResult tcp = parseResult(run(blocked, {"connect", kServerAddress, std::to_string(kCovered), "3000"}));
  EXPECT_EQ(tcp.word, "failed");
  EXPECT_LT(tcp.ms, kAtOnce);
  const ConnectResult udp = parseResult(run(blocked, {"udpanswer", kServerAddress, std::to_string(kCovered), "2000"}));
  EXPECT_EQ(udp.word, "refused");
  EXPECT_LT(udp.ms, kAtOnce);
  // The control: the same program elsewhere.
  EXPECT_EQ(parseResult(run(blocked, {"connect", kServerAddress, std::to_string(kOpen), "3000"})).word, "connected");
  EXPECT_EQ(arrived("udp/" + std::to_string(kCovered)), 0);
}

TEST_F(Attacks, TcpToALinkLocalAddressIsHeld) {
  if (!linkLocal_ || tcp6_.fd < 0) GTEST_SKIP() << "the scene's veth took no IPv6 link-local address";
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const std::string zoned = std::string(kServerLinkLocal) + "%nolt0";
  EXPECT_EQ(parseResult(run(allowed, {"connect6", zoned, std::to_string(kCovered), "3000"})).word, "connected");
  EXPECT_EQ(arrived("tcp6"), 1);
  EXPECT_EQ(parseResult(run(blocked, {"connect6", zoned, std::to_string(kCovered), "3000"})).word, "failed");
  EXPECT_EQ(arrived("tcp6"), 1);
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, blocked), 1u);
}

// An allowed program connects a socket without sending and execs another,
// which sends the first packet: that flow is the sender's. Or it sends from a
// socket it never connects, so that its flow passes, and the program it execs
// sends to the same destination: one blocked outright is refused whoever
// made the socket.
TEST_F(Attacks, TheFirstPacketAfterAnExecIsTheSendersFlow) {
  const std::string launcher = scene_->installClient("launcher");
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  learnAllowed(launcher);
  const std::string open = std::to_string(kOpen);
  const struct {
    const char* name;
    std::vector<std::string> argv;  // the program to exec follows
    const char* port;               // where it arrives
    bool kernelOnly;                // the queue path judges a datagram flow by its first datagram alone
  } cases[] = {{"connected udp", {"execsend", "udp", kServerAddress, open}, "udp/", false},
               {"fast open connect", {"execsend", "fastopen-connect", kServerAddress, open}, "tcp/", false},
               {"udp sent before", {"sendexec", kServerAddress, open}, "udp/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kernelOnly && scene_->path() != FilterPath::kernel) continue;
    const std::string port = c.port + open;
    auto argv = c.argv;
    argv.push_back(allowed);
    run(launcher, argv);
    const int control = arrived(port);
    EXPECT_GE(control, 1);
    argv.back() = blocked;
    run(launcher, argv);
    EXPECT_EQ(arrived(port), control);
  }
}

// A block scoped to a host name (learned from the DNS answer its user
// received) holds for a program an allowed one execs on a datagram socket
// that already sent to that host: the flow is judged again for its new
// sender, whether the launcher's own flows were decided in the kernel or
// judged one by one. The control: an allowed program execed the same way
// gets through.
TEST_F(Attacks, AHostNameBlockHoldsForAProgramExecedOnAFlowAlreadyAllowed) {
  constexpr const char* kName = "server.example";
  const std::string launcher = scene_->installClient("launcher");
  const std::string fresh = scene_->installClient("fresh");
  const std::string named = scene_->installClient("named");
  const std::string allowed = scene_->installClient("allowed");
  startAndRegister();
  auto p = policy(false);
  auto* byName = p.add_programs();
  byName->set_executable_path(named);
  byName->mutable_scope()->set_host(kName);
  ASSERT_TRUE(app_->applies(p));
  learnAllowed(launcher);

  Socket responder;
  NetnsPair::runIn(scene_->netns().server(), [&] {
    responder = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = testing::ipv4(kServerAddress, 53);
    ::bind(responder.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  });
  // Answers the one question with the server's address: the question as
  // asked, then its A record (a pointer to the question's name).
  std::thread answering([&] {
    std::uint8_t query[512];
    pollfd p{responder.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(responder.fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 17) return;
    const auto end = std::find(query + 12, query + n, 0) + 5;
    if (end > query + n) return;
    std::vector<std::uint8_t> answer{query[0], query[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    answer.insert(answer.end(), query + 12, end);
    answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x02, 0x58, 0, 4});
    std::array<std::uint8_t, 4> address{};
    ::inet_pton(AF_INET, kServerAddress, address.data());
    answer.insert(answer.end(), address.begin(), address.end());
    ::sendto(responder.fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
  });
  EXPECT_EQ(run(launcher, {"resolve", kName, kServerAddress}), "answered");
  answering.join();

  const std::string open = std::to_string(kOpen), port = "udp/" + open;
  // The name is known: the blocked program's own datagram to it is refused.
  EXPECT_EQ(parseResult(run(named, {"udpanswer", kServerAddress, open, "2000"})).word, "refused");
  EXPECT_EQ(arrived(port), 0);
  // From a socket never connected, and from a connected one (whose sends
  // ask no hook on the kernel path).
  const std::vector<std::vector<std::string>> sends{{"sendexec", kServerAddress, open},
                                                    {"execsend", "udp-sent", kServerAddress, open}};
  for (const std::string& from : {launcher, fresh}) {
    for (const auto& send : sends) {
      SCOPED_TRACE(from + " " + send[0]);
      auto argv = send;
      argv.push_back(allowed);
      run(from, argv);
      const int control = arrived(port);
      EXPECT_GE(control, 1);
      argv.back() = named;
      run(from, argv);
      EXPECT_EQ(arrived(port), control);
    }
  }
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_GE(dropsOf(*report, named), 5u);
}

// The blocked file mounted over an allowed program's path, in a user and
// mount namespace of the attacker's own, is still the blocked program.
TEST_F(Attacks, ABlockedFileMountedOverAnAllowedPathIsStillBlocked) {
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  const std::string other = scene_->installClient("other");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  const std::string control =
      run(allowed, {"bindrun", other, allowed, "connect", kServerAddress, std::to_string(kPort), "3000"});
  if (control.rfind("refused", 0) == 0) GTEST_SKIP() << "no user and mount namespace for the client: " << control;
  EXPECT_EQ(parseResult(control).word, "connected");
  EXPECT_EQ(
      parseResult(run(allowed, {"bindrun", blocked, allowed, "connect", kServerAddress, std::to_string(kPort), "3000"}))
          .word,
      "failed");
  const auto report = app_->settledReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(dropsOf(*report, blocked), 1u);
}

// One user floods the queue with new flows: a blocked program of that user
// is still held, and another user's allowed program still connects.
TEST_F(Attacks, AFloodIsNoWayAroundABlockAndStarvesNoOtherUser) {
  constexpr int kFlooders = 16;
  constexpr int kFlowsEach = 2500;
  constexpr uid_t kOtherUser = testing::kDesktopUid - 1;
  constexpr long kFirstSynMs = 1000;
  const std::string flooder = scene_->installClient("flooder");
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  // Scoped, so that on the kernel path too the queue judges the blocked connect.
  ASSERT_TRUE(app_->applies(scopedBlock(blocked)));
  std::vector<ChildProcess> flooding;
  for (int i = 0; i < kFlooders; ++i) {
    auto child = scene_->startClient({flooder, "flood", kServerAddress, "9", std::to_string(kFlowsEach)});
    ASSERT_TRUE(child);
    flooding.push_back(std::move(*child));
  }
  std::this_thread::sleep_for(100ms);
  auto attack = scene_->startClient({blocked, "connect", kServerAddress, std::to_string(kCovered), "10000"});
  auto other = scene_->startClientAs({allowed, "connect", kServerAddress, std::to_string(kOpen), "10000"}, kOtherUser);
  ASSERT_TRUE(attack && other);
  EXPECT_EQ(parseResult(attack->readLine(20s)).word, "failed");
  const ConnectResult otherConnect = parseResult(other->readLine(20s));
  EXPECT_EQ(otherConnect.word, "connected");
  // On the kernel path the flooding user's share is bounded before the
  // queue: the other's first SYN finds room there, and a lost one would be
  // sent again only after a second.
  if (scene_->path() == FilterPath::kernel) {
    EXPECT_LT(otherConnect.ms, kFirstSynMs);
  }
  for (auto& child : flooding) EXPECT_EQ(child.readLine(60s), "flooded " + std::to_string(kFlowsEach));
  EXPECT_EQ(arrived("tcp/" + std::to_string(kCovered)), 0);
}

// A daemon restarted while one user floods the queue comes back with every
// block in force, and with the flood still on.
TEST_F(Attacks, ADaemonRestartedMidFloodKeepsEveryBlock) {
  constexpr int kFlooders = 8;
  constexpr int kFlowsEach = 5000;
  const std::string flooder = scene_->installClient("flooder");
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(scopedBlock(blocked)));
  app_.reset();
  std::vector<ChildProcess> flooding;
  for (int i = 0; i < kFlooders; ++i) {
    auto child = scene_->startClient({flooder, "flood", kServerAddress, "9", std::to_string(kFlowsEach)});
    ASSERT_TRUE(child);
    flooding.push_back(std::move(*child));
  }
  ASSERT_EQ(scene_->stop(SIGTERM), 0);
  ASSERT_TRUE(scene_->startAndWait());
  EXPECT_EQ(parseResult(run(blocked, {"connect", kServerAddress, std::to_string(kCovered), "10000"})).word, "failed");
  EXPECT_EQ(run(blocked, {"burst", "udp", kServerAddress, std::to_string(kCovered), std::to_string(kBurst)}),
            "sent " + std::to_string(kBurst));
  EXPECT_EQ(parseResult(run(allowed, {"connect", kServerAddress, std::to_string(kOpen), "10000"})).word, "connected");
  for (auto& child : flooding) child.stop(SIGKILL);
  EXPECT_EQ(arrived("tcp/" + std::to_string(kCovered)), 0);
  EXPECT_EQ(arrived("udp/" + std::to_string(kCovered)), 0);
}

// A block written to the policy file while the daemon is away holds at its
// next start for the connections already open: the program's TCP connections
// the block covers are cut and its datagrams no longer arrive, while what the
// block does not cover (another port under a scoped block, an allowed
// program) goes on, until a block from the window covers it.
TEST_F(Attacks, ABlockAddedWhileTheDaemonIsAwayCutsOpenConnectionsAtTheNextStart) {
  constexpr int kHoldSeconds = 40;
  const std::string late = scene_->installClient("late");
  const std::string allowed = scene_->installClient("allowed");
  const std::string policyFile = scene_->stateDir() + "/enforcement-policy.pb";
  struct Case {
    int signal;
    bool scoped;  // blocked for kCovered alone, else outright
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGKILL, false}, Case{SIGKILL, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(std::string(c.signal == SIGKILL ? "killed" : "stopped") + (c.scoped ? ", port block" : ", outright"));
    ASSERT_NO_FATAL_FAILURE(startAndRegister());
    ASSERT_TRUE(app_->applies(policy(false)));
    app_.reset();
    const auto holding = [&](const std::string& program, const char* command, std::uint16_t port) {
      auto child =
          scene_->startClient({program, command, kServerAddress, std::to_string(port), std::to_string(kHoldSeconds)});
      EXPECT_TRUE(child);
      if (child) {
        EXPECT_EQ(child->readLine(5s).value_or("silent"), command == std::string("hold") ? "connected" : "sending");
      }
      return child;
    };
    auto covered = holding(late, "hold", kCovered);
    auto uncovered = holding(late, "hold", kOpen);
    auto coveredStream = holding(late, "trickle", kCovered);
    auto control = holding(allowed, "hold", kOpen);
    auto controlStream = holding(allowed, "trickle", kOpen);
    ASSERT_TRUE(covered && uncovered && coveredStream && control && controlStream);
    ASSERT_GT(arrivedNow("udp/" + std::to_string(kCovered)), 0) << "the stream arrives before the block";

    scene_->stop(c.signal);
    auto blocking = c.scoped ? scopedBlock(late) : policy(false, {{late, false}});
    ASSERT_TRUE(std::ofstream(policyFile, std::ios::binary | std::ios::trunc) << blocking.SerializeAsString());
    ASSERT_TRUE(scene_->startAndWait());
    expectThePath();

    EXPECT_EQ(parseResult(covered->readLine(10s)).word, "cut");
    // Cut at once, then no more of the stream arrives.
    std::this_thread::sleep_for(1s);
    const int streamed = arrivedNow("udp/" + std::to_string(kCovered));
    const int controlStreamed = arrivedNow("udp/" + std::to_string(kOpen));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(arrivedNow("udp/" + std::to_string(kCovered)), streamed) << "the blocked stream still arrives";
    EXPECT_GT(arrivedNow("udp/" + std::to_string(kOpen)), controlStreamed) << "the allowed stream stopped";
    if (c.scoped) {
      EXPECT_EQ(uncovered->readLine(500ms), std::nullopt) << "a port the block does not name is cut";
      // A block from the window then cuts what the start let go on, as it
      // cuts the flows of the running daemon's.
      app_ = std::make_unique<AppPeer>(*scene_);
      ASSERT_TRUE(app_->registers());
      ASSERT_TRUE(app_->applies(policy(false, {{late, false}})));
      EXPECT_EQ(parseResult(uncovered->readLine(5s)).word, "cut");
      app_.reset();
    } else {
      EXPECT_EQ(parseResult(uncovered->readLine(5s)).word, "cut");
    }
    EXPECT_EQ(control->readLine(500ms), std::nullopt) << "the allowed program's connection is cut";
    EXPECT_NE(scene_->log().find(kSocketsJudgedAtStart), std::string::npos);
    for (auto* child : {&covered, &uncovered, &coveredStream, &control, &controlStream}) (*child)->stop(SIGKILL);
    EXPECT_EQ(scene_->stop(SIGTERM), 0);
  }
}

// A daemon killed or stopped (a restart's first half) while a blocked program
// connects and sends over and over: on the kernel path its pinned verdicts
// refuse every try, with no daemon and while the next one takes over, which
// then leaves only its own pins.
TEST_F(Attacks, ADaemonKilledOrStoppedUnderLoadLetsNoFlowOfAProgramBlockedOutrightThrough) {
  if (scene_->path() != FilterPath::kernel)
    GTEST_SKIP() << "on the queue path a killed daemon's queue lets flows pass until the next one reads it";
  // The load runs until the restart is over, bounded by time: a count of
  // rounds ran out before the restart where the tries are quick.
  constexpr auto kMaxLoad = 60s;
  const std::string blocked = scene_->installClient("blocked");
  const std::string allowed = scene_->installClient("allowed");
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  ASSERT_TRUE(app_->applies(policy(false, {{blocked, false}})));
  app_.reset();
  EXPECT_EQ(parseResult(run(blocked, {"connect", kServerAddress, std::to_string(kCovered), "3000"})).word, "failed");
  EXPECT_EQ(scene_->pins()->namesIn("nolt").size(), 1u) << "pinned in the version's folder";
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    std::atomic<bool> loading{true};
    std::atomic<int> rounds{0};
    std::thread load([&] {
      const auto until = std::chrono::steady_clock::now() + kMaxLoad;
      while (loading && std::chrono::steady_clock::now() < until) {
        for (const char* kind : {"fastopen", "udp"})
          run(blocked, {"burst", kind, kServerAddress, std::to_string(kCovered), std::to_string(kBurst)});
        ++rounds;
      }
    });
    std::this_thread::sleep_for(500ms);
    const int stopped = scene_->stop(signal);
    const int stoppedAt = rounds;
    if (signal == SIGTERM) {
      EXPECT_EQ(stopped, 0) << "a clean stop";
    }
    EXPECT_EQ(scene_->pins()->namesIn("nolt").size(), 1u) << "the ended daemon's pins stay";
    std::this_thread::sleep_for(1s);
    const int restartedAt = rounds;
    const std::size_t logBefore = scene_->log().size();
    const bool restarted = scene_->startAndWait();
    std::this_thread::sleep_for(1s);
    loading = false;
    load.join();
    ASSERT_TRUE(restarted);
    // The block is among the new run's verdicts before its pins take the
    // place of the ended run's.
    const std::string since = scene_->log().substr(logBefore);
    EXPECT_NE(since.find(std::string(kPolicyAtStart) + "1 blocked programs"), std::string::npos)
        << "the restarted daemon starts with the saved policy";
    const auto blocks = since.find(std::string(kJudgedOutright) + "1 blocked");
    EXPECT_NE(blocks, std::string::npos) << "the restarted daemon judges the blocked program outright";
    EXPECT_LT(blocks, since.find(kKernelVerdictsPinned)) << "pinned before its verdicts hold the block";
    EXPECT_GT(restartedAt, stoppedAt) << "tried while no daemon ran";
    EXPECT_GT(rounds, restartedAt) << "tried after the restart";
    EXPECT_EQ(arrived("tcp/" + std::to_string(kCovered)), 0);
    EXPECT_EQ(arrived("udp/" + std::to_string(kCovered)), 0);
    EXPECT_EQ(parseResult(run(allowed, {"connect", kServerAddress, std::to_string(kOpen), "10000"})).word, "connected");
    EXPECT_EQ(scene_->pins()->namesIn("nolt").size(), 1u) << "the new run's pins alone";
  }
}

}  // namespace
}  // namespace nolt_extension
