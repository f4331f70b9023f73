/*
 * Drives the policy store through whole scenarios on a manual clock and queues, so that no test
 * waits for real time. A socket context and a numbered flow go into decide(), and what comes out
 * is read in three places: the verdict, the calls recorded by a fake provider, and the reports
 * parsed by a fake sink. The base fixture builds the store and can rebuild it on the same file to
 * stand for a restart. A derived fixture adds real executable files, for the sets of verdicts
 * given to the provider ahead of its flows. Order matters throughout: registering a user stops
 * asking until the next policy, and a report comes only after its delay has run.
 */
#include "extension/enforcement/enforcement_policy_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_test_files.h"
#include "extension/enforcement/source_process_resolver.h"
#include "platform/log/log.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/manual_queue.h"

namespace nolt_extension {
namespace {

namespace fs = std::filesystem;
using nolt::macos::v1::EnforcementReport;
using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlowRef;

// The user most tests register. Contexts carry it by default, so a test that wants somebody else's
// flow passes another uid, such as 0, to both token() and contextFor().
constexpr std::uint32_t kUser = 501;
constexpr char kRevision[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Identities by token, as the system would report them.
class FakeIdentities final : public ProcessIdentitySource {
 public:
  // A token nobody registered gives a default ResolvedProcess, not an error. A test that needs an
  // ancestor recognised must therefore put its token in byToken first.
  ResolvedProcess readCodeSignature(const std::string& token) override {
    ++reads;
    auto it = byToken.find(token);
    return it == byToken.end() ? ResolvedProcess{} : it->second;
  }
  std::map<std::string, ResolvedProcess> byToken;
  int reads = 0;
};

// The provider's side: records what the store asked of it.
class FakeAttachment final : public FilterAttachment {
 public:
  void resumeFlow(const SocketFlowRef& flow, const FlowVerdict& verdict) override {
    resumed.emplace_back(flow, verdict);
  }
  void dropLiveFlow(const SocketFlowRef& flow) override { cut.push_back(flow); }
  void makeFlowEvent(const SocketFlowRef& flow, std::int64_t, std::int64_t, nolt::v1::FlowEventKind kind) override {
    events.emplace_back(flow, kind);
  }
  // Every handover is kept, an empty one too, since an empty set is how verdicts are withdrawn.
  // Tests read the number of handovers from the size of the outer vector, and the current set from
  // its last element.
  void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) override {
    outright.push_back(std::move(verdicts));
  }
  std::vector<std::vector<nolt_platform::OutrightVerdict>> outright;  // each set handed over
  std::vector<std::pair<SocketFlowRef, FlowVerdict>> resumed;
  std::vector<SocketFlowRef> cut;
  std::vector<std::pair<SocketFlowRef, nolt::v1::FlowEventKind>> events;
};

class CapturedReports final : public EnforcementReportSink {
 public:
  // A failed ASSERT returns from this function, so bytes that do not parse or exceed the size
  // limit fail the running test and are not stored. The limit is thus checked on each report the
  // sink receives, not just in the test about oversize reports.
  void publishEnforcementReport(std::string bytes) override {
    EnforcementReport report;
    ASSERT_TRUE(report.ParseFromString(bytes));
    ASSERT_LE(bytes.size(), EnforcementPolicyStore::kMaxReportBytes);
    reports.push_back(std::move(report));
  }
  std::vector<EnforcementReport> reports;
};

// The whole token follows from pid and uid, so equal arguments name the same process. token(10) is
// user 501, pid 10, 1010, device 2049, inode 7010. A different pid therefore also means a
// different file, which matters because rules can match by file as well as by path.
std::string token(std::uint32_t pid, std::uint32_t uid = kUser) {
  return nolt_shared::AuditToken{uid, pid, 1000 + pid, 2049, 7000 + pid}.bytes();
}

// Programs made here share one identifier and, by default, one code hash, so they differ by path
// alone. A test that needs a pin to miss changes the rule's hash and leaves the process as it is.
ResolvedProcess signedProcess(const std::string& path, bool verified = true, std::string hash = std::string(32, 'h')) {
  ResolvedProcess p;
  p.path.signedPath = path;
  p.signingIdentifier = "id";
  p.codeHash = std::move(hash);
  p.signingStatus = verified ? nolt::v1::SIGNING_STATUS_TRUSTED : nolt::v1::SIGNING_STATUS_INVALID;
  return p;
}

// Writes n into the last four bytes, highest byte first: 258 ends in 0, 0, 1, 2. Byte 0 is fixed,
// so flowNumber(0) still has an identifier that is not all zero. Each call makes a new flow
// object, so a test that compares flows later must keep the one it passed in.
SocketFlowRef flowNumber(std::uint32_t n) {
  auto flow = std::make_shared<nolt_platform::SocketFlow>();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  bytes[0] = 0xF1;
  flow->identifier = nolt_shared::Uuid(bytes);
  return flow;
}

// The process needs a filter subject, as the optional is dereferenced unchecked; every process
// given here has at least a path. The defaults describe a flow that may be asked about: eligible,
// verified, with a code hash, and owned by the usual user. Tests take away one of these at a time.
SocketContext contextFor(const ResolvedProcess& process, const std::string& processToken, std::uint32_t uid = kUser,
                         std::uint32_t port = 443) {
  SocketContext c;
  c.destination = FilterDestination{"192.0.2.10", std::string("example.com"), port, "tcp"};
  c.direct = {*process.filterSubject()};
  c.processToken = processToken;
  c.eligible = true;
  c.uid = uid;
  return c;
}

nolt::macos::v1::EnforcementPolicy policyV2(bool askFirst) {
  nolt::macos::v1::EnforcementPolicy p;
  p.set_version(2);
  p.set_ask_first(askFirst);
  p.set_revision(kRevision);
  return p;
}

// Any kind other than "allow" or "deny" leaves the message without an operation, which serializes
// to an empty string. The id goes in unchecked, so that tests can send malformed ones.
std::string controlBytes(const char* kind, const std::string& id) {
  nolt::macos::v1::EnforcementControl control;
  if (std::string(kind) == "allow") control.set_allow_request(id);
  if (std::string(kind) == "deny") control.set_deny_request(id);
  return control.SerializeAsString();
}

std::string clearHistoryBytes(bool value) {
  nolt::macos::v1::EnforcementControl control;
  control.set_clear_history(value);
  return control.SerializeAsString();
}

class Store : public ::testing::Test {
 protected:
  Store() : queue(clock, "org.nolt.policy"), storage(clock, "org.nolt.policy.storage"), resolver(identities) {}

  void SetUp() override { make(std::nullopt); }

  // Stands for a restart. The old store is destroyed first because a plain assignment would build
  // the new one while the old was still alive on the same queues and file. The sink and the
  // attachment outlive it, so reports and handed-over sets from before the restart stay in their
  // vectors. Without a file the store has nothing to restore.
  void make(std::optional<std::string> file) {
    store.reset();
    store = std::make_unique<EnforcementPolicyStore>(
        EnforcementPolicyStore::Dependencies{queue, storage, clock, resolver, ancestry, std::move(file)});
    store->setReportSink(&sink);
    store->attachProvider(attachment);
  }

  // Installs rules as an accepted policy would.
  void block(std::vector<FilterRule> rules, bool askFirst = false) {
    FilterRules map;
    for (auto& r : rules) {
      // The key is copied out before the rule is moved. With r.path and std::move(r) in one call,
      // the order in which the arguments are evaluated is not fixed, and the key could come from a
      // rule already emptied.
      auto key = r.path;
      map.emplace(key, std::move(r));
    }
    ASSERT_TRUE(store->apply(std::move(map), policyV2(askFirst), "bytes"));
  }
  static FilterRule rule(const std::string& path) { return FilterRule::forPath(path); }
  // The user must come before the policy: setUser() turns asking off until another policy is
  // applied, so the reverse order would leave it off. This also replaces the rules in force with
  // an empty set, which takes their drop counts along.
  void askFirst() {
    store->setUser(kUser);
    block({}, true);
    ASSERT_TRUE(store->counts().ask);
  }

  // Runs the 200 ms report and returns the latest one.
  EnforcementReport report() {
    // Advancing the queue moves the shared clock too. After this call, something that happened
    // just before it lies kReportDelayMs in the past, which is why tests subtract the delay from
    // wallMs(). If nothing new was published, the last earlier report is returned.
    queue.advance(EnforcementPolicyStore::kReportDelayMs);
    if (sink.reports.empty()) {
      ADD_FAILURE() << "no report";
      return {};
    }
    return sink.reports.back();
  }

  // No value means the flow goes through at once. A drop or a pause comes back as a verdict, and a
  // paused flow gets its final verdict later through resumeFlow() on the attachment.
  std::optional<FlowVerdict> decide(const SocketContext& c, const SocketFlowRef& f) { return store->decide(c, f); }

  // Members are built in the order they are declared, and the queues, the resolver and the store
  // take others by reference. The clock must stay above the queues, and identities above the
  // resolver.
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue queue;
  nolt_shared::ManualQueue storage;
  FakeIdentities identities;
  SourceProcessResolver resolver;
  FlowAncestry ancestry;
  CapturedReports sink;
  std::shared_ptr<FakeAttachment> attachment = std::make_shared<FakeAttachment>();
  std::unique_ptr<EnforcementPolicyStore> store;
};

const ResolvedProcess kCurl = signedProcess("/usr/bin/curl");

TEST_F(Store, DropsByRuleAndCountsUnderTheRulesPath) {
  store->setUser(kUser);
  block({rule("/usr/bin/curl")});
  EXPECT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::drop());
  const auto r = report();
  ASSERT_EQ(r.programs_size(), 1);
  EXPECT_EQ(r.programs(0).executable_path(), "/usr/bin/curl");
  EXPECT_EQ(r.programs(0).dropped_flows(), 1u);
  ASSERT_EQ(r.actions_size(), 1);
  EXPECT_EQ(r.actions(0).reason(), "policy");
  EXPECT_EQ(r.actions(0).outcome(), "drop");
  EXPECT_EQ(r.actions(0).destination(), "example.com (192.0.2.10):443/tcp");
  // The action carries the time of the decision, not of the report: report() has since moved the
  // clock on by exactly the delay.
  EXPECT_EQ(r.actions(0).time_unix_ms(), clock.wallMs() - EnforcementPolicyStore::kReportDelayMs);
  EXPECT_EQ(r.revision(), kRevision);
  // A flow dropped at once does not enter the live registry, so a later policy has nothing to cut
  // for it.
  EXPECT_EQ(store->counts().liveFlows, 0u);
}

TEST_F(Store, RulesThatDoNotFitLetTheFlowThrough) {
  store->setUser(kUser);
  struct Case {
    const char* name;
    void (*edit)(FilterRule&);
  };
  // The flow goes to example.com, port 443 over tcp, from a program whose hash is 32 times 'h'.
  // Each edit makes one thing miss. In the pin case the signing identifier does match, so it is
  // the hash that keeps the rule off.
  const Case cases[] = {
      {"expired", [](FilterRule& r) { r.expiresAtUnixMs = 1; }},
      {"other port", [](FilterRule& r) { r.port = 80; }},
      {"other transport", [](FilterRule& r) { r.transport = "udp"; }},
      {"other host", [](FilterRule& r) { r.host = "example.org"; }},
      {"other pin",
       [](FilterRule& r) {
         r.signingID = "id";
         r.codeHash = std::string(32, 'x');
         r.sha256 = std::string(32, 's');
       }},
  };
  std::uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRule r = rule("/usr/bin/curl");
    c.edit(r);
    block({r});
    EXPECT_FALSE(decide(contextFor(kCurl, token(10)), flowNumber(++n)));
  }
  // Each block() replaces the whole policy while the flows of earlier cases are still live. None
  // of the new rules covers them either, so nothing is cut and all five remain.
  EXPECT_EQ(store->counts().liveFlows, 5u);
}

// A program is its file: the blocked file reached through another path (a
// hard link here, as a bind mount or another root would show it) is the
// rule's program, and another file at no rule's path is not.
TEST_F(Store, ARulesFileIsBlockedByWhicheverPathItRunsAs) {
  const fs::path dir = fs::temp_directory_path() / ("nolt-rule-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string blocked = (dir / "blocked").string();
  const std::string other = (dir / "other").string();
  std::ofstream(blocked) << "blocked";
  std::ofstream(other) << "other";
  const std::string linked = (dir / "allowed-name").string();
  fs::create_hard_link(blocked, linked);
  struct stat blockedFile {
  }, otherFile{};
  ASSERT_EQ(::stat(blocked.c_str(), &blockedFile), 0);
  ASSERT_EQ(::stat(other.c_str(), &otherFile), 0);
  // Takes the device and inode from the real file, where token() would make them up. The store can
  // then tell that a process runs the blocked file even though the path it reports is another one.
  const auto runs = [](const struct stat& file, std::uint32_t pid) {
    return nolt_shared::AuditToken{kUser, pid, 1000 + pid, static_cast<std::uint64_t>(file.st_dev),
                                   static_cast<std::uint64_t>(file.st_ino)}
        .bytes();
  };
  store->setUser(kUser);
  block({rule(blocked)});
  EXPECT_EQ(decide(contextFor(signedProcess(linked), runs(blockedFile, 10)), flowNumber(1)), FlowVerdict::drop());
  // The same reported path as the dropped flow, but with the inode of the other file. The pair
  // shows that the file in the token decides here, as the linked path itself is in no rule.
  EXPECT_FALSE(decide(contextFor(signedProcess(linked), runs(otherFile, 11)), flowNumber(2)));
  const auto r = report();
  ASSERT_EQ(r.programs_size(), 1);
  // The drop is counted under the path written in the rule, not under the name the program ran as,
  // so one rule gives one entry however its file is reached.
  EXPECT_EQ(r.programs(0).executable_path(), blocked);
  EXPECT_EQ(r.programs(0).dropped_flows(), 1u);
  fs::remove_all(dir);
}

// Nobody could be named for an outgoing flow: a block whose other terms
// cover it holds, as it may be that program's; pins do not help it out.
TEST_F(Store, AnUnknownProgramsFlowMeetsEveryBlockThatCoversIt) {
  // Leaves the direct subjects and the process token empty, so there is no path, file or hash to
  // compare. What is left for a rule to match is its destination: host, port and transport.
  const auto unknown = [](std::uint32_t port) {
    SocketContext c;
    c.destination = FilterDestination{"192.0.2.10", std::nullopt, port, "udp"};
    c.unknownProgram = true;
    return c;
  };
  FilterRule scoped = rule("/usr/bin/curl");
  scoped.port = 53;
  FilterRule pinned = rule("/usr/bin/wget");
  pinned.port = 853;
  pinned.signingID = "id";
  pinned.codeHash = std::string(32, 'x');
  pinned.sha256 = std::string(32, 's');
  block({scoped, pinned});
  // Port 53 meets the first rule and 853 the second, although the second rule's pins cannot be
  // checked against anybody. Port 443 is outside both, so that flow passes and becomes the one
  // live flow, which the unscoped rule below then covers.
  EXPECT_EQ(decide(unknown(53), flowNumber(1)), FlowVerdict::drop());
  EXPECT_EQ(decide(unknown(853), flowNumber(2)), FlowVerdict::drop());
  EXPECT_FALSE(decide(unknown(443), flowNumber(3)));
  EXPECT_EQ(store->counts().liveFlows, 1u);
  // A later block that covers the live one cuts it.
  block({rule("/usr/bin/curl")});
  EXPECT_EQ(attachment->cut.size(), 1u);
}

TEST_F(Store, ARuleForAnAncestorThatIncludesChildrenDropsTheChild) {
  const nolt_shared::Uuid session(std::array<std::uint8_t, 16>{9});
  const ResolvedProcess shell = signedProcess("/usr/bin/bash");
  const ResolvedProcess launcher = signedProcess("/opt/launcher/run");
  identities.byToken[token(20)] = shell;
  identities.byToken[token(30)] = launcher;
  store->setUser(kUser);
  FilterRule parent = rule("/opt/launcher/run");
  parent.includeChildren = true;
  block({parent});
  ancestry.beginSession(session);
  // The first token is the child and the second its parent: curl (10) was started by the shell
  // (20), and the shell by the launcher (30). The rule names the launcher, so the store has to
  // climb two steps, resolving each ancestor's token through the identities set up above.
  ancestry.record(token(10), token(20), session);
  ancestry.record(token(20), token(30), session);
  EXPECT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::drop());
  const auto r = report();
  ASSERT_EQ(r.programs_size(), 1);
  // The count goes to the program the rule names, while the action names the program that opened
  // the connection. Its reason, "ancestor", tells this case from a rule for curl itself.
  EXPECT_EQ(r.programs(0).executable_path(), "/opt/launcher/run");
  ASSERT_EQ(r.actions_size(), 1);
  EXPECT_EQ(r.actions(0).executable_path(), "/usr/bin/curl");
  EXPECT_EQ(r.actions(0).reason(), "ancestor");
  EXPECT_TRUE(r.ancestry_active());

  FilterRule noChildren = rule("/opt/launcher/run");
  block({noChildren});
  EXPECT_FALSE(decide(contextFor(kCurl, token(10)), flowNumber(2))) << "children not included";
}

TEST_F(Store, AFirstConnectionWaitsForTheAnswerAndJoinsLaterFlows) {
  askFirst();
  const auto c = contextFor(kCurl, token(10));
  const auto first = flowNumber(1), second = flowNumber(2);
  EXPECT_EQ(decide(c, first), FlowVerdict::pause());
  // Read before report() moves the clock. The deadline runs 15000 ms from the first flow, and the
  // second one, joining the same prompt, does not push it back.
  const std::int64_t raisedAt = clock.wallMs();
  EXPECT_EQ(decide(c, second), FlowVerdict::pause());
  auto r = report();
  ASSERT_EQ(r.pending_size(), 1);
  EXPECT_EQ(r.pending(0).deadline_unix_ms(), raisedAt + 15000);
  EXPECT_EQ(r.pending(0).executable_path(), "/usr/bin/curl");
  EXPECT_EQ(r.pending(0).destination(), "example.com (192.0.2.10):443/tcp");
  const std::string id = r.pending(0).id();
  // Upper-casing the id must change nothing, so the store issues its ids in upper case. Answers
  // are accepted in either case, as a later test shows.
  EXPECT_EQ(id, [&] {
    std::string u = id;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
    return u;
  }());

  EXPECT_TRUE(store->handleControl(controlBytes("allow", id)));
  // One answer settles both flows that waited on the prompt. Each is resumed, gets its own flow
  // event and its own action, and then counts as live, so a later policy can still cut it.
  ASSERT_EQ(attachment->resumed.size(), 2u);
  for (const auto& [flow, verdict] : attachment->resumed) EXPECT_EQ(verdict, FlowVerdict::allowWithReports());
  EXPECT_EQ(attachment->events.size(), 2u);
  EXPECT_EQ(store->counts().liveFlows, 2u);
  r = report();
  EXPECT_EQ(r.pending_size(), 0);
  ASSERT_EQ(r.actions_size(), 2);
  EXPECT_EQ(r.actions(0).reason(), "session");
  EXPECT_EQ(r.actions(0).outcome(), "allow");
  EXPECT_FALSE(store->handleControl(controlBytes("allow", id))) << "answered already";
  EXPECT_FALSE(decide(c, flowNumber(3))) << "remembered allow";
}

// Each case spoils one condition for asking, with asking switched on. Such a flow is let through
// and registered as live, so the policy can reach it later, but it raises no prompt and leaves no
// action behind.
TEST_F(Store, FlowsThatMayNotWaitAreAllowedAtOnce) {
  askFirst();
  struct Case {
    const char* name;
    SocketContext context;
  };
  auto edit = [](auto change) {
    SocketContext c = contextFor(kCurl, token(10));
    change(c);
    return c;
  };
  // The two length cases sit just where the store stops asking or beyond it: "/opt/" and 1020
  // letters make 1025 bytes, one over 1024. The host name is removed in the other case, leaving
  // the 800-byte address as the only name of the destination.
  const Case cases[] = {
      {"other user", contextFor(kCurl, token(10, 0), 0)},
      {"not eligible", edit([](SocketContext& c) { c.eligible = false; })},
      {"unverified", edit([](SocketContext& c) { c.direct[0].verified = false; })},
      {"no code hash", edit([](SocketContext& c) { c.direct[0].codeHash.clear(); })},
      {"system program", edit([](SocketContext& c) { c.direct[0].path = "/usr/sbin/sshd"; })},
      {"path over 1024 bytes", edit([](SocketContext& c) { c.direct[0].path = "/opt/" + std::string(1020, 'p'); })},
      {"destination over 768 bytes", edit([](SocketContext& c) {
         c.destination.address = std::string(800, 'a');
         c.destination.hostname.reset();
       })},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decide(c.context, flowNumber(++n)));
  }
  EXPECT_EQ(store->counts().liveFlows, 7u);
  EXPECT_EQ(store->counts().prompts, 0u);
  queue.advance(EnforcementPolicyStore::kReportDelayMs);
  for (const auto& r : sink.reports) EXPECT_EQ(r.actions_size(), 0);
}

// A denial is remembered for the program, so the second flow drops without a new prompt. It adds
// actions with reason "session" but no program entry, as those counts belong to rules and no rule
// is involved.
TEST_F(Store, ADenyDropsHeldAndLaterFlowsWithoutCounting) {
  askFirst();
  const auto c = contextFor(kCurl, token(10));
  ASSERT_EQ(decide(c, flowNumber(1)), FlowVerdict::pause());
  const std::string id = report().pending(0).id();
  EXPECT_TRUE(store->handleControl(controlBytes("deny", id)));
  ASSERT_EQ(attachment->resumed.size(), 1u);
  EXPECT_EQ(attachment->resumed[0].second, FlowVerdict::drop());
  EXPECT_EQ(decide(c, flowNumber(2)), FlowVerdict::drop());
  const auto r = report();
  EXPECT_EQ(r.programs_size(), 0);
  ASSERT_EQ(r.actions_size(), 2);
  EXPECT_EQ(r.actions(0).reason(), "session");
  EXPECT_EQ(r.actions(0).outcome(), "drop");
}

// The limit is on programs waiting, not on flows: 16 different paths fill it. The next program is
// let through at once rather than held or dropped, and unlike the flows that may not be asked
// about, it leaves an action that says why.
TEST_F(Store, PastSixteenWaitingProgramsFlowsPassWithCapacity) {
  askFirst();
  for (std::uint32_t i = 0; i < 16; ++i) {
    const auto p = signedProcess("/opt/p" + std::to_string(i));
    ASSERT_EQ(decide(contextFor(p, token(100 + i)), flowNumber(i)), FlowVerdict::pause());
  }
  const auto seventeenth = signedProcess("/opt/p16");
  EXPECT_FALSE(decide(contextFor(seventeenth, token(200)), flowNumber(50)));
  const auto r = report();
  EXPECT_EQ(r.pending_size(), 16);
  ASSERT_EQ(r.actions_size(), 1);
  EXPECT_EQ(r.actions(0).reason(), "capacity");
  EXPECT_EQ(r.actions(0).outcome(), "allow");
}

TEST_F(Store, AnUnansweredPromptTimesOutAndARuleStillWins) {
  askFirst();
  const auto other = signedProcess("/opt/other");
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::pause());
  ASSERT_EQ(decide(contextFor(other, token(11)), flowNumber(2)), FlowVerdict::pause());
  FilterRules rules;
  rules.emplace("/opt/other", rule("/opt/other"));
  // The new rule covers a flow that is already held, yet the flow is not settled at this point. It
  // stays with its prompt, and the rule is consulted when the prompt runs out.
  ASSERT_TRUE(store->apply(std::move(rules), policyV2(true), "bytes"));  // asking stays on: flows keep waiting
  ASSERT_EQ(store->counts().waitingFlows, 2u);
  // One millisecond short of the 15000 nothing is resumed; at 15000 exactly both prompts end. Then
  // the program with a rule is dropped by "policy" and the one without is allowed by "timeout".
  queue.advance(14999);
  EXPECT_TRUE(attachment->resumed.empty());
  queue.advance(1);
  ASSERT_EQ(attachment->resumed.size(), 2u);
  // The order in which prompts that end together are reported is not part of the check, so the
  // actions are gathered in a set and looked up by path, reason and outcome.
  std::set<std::string> seen;
  const auto r = report();
  for (const auto& a : r.actions()) seen.insert(a.executable_path() + " " + a.reason() + " " + a.outcome());
  EXPECT_EQ(seen.count("/usr/bin/curl timeout allow"), 1u);
  EXPECT_EQ(seen.count("/opt/other policy drop"), 1u);
  EXPECT_EQ(store->counts().waitingFlows, 0u);
}

// No user is registered and no rule is set, so every flow passes and is registered. One flow more
// than the limit pushes one out: the registry stays at its maximum and the new flow is still
// taken.
TEST_F(Store, AFullRegistryEvictsTheOldestFlow) {
  for (std::uint32_t i = 0; i < EnforcementPolicyStore::kMaxLiveFlows + 1; ++i) {
    ASSERT_FALSE(decide(contextFor(kCurl, token(10)), flowNumber(i)));
  }
  EXPECT_EQ(store->counts().liveFlows, EnforcementPolicyStore::kMaxLiveFlows);
  EXPECT_EQ(store->counts().evicted, 1u);
  store->setUser(kUser);
  EXPECT_EQ(store->counts().evicted, 0u) << "a new user starts a new counting period";
}

TEST_F(Store, APolicyThatBlocksARunningProgramCutsItsLiveFlows) {
  store->setUser(kUser);
  const auto live = flowNumber(1);
  ASSERT_FALSE(decide(contextFor(kCurl, token(10)), live));
  ASSERT_FALSE(decide(contextFor(signedProcess("/opt/else"), token(11)), flowNumber(2)));
  // Applying a policy goes back over the live flows. The curl flow is now covered, so the provider
  // is asked to end it and it leaves the registry, while the other program's flow stays.
  block({rule("/usr/bin/curl")});
  ASSERT_EQ(attachment->cut.size(), 1u);
  EXPECT_EQ(attachment->cut[0], live);
  EXPECT_EQ(store->counts().liveFlows, 1u);
  const auto r = report();
  ASSERT_EQ(r.actions_size(), 1);
  // The outcome is "requested" and not "drop", because the store has asked the provider to end a
  // flow that was already running.
  EXPECT_EQ(r.actions(0).outcome(), "requested");
  EXPECT_EQ(r.actions(0).reason(), "policy");
  EXPECT_EQ(r.programs_size(), 0) << "cuts are not counted";
}

TEST_F(Store, AClosedHeldFlowStaysHeldUntilItsPromptIsResolved) {
  askFirst();
  const auto held = flowNumber(1);
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), held), FlowVerdict::pause());
  // The end of a held flow does not take it off the waiting list. It leaves when its prompt is
  // answered, times out or is flushed.
  store->flowEnded(held->identifier);
  EXPECT_EQ(store->counts().waitingFlows, 1u);
}

// Asking takes three things together: a registered user, a policy of version 2, and ask_first set
// in it. The first two checks leave one out each, and the end of the test takes away the third.
TEST_F(Store, AskingNeedsAVersionTwoPolicyAndARegisteredUser) {
  block({}, true);
  EXPECT_FALSE(store->counts().ask) << "no registered user";
  store->setUser(kUser);
  nolt::macos::v1::EnforcementPolicy v0;
  v0.set_ask_first(true);
  ASSERT_TRUE(store->apply({}, v0, "bytes"));
  EXPECT_FALSE(store->counts().ask) << "version 0";

  askFirst();
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::pause());
  // Turning asking off while a flow is held must not strand it: the flow is resumed with an allow,
  // the reason is "disconnected", and the prompt is gone from the report.
  block({}, false);
  ASSERT_EQ(attachment->resumed.size(), 1u);
  EXPECT_EQ(attachment->resumed[0].second, FlowVerdict::allowWithReports());
  const auto r = report();
  ASSERT_GE(r.actions_size(), 1);
  EXPECT_EQ(r.actions(0).reason(), "disconnected");
  EXPECT_EQ(r.pending_size(), 0);
}

TEST_F(Store, ExpiredAndRemovedRulesTakeTheirCountsWithThem) {
  store->setUser(kUser);
  FilterRule soon = rule("/usr/bin/curl");
  soon.expiresAtUnixMs = clock.wallMs() + 1500;
  block({soon, rule("/opt/kept")});
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::drop());
  ASSERT_EQ(decide(contextFor(signedProcess("/opt/kept"), token(11)), flowNumber(2)), FlowVerdict::drop());
  EXPECT_EQ(report().programs_size(), 2);
  // The report above has already used 200 ms, so this brings the time to 2000 ms. The rule's count
  // goes with the rule, and one program is left in the next report.
  queue.advance(1800);  // the first sweep after the expiry (1.5 s) comes at 2 s
  EXPECT_EQ(store->counts().rules, 1u);
  EXPECT_EQ(report().programs_size(), 1);
  EXPECT_FALSE(decide(contextFor(kCurl, token(10)), flowNumber(3)));
  block({});
  EXPECT_EQ(report().programs_size(), 0);
}

// Clearing empties the actions, the program counts and the evicted number, and starts the counting
// period anew. An open prompt is not history: its flow is still held and needs an answer, so it
// stays in the report.
TEST_F(Store, ClearingTheHistoryKeepsPrompts) {
  askFirst();
  store->handleControl(clearHistoryBytes(true));
  const auto other = signedProcess("/opt/other");
  FilterRules rules;
  rules.emplace("/opt/other", rule("/opt/other"));
  ASSERT_TRUE(store->apply(std::move(rules), policyV2(true), "bytes"));
  ASSERT_EQ(decide(contextFor(other, token(11)), flowNumber(1)), FlowVerdict::drop());
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(2)), FlowVerdict::pause());
  // Moves the clock away from the times of the drop and of the first clearing, so that
  // since_unix_ms can match the second clearing alone. With the report's 200 ms this makes 5200,
  // still short of the prompt's 15000, so the prompt is open when it is checked.
  clock.advance(5000);
  EXPECT_TRUE(store->handleControl(clearHistoryBytes(true)));
  const auto r = report();
  EXPECT_EQ(r.actions_size(), 0);
  EXPECT_EQ(r.programs_size(), 0);
  EXPECT_EQ(r.evicted_flows(), 0u);
  EXPECT_EQ(r.since_unix_ms(), clock.wallMs() - EnforcementPolicyStore::kReportDelayMs);
  EXPECT_EQ(r.pending_size(), 1);
}

TEST_F(Store, ControlRefusesWhatDoesNotApply) {
  askFirst();
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::pause());
  std::string id = report().pending(0).id();
  std::string lower = id;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // Each entry stops at a different check: size, parsing, a missing operation, a false flag, the
  // form of the id, and last a well-formed id that no prompt has. The final allow proves that none
  // of these used up the open prompt.
  const std::pair<const char*, std::string> refused[] = {
      {"over 256 bytes", controlBytes("allow", std::string(300, 'a'))},
      {"not a message", "\xff\xff\xff"},
      {"no operation", ""},
      {"clear_history false", clearHistoryBytes(false)},
      {"not a uuid", controlBytes("allow", "not-a-uuid")},
      {"braced uuid", controlBytes("allow", "{" + id + "}")},
      {"unknown request", controlBytes("deny", "00000000-0000-4000-8000-000000000000")},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(store->handleControl(bytes));
  }
  EXPECT_TRUE(store->handleControl(controlBytes("allow", lower))) << "either letter case";
}

TEST_F(Store, AnotherUserClearsTheHistoryAndTheSameUserKeepsIt) {
  store->setUser(kUser);
  block({rule("/usr/bin/curl")});
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(1)), FlowVerdict::drop());
  // Registering the same user again keeps the history but is not without effect: it settles open
  // prompts and turns asking off, as shown further down. A different user starts with empty
  // actions and counts.
  store->setUser(kUser);
  EXPECT_EQ(report().actions_size(), 1);
  askFirst();
  ASSERT_EQ(decide(contextFor(signedProcess("/opt/asked"), token(12)), flowNumber(2)), FlowVerdict::pause());
  store->setUser(kUser);
  EXPECT_EQ(store->counts().prompts, 0u) << "a re-registration flushes prompts";
  EXPECT_FALSE(store->counts().ask);
  EXPECT_GE(report().actions_size(), 1) << "and keeps the history";
  store->setUser(kUser + 1);
  // Asks for a report directly and runs what is due now, so this check does not depend on the
  // change of user having scheduled one.
  store->requestReport();
  queue.runPending();
  EXPECT_EQ(sink.reports.back().actions_size(), 0);
  EXPECT_EQ(sink.reports.back().programs_size(), 0);
}

TEST_F(Store, StoppingTheFilterForgetsFlowsAndStopsTheSweep) {
  askFirst();
  // A flow of another user passes at once and is live, while the next one is held. Stopping the
  // filter thus has both kinds to deal with.
  ASSERT_FALSE(decide(contextFor(kCurl, token(10, 0), 0), flowNumber(1)));
  ASSERT_EQ(decide(contextFor(kCurl, token(10)), flowNumber(2)), FlowVerdict::pause());
  const std::size_t timersBefore = queue.timerCount();
  // The provider to detach is compared with the attached one, so a late stop from a provider that
  // is no longer current leaves the flows and the sweep alone.
  store->detachProvider(nullptr);
  EXPECT_EQ(store->counts().liveFlows, 1u) << "another provider changes nothing";
  store->detachProvider(attachment.get());
  EXPECT_EQ(store->counts().liveFlows, 0u);
  EXPECT_EQ(store->counts().waitingFlows, 0u);
  // The held flow is handed back to the provider with a verdict as it stops, not just forgotten.
  ASSERT_EQ(attachment->resumed.size(), 1u);
  EXPECT_EQ(queue.timerCount(), timersBefore - 1) << "the sweep timer is gone";
  EXPECT_FALSE(decide(contextFor(kCurl, token(10)), flowNumber(3))) << "no provider: no verdict";
  const auto r = report();
  EXPECT_EQ(r.actions_size(), 0) << "history cleared";
  const std::size_t stopped = queue.timerCount();
  store->attachProvider(attachment);
  EXPECT_EQ(queue.timerCount(), stopped + 1) << "a new start, a new sweep";
}

TEST_F(Store, ChangesWithinTheDelayShareOneReport) {
  store->setUser(kUser);
  block({rule("/usr/bin/curl")});
  queue.advance(EnforcementPolicyStore::kReportDelayMs);
  const std::size_t before = sink.reports.size();
  const std::uint64_t sequence = sink.reports.back().sequence();
  // The clock stands still during the ten drops, so they all fall inside one delay. The next
  // report has the following sequence number and carries all ten actions, the first listed being
  // no older than the last.
  for (std::uint32_t i = 0; i < 10; ++i) decide(contextFor(kCurl, token(10)), flowNumber(i));
  queue.advance(EnforcementPolicyStore::kReportDelayMs);
  ASSERT_EQ(sink.reports.size(), before + 1);
  EXPECT_EQ(sink.reports.back().sequence(), sequence + 1);
  EXPECT_EQ(sink.reports.back().actions_size(), 10);
  EXPECT_EQ(sink.reports.back().actions(0).time_unix_ms() >= sink.reports.back().actions(9).time_unix_ms(), true);
}

TEST_F(Store, AnOversizeReportLosesProgramsFromItsEnd) {
  store->setUser(kUser);
  std::vector<FilterRule> rules;
  // Each path is 2010 bytes, so 600 of them come to over a million bytes of program paths alone,
  // more than one report may hold. The four-digit numbers keep the paths distinct.
  for (int i = 0; i < 600; ++i)
    rules.push_back(rule("/opt/" + std::to_string(1000 + i) + "/" + std::string(2000, 'x')));
  block(rules);
  std::uint32_t n = 0;
  for (const auto& r : rules)
    ASSERT_EQ(decide(contextFor(signedProcess(r.path), token(10)), flowNumber(++n)), FlowVerdict::drop());
  const auto r = report();
  EXPECT_LT(r.programs_size(), 600);
  // Programs leave the report in steps of 32, so the number missing must be a multiple of it: one
  // step leaves 568, two leave 536. The lower bound catches a store that throws away far more than
  // it needs to.
  EXPECT_EQ((600 - r.programs_size()) % 32, 0);
  EXPECT_GT(r.programs_size(), 400);
}

TEST_F(Store, RestoresOnlyTheRulesOfThePolicyFile) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("nolt-store-" + std::to_string(::getpid()));
  const std::string file = (dir / kPolicyFileName).string();
  make(file);
  store->setUser(kUser);
  nolt::macos::v1::EnforcementPolicy policy = policyV2(true);
  policy.add_programs()->set_executable_path("/usr/bin/curl");
  auto decoded = decodeEnforcementPolicy(policy.SerializeAsString());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(store->apply(decoded->rules, decoded->policy, policy.SerializeAsString()));
  storage.runPending();
  // After the restart the rules are back, but neither asking nor the revision is: both wait for a
  // policy to be applied again, even once the user has registered.
  make(file);
  EXPECT_EQ(store->counts().rules, 1u);
  EXPECT_FALSE(store->counts().ask);
  store->setUser(kUser);
  store->requestReport();
  queue.runPending();
  EXPECT_EQ(sink.reports.back().revision(), "");

  // A damaged policy file falls back to the last-good copy; with both
  // damaged nothing of them is installed.
  std::ofstream(file, std::ios::trunc) << "\xff\xff garbage";
  make(file);
  EXPECT_EQ(store->counts().rules, 1u);
  // The restart before this one used the copy. With the copy damaged as well there is nothing left
  // to restore, and the store starts with no rules.
  std::ofstream(lastGoodPolicyPath(file), std::ios::trunc) << "\xff\xff garbage";
  make(file);
  EXPECT_EQ(store->counts().rules, 0u);
  fs::remove_all(dir);
}

// What the store starts with when its policy file cannot be used: the last
// good policy, said in the log, and never fewer blocks in silence.
TEST_F(Store, ADamagedPolicyFileStartsFromTheLastGoodPolicyAndSaysSo) {
  const fs::path dir = fs::temp_directory_path() / ("nolt-store-damaged-" + std::to_string(::getpid()));
  const std::string file = (dir / kPolicyFileName).string();
  nolt::macos::v1::EnforcementPolicy policy = policyV2(false);
  policy.add_programs()->set_executable_path("/usr/bin/curl");
  policy.add_programs()->set_executable_path("/usr/bin/wget");
  const std::string bytes = policy.SerializeAsString();
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::size_t rules;
    nolt_platform::LogLevel level;
    const char* logged;
  };
  // Each case gives the damage done between two starts, the number of rules expected after it, and
  // the log line that must appear. As long as the copy is good, both programs stay blocked and the
  // level is error; with no usable file left it is fault.
  const Case cases[] = {
      // One whole entry and one cut off: the decoder refuses the whole file.
      {"cut off", [&] { fs::resize_file(file, bytes.size() - 4); }, 2, nolt_platform::LogLevel::error,
       "is not a policy in form (damaged or cut off)); enforcing the last good policy with 2 blocked programs"},
      {"missing", [&] { fs::remove(file); }, 2, nolt_platform::LogLevel::error, "is missing); enforcing"},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading normally blocks until somebody opens it for writing, and
         // nobody does here. The case ends only if the start turns the file away without waiting
         // on it.
         fs::remove(file);
         ::mkfifo(file.c_str(), 0600);
       },
       2, nolt_platform::LogLevel::error, "is not a regular file); enforcing"},
      {"both cut off",
       [&] {
         fs::resize_file(file, bytes.size() - 4);
         fs::resize_file(lastGoodPolicyPath(file), 3);
       },
       0, nolt_platform::LogLevel::fault, "and its last-good copy is not a policy in form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and saves a good policy, which also writes the
    // last-good copy, so the damage of one case cannot reach the next.
    fs::remove_all(dir);
    make(file);
    ASSERT_TRUE(store->apply(decodeEnforcementPolicy(bytes)->rules, policy, bytes));
    c.damage();
    // The capture starts after the save and the damage, so the lines it holds come from the
    // restart alone. Exactly one of them must match, so a problem reported twice fails as well.
    nolt_platform::ScopedLogCapture logs;
    make(file);
    EXPECT_EQ(store->counts().rules, c.rules);
    EXPECT_TRUE(store->counts().policyFileProblem);
    std::size_t lines = 0;
    for (const auto& record : logs.records()) {
      if (record.category == "Enforcement" && record.level == c.level &&
          record.message.find(c.logged) != std::string::npos) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1u);
    // A policy applied again ends the problem.
    ASSERT_TRUE(store->apply(decodeEnforcementPolicy(bytes)->rules, policy, bytes));
    EXPECT_FALSE(store->counts().policyFileProblem);
  }
  {
    // A start with the policy file whole says how many programs it blocks.
    nolt_platform::ScopedLogCapture logs;
    // The last case ended with a policy applied again, so both files are whole here. This start
    // must log a single line, at info level.
    make(file);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Filter policy at start: 2 blocked programs");
    EXPECT_EQ(records[0].level, nolt_platform::LogLevel::info);
  }
  // A first start (neither file) is no problem and logs nothing.
  fs::remove_all(dir);
  nolt_platform::ScopedLogCapture logs;
  make(file);
  EXPECT_FALSE(store->counts().policyFileProblem);
  EXPECT_TRUE(logs.records().empty());
  fs::remove_all(dir);
}

// The reply to a policy comes only once the policy is on disk: a store
// killed the moment it answered keeps the policy it answered for.
TEST_F(Store, APolicyAnsweredIsOnDiskWhenTheStoreIsKilledRightAfter) {
  const fs::path dir = fs::temp_directory_path() / ("nolt-store-kill-" + std::to_string(::getpid()));
  const std::string file = (dir / kPolicyFileName).string();
  nolt::macos::v1::EnforcementPolicy policy = policyV2(false);
  policy.add_programs()->set_executable_path("/usr/bin/curl");
  const std::string bytes = policy.SerializeAsString();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir);
    int answered[2];
    ASSERT_EQ(::pipe(answered), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child gets its own copy of the fixture and must not return into the test runner, which
    // would go on with the tests twice. It leaves through the kill, or through _exit() if the
    // pause is ever interrupted.
    if (child == 0) {
      make(file);
      // The child does not run the storage queue. Whatever apply() might have left there for later
      // would be lost with the kill, so the files found below must have been written before it
      // returned.
      const bool yes = store->apply(decodeEnforcementPolicy(bytes)->rules, policy, bytes);
      const char reply = yes ? 'y' : 'n';
      (void)::write(answered[1], &reply, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(answered[1]);
    char reply = 0;
    // Waits until the child has answered. The parent has closed its own writing end, so a child
    // that dies early makes this read return 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(answered[0], &reply, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(answered[0]);
    EXPECT_EQ(reply, 'y');
    // Reads the files directly, without a store, so a fallback to the copy cannot hide a missing
    // policy file. The copy is checked on its own.
    const auto rules = loadPolicyFile(file);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->count("/usr/bin/curl"), 1u);
    EXPECT_TRUE(loadPolicyFile(lastGoodPolicyPath(file)));
  }
  fs::remove_all(dir);
}

// A save that fails is the call's error: logged, answered false, and the
// policy in force stays as it was.
TEST_F(Store, ASaveThatFailsIsLoggedAndRefusesThePolicy) {
  const fs::path dir = fs::temp_directory_path() / ("nolt-store-fail-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A regular file stands where the policy's folder would have to be, so the save fails whatever
  // rights the tests run with.
  std::ofstream(dir / "state") << "a file where the folder should be";
  make((dir / "state" / kPolicyFileName).string());
  nolt_platform::ScopedLogCapture logs;
  FilterRules rules;
  rules.emplace("/usr/bin/curl", rule("/usr/bin/curl"));
  EXPECT_FALSE(store->apply(std::move(rules), policyV2(false), "bytes"));
  EXPECT_EQ(store->counts().rules, 0u);
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged =
        logged || (record.message == "Could not save filter policy" && record.category == "Enforcement" &&
                   record.level == nolt_platform::LogLevel::error && record.subsystem == "org.nolt.network-filter");
  }
  EXPECT_TRUE(logged);

  // The policy file saved but not its copy: the policy is on disk, so it
  // applies; only the fallback is missing, which is said.
  const std::string file = (dir / "ok" / kPolicyFileName).string();
  // Makes a folder at the very path of the last-good copy. The copy then cannot be written as a
  // file, while the policy file beside it can, and creating the folder also creates their common
  // parent.
  fs::create_directories(lastGoodPolicyPath(file));
  make(file);
  FilterRules again;
  again.emplace("/usr/bin/curl", rule("/usr/bin/curl"));
  EXPECT_TRUE(store->apply(std::move(again), policyV2(false), "bytes"));
  EXPECT_EQ(store->counts().rules, 1u);
  std::size_t copyLines = 0;
  // The capture began before the first failed save and covers both halves of the test. A match
  // counts as 1, so the sum must show a single line about the copy, with none from the first half.
  for (const auto& record : logs.records()) {
    copyLines += record.message.starts_with("Could not save the last good copy of the filter policy: ");
  }
  EXPECT_EQ(copyLines, 1u);
  fs::remove_all(dir);
}

// ---- outright verdicts ----------------------------------------------------

using Kind = nolt_platform::OutrightVerdict::Kind;

// Adds real files and their identities to the base fixture, so that the store can form verdicts
// ahead of the flows. The base SetUp() must run first, as it builds the store. A test here that
// calls make() again gets a store without the files and has to set them once more.
class StoreOutright : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    store->setExecutableFiles(&files);
  }
  // A process running the file at `path`, as the resolver reads it.
  SocketContext processOf(const std::string& path, std::uint32_t pid, std::uint32_t port = 443) {
    // The token carries the device and inode of the file as it is now. If the file at the path is
    // replaced later, a context built earlier still stands for the old one.
    const auto [device, inode] = ProgramFolder::inodeOf(path);
    const std::string bytes = nolt_shared::AuditToken{kUser, pid, 1000 + pid, device, inode}.bytes();
    // A file found in files.subjects gives a verified process with a code hash. Any other gives an
    // unverified one without a hash, which is never asked about. A test that signs a file must do
    // so before calling this.
    ResolvedProcess process = signedProcess(path, files.subjects.count(path) > 0);
    if (!files.subjects.count(path)) process.codeHash.clear();
    identities.byToken[bytes] = process;
    return contextFor(process, bytes, kUser, port);
  }
  // The entries of the set last handed over, as (path, kind, children).
  std::vector<std::tuple<std::string, Kind, bool>> lastSet() const {
    std::vector<std::tuple<std::string, Kind, bool>> out;
    // An empty result can mean that nothing was handed over yet or that the last set was empty.
    // Tests that care which also look at the number of handovers.
    if (attachment->outright.empty()) return out;
    for (const auto& v : attachment->outright.back()) out.emplace_back(v.path, v.kind, v.children);
    return out;
  }

  ProgramFolder folder;
  FakeExecutableFiles files;
};

// First lets each program make one flow, so that those without a rule are learnt, and then
// compares each entry of the set with what decide() says for the same program. The provider may
// act on an entry without asking, so the two must not disagree.
TEST_F(StoreOutright, EveryEntryAgreesWithTheVerdictOfItsProgram) {
  store->setUser(kUser);
  const std::string blocked = folder.file("bin/blocked");
  const std::string scoped = folder.file("bin/scoped");
  const std::string free = folder.file("bin/free");
  const std::string parent = folder.file("bin/parent");
  FilterRule scopedRule = rule(scoped);
  scopedRule.port = 22;
  FilterRule parentRule = rule(parent);
  parentRule.includeChildren = true;
  parentRule.transport = "udp";
  const std::string addressed = folder.file("bin/addressed");
  FilterRule addressedRule = rule(addressed);
  addressedRule.host = "192.0.2.10";
  addressedRule.port = 22;
  addressedRule.transport = "tcp";
  // Only the queue knows a flow's host name.
  const std::string named = folder.file("bin/named");
  FilterRule namedRule = rule(named);
  namedRule.host = "example.com";
  block({rule(blocked), scopedRule, parentRule, addressedRule, namedRule});
  std::uint32_t n = 0;
  for (const auto& path : {blocked, scoped, free, parent, addressed, named}) {
    ++n;
    decide(processOf(path, 40 + n), flowNumber(n));
  }

  using Entry = std::tuple<std::string, Kind, bool>;
  // The entries come sorted by path. The program whose rule names a host is missing, which leaves
  // its flows to the queue, whereas the rule with a numeric address can be handed over as a scoped
  // entry.
  ASSERT_EQ(lastSet(), (std::vector<Entry>{{addressed, Kind::scoped, false},
                                           {blocked, Kind::block, false},
                                           {free, Kind::allow, false},
                                           {parent, Kind::scoped, true},
                                           {scoped, Kind::scoped, false}}));
  // Where a scoped entry covers a flow: the flows here go over TCP to 192.0.2.10.
  const auto covers = [](const nolt_platform::OutrightScope& scope, std::uint32_t port) {
    // A zero port, an empty transport or an empty address covers everything. The address is
    // compared as four raw bytes, c0 00 02 0a for 192.0.2.10. The length is given because the
    // second byte is zero and would end a plain string literal early.
    return (scope.port == 0 || scope.port == port) && (scope.transport.empty() || scope.transport == "tcp") &&
           (scope.address.empty() || (scope.address == std::string("\xc0\x00\x02\x0a", 4) && scope.prefixBits == 32));
  };
  for (const auto& v : attachment->outright.back()) {
    SCOPED_TRACE(v.path);
    for (std::uint32_t port : {22u, 443u}) {
      // Each program is tried on two ports. The rule for port 22 drops at 22 and passes at 443,
      // the full block drops both, and the udp rule drops neither, as these flows use tcp.
      const auto verdict = decide(processOf(v.path, 60 + port, port), flowNumber(++n));
      if (v.kind == Kind::block || (v.kind == Kind::scoped && covers(v.scope, port))) {
        EXPECT_EQ(verdict, FlowVerdict::drop()) << port;
      } else if (v.kind != Kind::queue) {
        EXPECT_FALSE(verdict) << port;
      }
    }
  }
}

TEST_F(StoreOutright, TheSetIsHandedOverOnlyWhenItChanges) {
  const std::string program = folder.file("bin/program");
  const auto flow = processOf(program, 10);
  // A store with no entries sends nothing at the start. An empty set is sent when it takes away an
  // earlier one, as happens further down.
  EXPECT_TRUE(attachment->outright.empty()) << "nothing to say yet";
  EXPECT_FALSE(decide(flow, flowNumber(1)));
  ASSERT_EQ(attachment->outright.size(), 1u);
  // The entry carries the stamp of the file as well as its path, so it stands for this very file
  // and not for whatever later lies at that path.
  EXPECT_EQ(attachment->outright[0].at(0).file, statExecutable(program)->stamp);
  EXPECT_FALSE(decide(flow, flowNumber(2)));
  block({});
  store->setUser(std::nullopt);
  EXPECT_EQ(attachment->outright.size(), 1u) << "the same set is not sent again";

  FilterRule scoped = rule(program);
  scoped.host = "example.org";  // a host name: judged one by one
  block({scoped});
  ASSERT_EQ(attachment->outright.size(), 2u);
  EXPECT_TRUE(attachment->outright[1].empty()) << "a rule for it now";
  EXPECT_FALSE(decide(flow, flowNumber(3)));
  EXPECT_EQ(attachment->outright.size(), 2u) << "not learnt while the rule stands";

  const std::string link = folder.dir() + "/bin/program-link";
  block({});
  // Removing the rule does not bring the allow back by itself. The program has to open a
  // connection again, and that flow causes the third handover.
  EXPECT_FALSE(decide(processOf(program, 11), flowNumber(4)));
  ASSERT_EQ(attachment->outright.size(), 3u);
  ASSERT_EQ(::link(program.c_str(), link.c_str()), 0);
  // The rule names a path the program did not run from, but both names lead to the same inode. The
  // allow learnt for the first name would let the blocked file through, so it has to go.
  block({rule(link)});
  ASSERT_EQ(attachment->outright.size(), 4u);
  EXPECT_TRUE(attachment->outright[3].empty()) << "a rule for a hard link of it";
}

TEST_F(StoreOutright, AskFirstWithdrawsWhatItWouldAskAbout) {
  const std::string asked = folder.file("bin/asked");
  const std::string unsignedOne = folder.file("bin/unsigned");
  // Signing makes the difference between the two programs: this one can be asked about, the other
  // cannot. With asking off, both are learnt as allowed.
  files.sign(asked);
  store->setUser(kUser);
  EXPECT_FALSE(decide(processOf(asked, 10), flowNumber(1)));
  EXPECT_FALSE(decide(processOf(unsignedOne, 11), flowNumber(2)));
  using Entry = std::tuple<std::string, Kind, bool>;
  EXPECT_EQ(lastSet(), (std::vector<Entry>{{asked, Kind::allow, false}, {unsignedOne, Kind::allow, false}}));

  // An outright allow would bypass the prompt, so the entry of the program that would be asked
  // about is withdrawn. The unsigned one passes in either mode and keeps its entry.
  block({}, true);
  EXPECT_EQ(lastSet(), (std::vector<Entry>{{unsignedOne, Kind::allow, false}})) << "never asked about";
  EXPECT_EQ(decide(processOf(asked, 10), flowNumber(3)), FlowVerdict::pause());

  store->setUser(kUser);  // asking stops until the next policy
  EXPECT_FALSE(decide(processOf(asked, 10), flowNumber(4)));
  EXPECT_EQ(lastSet(), (std::vector<Entry>{{asked, Kind::allow, false}, {unsignedOne, Kind::allow, false}}));
}

TEST_F(StoreOutright, AnExpiredRuleAndAReplacedParentAreSeenByTheSweep) {
  const std::string parent = folder.file("bin/parent");
  const std::string other = folder.file("bin/other");
  FilterRule expiring = rule(parent);
  expiring.includeChildren = true;
  expiring.expiresAtUnixMs = clock.wallMs() + 1500;
  FilterRule lasting = rule(other);
  lasting.includeChildren = true;
  block({expiring, lasting});
  using Entry = std::tuple<std::string, Kind, bool>;
  // No flow has been decided yet: rules that include children give entries on their own. The
  // lasting one can be a block, while the one with an end time is left to the queue, where its
  // expiry is judged at the time of the flow.
  EXPECT_EQ(lastSet(), (std::vector<Entry>{{other, Kind::block, true}, {parent, Kind::queue, true}}));

  const auto before = attachment->outright.back().at(0).file;
  ProgramFolder::replace(other);
  // Nothing tells the store that the file was replaced; the sweep finds out by looking at it
  // again. The rule with the 1500 ms limit is still in the set after this first sweep and gone
  // after the second.
  queue.advance(EnforcementPolicyStore::kSweepIntervalMs);
  ASSERT_EQ(attachment->outright.size(), 2u);
  EXPECT_NE(attachment->outright.back().at(0).file, before) << "marked as the file is now";
  EXPECT_EQ(attachment->outright.back().at(0).file, statExecutable(other)->stamp);
  // The file it replaced may still run, as the parent of programs the queue must judge.
  EXPECT_EQ(lastSet(),
            (std::vector<Entry>{{other, Kind::block, true}, {other, Kind::queue, true}, {parent, Kind::queue, true}}));

  queue.advance(EnforcementPolicyStore::kSweepIntervalMs);
  EXPECT_EQ(lastSet(), (std::vector<Entry>{{other, Kind::block, true}, {other, Kind::queue, true}})) << "expired";
}

TEST_F(StoreOutright, AProviderGetsTheSetWhenItAttachesAndLosesItWhenItStops) {
  const std::string blocked = folder.file("bin/blocked");
  block({rule(blocked)});
  ASSERT_EQ(attachment->outright.size(), 1u);
  // The departing provider is given an empty set, so it does not go on applying verdicts of a
  // store it has left. The store keeps its rules, and the next provider gets the set on attaching,
  // without a new policy.
  store->detachProvider(attachment.get());
  ASSERT_EQ(attachment->outright.size(), 2u);
  EXPECT_TRUE(attachment->outright[1].empty());

  auto next = std::make_shared<FakeAttachment>();
  store->attachProvider(next);
  ASSERT_EQ(next->outright.size(), 1u);
  EXPECT_EQ(next->outright[0].at(0).path, blocked);
}

TEST_F(StoreOutright, WithoutFileIdentitiesNothingIsHandedOver) {
  // Without a source of file identities there is nothing to tie an entry to. Neither the rule nor
  // the program that passes gives one, and the flows are judged one by one through decide().
  store->setExecutableFiles(nullptr);
  const std::string blocked = folder.file("bin/blocked");
  block({rule(blocked)});
  EXPECT_FALSE(decide(processOf(folder.file("bin/free"), 10), flowNumber(1)));
  EXPECT_TRUE(attachment->outright.empty());
}

}  // namespace
}  // namespace nolt_extension
