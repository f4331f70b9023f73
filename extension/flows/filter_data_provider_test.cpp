/*
 * Runs a FilterDataProvider against a policy store and checks two things: the verdicts it returns
 * and the events that reach a recording sink. Tests attach the provider to a fake host, load a
 * policy when a drop or a pause is wanted, then deliver flows and reports. Some call the provider
 * directly, to place a report between the verdict and its application or to make one event alone.
 * Two sinks of their own, one slow and one calling back into the provider, pin the order of events
 * and their independence from each other.
 */
#include "extension/flows/filter_data_provider.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_test_files.h"
#include "extension/enforcement/policy_store_fixture.h"
#include "extension/enforcement/source_process_resolver.h"
#include "platform/content_filter/fake_filter_host.h"
#include "platform/log/log.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/manual_queue.h"

namespace nolt_extension {
namespace {

using nolt::macos::v1::CapturedFlowEvent;
using nolt_platform::FlowVerdict;
using nolt_platform::ReportEvent;
using nolt_platform::SocketFlow;

// Goes into each token made here and to store.setUser() before the ask-first case, so the paused
// flow belongs to the user the store was told of.
constexpr std::uint32_t kUser = 1000;

// Copies each event, since the provider's object is good for the call alone. The vector has no
// lock: events must come from one thread at a time, so a test that uses more threads joins each
// before it reads.
class CapturedEvents final : public FlowEventSink {
 public:
  void publishFlowEvent(const CapturedFlowEvent& event) override { events.push_back(event); }
  std::vector<CapturedFlowEvent> events;
};

// Tokens made here differ in the pid alone, so the same pid gives the same bytes, which is what
// lets a token serve as the key of source.byToken.
std::string token(std::uint32_t pid) { return nolt_shared::AuditToken{kUser, pid, 5, 6, 7}.bytes(); }

// The rig is a base, so the store, resolver and clock it brings exist before the provider member
// that is built from them, and are still there when that member is destroyed.
class Provider : public ::testing::Test, protected PolicyStoreRig {
 protected:
  // curl and app share name, signing identifier and hash and differ in the signed path alone, so a
  // path rule for one must leave the other be. The third process has a path found by process ID
  // and no signed one; its events must say that it was not identified by audit token.
  void SetUp() override {
    ResolvedProcess curl;
    curl.path.signedPath = "/usr/bin/curl";
    curl.processName = "curl";
    curl.signingIdentifier = "curl";
    curl.codeHash = std::string(32, 'h');
    curl.signingStatus = nolt::v1::SIGNING_STATUS_TRUSTED;
    source.byToken[kCurl] = curl;
    ResolvedProcess app = curl;
    app.path.signedPath = "/usr/bin/app";
    source.byToken[kApp] = app;
    ResolvedProcess byPid;
    byPid.path.byProcessID = "/home/u/a.out";
    byPid.processName = "a.out";
    byPid.signingStatus = nolt::v1::SIGNING_STATUS_UNSIGNED;
    source.byToken[kUnsigned] = byPid;
  }
  // Each flow gets a new identifier and a remote end that reads as host and port, without which no
  // event would be published. The protocol stays at the struct's default, so tests that expect
  // events also rely on that default being one that events can name.
  std::shared_ptr<SocketFlow> flow(std::optional<std::string> process, std::optional<std::string> app = std::nullopt) {
    auto f = std::make_shared<SocketFlow>();
    f->identifier = *nolt_shared::Uuid::new_v4();
    f->sourceProcessAuditToken = std::move(process);
    f->sourceAppAuditToken = std::move(app);
    f->remoteEndpoint = nolt_platform::RemoteEndpoint{"192.0.2.1", "443"};
    f->remoteHostname = "example.com";
    return f;
  }
  // ASSERT_FALSE leaves this helper only: after a failed start the test is marked as failed but
  // still runs on.
  void start() { ASSERT_FALSE(host.start(*provider)); }
  // By default curl's path gets a rule and its flows are dropped. With askFirst the rules stay
  // empty, so curl is unlisted and its flow is paused instead. Each call replaces the rules of the
  // one before, so a test may go from the first mode to the second.
  void blockCurl(bool askFirst = false) {
    nolt::macos::v1::EnforcementPolicy policy;
    policy.set_version(2);
    policy.set_ask_first(askFirst);
    policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    FilterRules rules;
    if (!askFirst) rules.emplace("/usr/bin/curl", FilterRule::forPath("/usr/bin/curl"));
    store.apply(std::move(rules), policy, "");
  }

  // Pids 10 to 12 are taken by the fixture; a test that adds a process uses another, such as 13 or
  // 20, so as not to replace one of these entries.
  const std::string kCurl = token(10), kApp = token(11), kUnsigned = token(12);
  CapturedEvents events;
  nolt_platform::FakeFilterHost host;
  // Must be held by a shared_ptr, as the store keeps only a weak reference. Declared after the
  // sink and the host, so it is destroyed before them.
  std::shared_ptr<FilterDataProvider> provider = std::make_shared<FilterDataProvider>(store, resolver, clock, events);
};

// The log line keeps the error's domain and code but shows its text as <private>. After the failed
// start curl has a rule against it, and its flow is still allowed.
TEST_F(Provider, AFailedStartReportsTheErrorAndLeavesTheStoreAlone) {
  nolt_platform::ScopedLogCapture logs;
  host.failApplyWith(nolt_platform::FilterError{"netfilter", 1, "Operation not permitted"});
  const auto error = host.start(*provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Failed to apply filter settings: netfilter#1 <private>");
  EXPECT_EQ(logs.records()[0].level, nolt_platform::LogLevel::error);
  EXPECT_EQ(queue.timerCount(), 0u) << "no sweep without an attached provider";
  blockCurl();
  EXPECT_EQ(host.deliver(*provider, flow(kCurl)), FlowVerdict::allowWithReports());
}

TEST_F(Provider, StartsAndStopsWithTheirLogLines) {
  // Must exist before the start, or the first line would be missed. The count of two below also
  // shows that starting and stopping write nothing else at this point.
  nolt_platform::ScopedLogCapture logs;
  start();
  ASSERT_EQ(host.appliedSettings().size(), 1u);
  EXPECT_EQ(host.appliedSettings()[0].defaultAction, nolt_platform::FilterDefaultAction::filterData);
  host.stop(*provider, 7);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Metadata-only packet filter started");
  EXPECT_EQ(records[0].category, "Filter");
  EXPECT_EQ(records[1].message, "Packet filter stopped with reason 7");
}

TEST_F(Provider, AllowsUnjudgedFlowsAndPublishesTheirOpening) {
  start();
  // deliver() covers both the verdict and its application: handleNewFlow() alone would leave the
  // opening unpublished, as the next test shows.
  EXPECT_EQ(host.deliver(*provider, flow(kUnsigned)), FlowVerdict::allowWithReports());
  ASSERT_EQ(events.events.size(), 1u);
  const auto& e = events.events[0];
  EXPECT_EQ(e.event_kind(), nolt::v1::FLOW_EVENT_KIND_OPENED);
  EXPECT_EQ(e.bytes_sent(), 0u);
  EXPECT_EQ(e.source_process().executable_path(), "/home/u/a.out");
  EXPECT_FALSE(e.source_process().identified_by_audit_token());
  EXPECT_EQ(e.source_process().signing_status(), nolt::v1::SIGNING_STATUS_UNSIGNED);
}

// The opening goes out once the driver says the verdict is out, once, and
// never for a flow that was not allowed with reports.
TEST_F(Provider, AnAllowedFlowOpensOnlyOnceItsVerdictIsApplied) {
  start();
  const auto allowed = flow(kUnsigned);
  ASSERT_EQ(provider->handleNewFlow(allowed), FlowVerdict::allowWithReports());
  EXPECT_TRUE(events.events.empty()) << "the verdict waits for no event";
  provider->verdictApplied(allowed);
  // The first call published the opening and removed its entry, so this one finds nothing due and
  // the count stays at one.
  provider->verdictApplied(allowed);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].event_kind(), nolt::v1::FLOW_EVENT_KIND_OPENED);
  EXPECT_EQ(events.events[0].id(), uuidUpperText(allowed->identifier));

  blockCurl();
  const auto dropped = flow(kCurl);
  ASSERT_EQ(provider->handleNewFlow(dropped), FlowVerdict::drop());
  // Neither the dropped flow, nor the one never handed to handleNewFlow(), nor null has an opening
  // due, so the count at the end is still that of the allowed flow.
  provider->verdictApplied(dropped);
  provider->verdictApplied(flow(kUnsigned));  // never asked about
  provider->verdictApplied(nullptr);
  EXPECT_EQ(events.events.size(), 1u);
}

// The driver follows the flow on another thread: its first report may come
// before the verdict's callback, and still follows the opening.
TEST_F(Provider, AReportBeforeTheCallbackComesAfterTheOpening) {
  start();
  struct Case {
    const char* name;
    ReportEvent event;
    nolt::v1::FlowEventKind kind;
  };
  // clang-format off
  const Case cases[] = {
      {"statistics", ReportEvent::statistics, nolt::v1::FLOW_EVENT_KIND_STATISTICS},
      {"closed at once", ReportEvent::flowClosed, nolt::v1::FLOW_EVENT_KIND_CLOSED},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.events.clear();
    const auto f = flow(kUnsigned);
    // Called directly, since host.deliver() would apply the verdict before the report could come.
    ASSERT_EQ(provider->handleNewFlow(f), FlowVerdict::allowWithReports());
    provider->handleReport({f, c.event, 3, 4});
    // Comes too late to publish anything: the report already brought the opening out, so there are
    // two events and not three. The opening shows 0 bytes sent, although the report that forced it
    // out carried 3.
    provider->verdictApplied(f);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].event_kind(), nolt::v1::FLOW_EVENT_KIND_OPENED);
    EXPECT_EQ(events.events[0].bytes_sent(), 0u);
    EXPECT_EQ(events.events[1].event_kind(), c.kind);
    EXPECT_EQ(events.events[1].bytes_sent(), 3u);
  }
}

// Holds the flow's opening inside the sink until another event arrives or a
// while passes, and records each event as its publishing ends.
class SlowOpenings final : public FlowEventSink {
 public:
  void publishFlowEvent(const CapturedFlowEvent& event) override {
    std::unique_lock lock(mutex);
    if (event.event_kind() == nolt::v1::FLOW_EVENT_KIND_OPENED) {
      opening = true;
      changed.notify_all();
      // The wait gives up the mutex, so an event that wrongly overtakes the opening can get in and
      // be recorded first, giving statistics before opened. In the right order nothing arrives and
      // the 100 ms run out.
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return kinds.size() > 0; });
      opening = false;
    }
    kinds.push_back(event.event_kind());
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  // True only while the opening is held in the wait above; guarded by the mutex, as is the list of
  // kinds.
  bool opening = false;
  std::vector<nolt::v1::FlowEventKind> kinds;
};

// A report that comes while the opening is being published waits for it.
TEST_F(Provider, AReportDuringTheOpeningWaitsForIt) {
  SlowOpenings slow;
  auto racing = std::make_shared<FilterDataProvider>(store, resolver, clock, slow);
  ASSERT_FALSE(host.start(*racing));
  const auto f = flow(kUnsigned);
  ASSERT_EQ(racing->handleNewFlow(f), FlowVerdict::allowWithReports());
  // The opening is published on this second thread, so that the main thread is free to bring the
  // report meanwhile.
  std::thread decision([&] { racing->verdictApplied(f); });
  {
    // Returns once the opening is inside the sink. The block must end before handleReport(): the
    // sink needs this mutex to finish the opening, and the report waits for that. The 10 seconds
    // only turn a hang into a failure.
    std::unique_lock lock(slow.mutex);
    ASSERT_TRUE(slow.changed.wait_for(lock, std::chrono::seconds(10), [&] { return slow.opening; }));
  }
  racing->handleReport({f, ReportEvent::statistics, 1, 2});
  decision.join();
  std::lock_guard lock(slow.mutex);
  EXPECT_EQ(slow.kinds, (std::vector<nolt::v1::FlowEventKind>{nolt::v1::FLOW_EVENT_KIND_OPENED,
                                                              nolt::v1::FLOW_EVENT_KIND_STATISTICS}));
}

TEST_F(Provider, ADroppedFlowPublishesNothingAndAResumedOneOpensLater) {
  start();
  blockCurl();
  EXPECT_EQ(host.deliver(*provider, flow(kCurl)), FlowVerdict::drop());
  EXPECT_TRUE(events.events.empty());

  // The user is set before the ask-first policy, under which curl is paused and no longer dropped.
  store.setUser(kUser);
  blockCurl(true);
  const auto held = flow(kCurl);
  ASSERT_EQ(host.deliver(*provider, held), FlowVerdict::pause());
  EXPECT_TRUE(events.events.empty());
  // Nobody answers the prompt. Moving the queue on by the whole timeout ends the pause with an
  // allow, and only then does the opening come out.
  queue.advance(EnforcementPolicyStore::kPromptTimeoutMs);
  ASSERT_EQ(host.resumes().size(), 1u);
  EXPECT_TRUE(host.resumes()[0].wasPaused);
  EXPECT_EQ(host.resumes()[0].verdict, FlowVerdict::allowWithReports());
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].event_kind(), nolt::v1::FLOW_EVENT_KIND_OPENED);
}

TEST_F(Provider, AFlowIsJudgedForEveryHolderOfItsSocket) {
  start();
  blockCurl();
  struct Case {
    const char* name;
    std::vector<std::string> others;
    FlowVerdict verdict;
  };
  const Case cases[] = {
      {"the blocked program handed its socket on and still holds it", {kCurl}, FlowVerdict::drop()},
      {"the blocked program among several holders", {kUnsigned, kCurl}, FlowVerdict::drop()},
      {"no holder is blocked", {kUnsigned}, FlowVerdict::allowWithReports()},
  };
  // The flow's own process is app, which has no rule, so a drop can only come from another holder.
  // In the second case an allowed holder comes first: the search must not end there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flow(kApp);
    f->otherHolderAuditTokens = c.others;
    // Taken anew for each case, as a flow allowed in an earlier case would stay in the count.
    const std::size_t liveBefore = store.counts().liveFlows;
    EXPECT_EQ(host.deliver(*provider, f), c.verdict);
    // Only the flow itself may stay live; the holders' own judgements leave nothing.
    EXPECT_EQ(store.counts().liveFlows, liveBefore + (c.verdict == FlowVerdict::drop() ? 0u : 1u));
  }
  // A holder that is allowed now is still cut by a later policy that blocks it.
  auto f = flow(kUnsigned);
  // The later policy names app alone. The flow's own process is not in it, so the cut shows that
  // the store still knows the other holder after the verdict.
  f->otherHolderAuditTokens = {kApp};
  EXPECT_EQ(host.deliver(*provider, f), FlowVerdict::allowWithReports());
  nolt::macos::v1::EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  FilterRules rules;
  rules.emplace("/usr/bin/app", FilterRule::forPath("/usr/bin/app"));
  store.apply(std::move(rules), policy, "");
  const auto cut = host.droppedFlows();
  EXPECT_NE(std::find(cut.begin(), cut.end(), f), cut.end());
}

// Five steps give four events: the opening, the statistics, the close and a late report after the
// close. The report without a flow gives none, and the late one does not make the flow live again.
TEST_F(Provider, ReportsBecomeStatisticsAndClosedEvents) {
  start();
  const auto live = flow(kCurl);
  ASSERT_EQ(host.deliver(*provider, live), FlowVerdict::allowWithReports());
  ASSERT_EQ(store.counts().liveFlows, 1u);
  host.report(*provider, {live, ReportEvent::statistics, 10, 20});
  host.report(*provider, {live, ReportEvent::flowClosed, 1200, 3400});
  host.report(*provider, {nullptr, ReportEvent::flowClosed, 1, 1});
  // As a signed 64-bit value 2^63 becomes -9223372036854775808, and a negative count is published
  // as 0.
  host.report(*provider, {live, ReportEvent::statistics, 1ULL << 63, 5});
  EXPECT_EQ(store.counts().liveFlows, 0u);
  ASSERT_EQ(events.events.size(), 4u);
  EXPECT_EQ(events.events[1].event_kind(), nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  EXPECT_EQ(events.events[2].event_kind(), nolt::v1::FLOW_EVENT_KIND_CLOSED);
  EXPECT_EQ(events.events[2].bytes_sent(), 1200u);
  EXPECT_EQ(events.events[2].bytes_received(), 3400u);
  EXPECT_EQ(events.events[3].bytes_sent(), 0u) << "2^63 reads as negative";
}

// With no application registered no event is built, yet the store still
// learns of each end; a flow still open when one registers is reported to it.
TEST_F(Provider, WithoutReportingNoEventIsBuiltAndAnOpenFlowIsReportedOnceReportingIsOn) {
  start();
  provider->setReporting(false);
  const auto ended = flow(kCurl), open = flow(kApp);
  ASSERT_EQ(host.deliver(*provider, ended), FlowVerdict::allowWithReports());
  ASSERT_EQ(host.deliver(*provider, open), FlowVerdict::allowWithReports());
  host.report(*provider, {ended, ReportEvent::statistics, 1, 2});
  host.report(*provider, {ended, ReportEvent::flowClosed, 3, 4});
  EXPECT_TRUE(events.events.empty());
  // The close took one of the two flows out of the store although no event was built for it; the
  // other is still live.
  EXPECT_EQ(store.counts().liveFlows, 1u);
  provider->setReporting(true);
  host.report(*provider, {open, ReportEvent::statistics, 5, 6});
  ASSERT_EQ(events.events.size(), 1u);
  // The first event for this flow is its statistics: the opening was not due when the flow was
  // allowed, and it is not made up for later.
  EXPECT_EQ(events.events[0].event_kind(), nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  EXPECT_EQ(events.events[0].bytes_sent(), 5u);
}

TEST_F(Provider, FillsEveryEventField) {
  start();
  // Only the app token is given, so the source process must be resolved from it while the process
  // token in the event stays empty.
  auto f = flow(std::nullopt, kApp);
  // 17 is UDP's IP protocol number. The direction `any` below is reported as outbound, and the -5
  // bytes sent as 0.
  f->socketProtocol = 17;
  f->direction = nolt_platform::TrafficDirection::any;
  provider->makeFlowEvent(f, -5, 7, nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  ASSERT_EQ(events.events.size(), 1u);
  // Refers into the vector, which may move its elements when the next event is added; it must not
  // be used after that.
  const auto& e = events.events[0];
  std::string upper = f->identifier.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(e.id(), upper);
  EXPECT_EQ(e.timestamp_unix_ms(), clock.wallMs());
  EXPECT_EQ(e.source_app_audit_token(), kApp);
  EXPECT_EQ(e.source_process_audit_token(), "");
  EXPECT_EQ(e.remote_hostname(), "example.com");
  EXPECT_EQ(e.remote_address(), "192.0.2.1");
  EXPECT_EQ(e.transport_protocol(), nolt::v1::TRANSPORT_PROTOCOL_UDP);
  EXPECT_EQ(e.direction(), nolt::v1::FLOW_DIRECTION_OUTBOUND);
  EXPECT_EQ(e.bytes_sent(), 0u);
  EXPECT_EQ(e.bytes_received(), 7u);
  EXPECT_EQ(e.source_process().executable_path(), "/usr/bin/app") << "from the app token";
  EXPECT_TRUE(e.source_process().identified_by_audit_token());
  EXPECT_EQ(e.source_process().signing_identifier(), "curl");
  EXPECT_FALSE(e.source_process().has_team_identifier());

  // With neither token there is no source process, and without a hostname the field is absent, not
  // empty.
  auto bare = flow(std::nullopt);
  bare->remoteHostname.reset();
  bare->direction = nolt_platform::TrafficDirection::inbound;
  provider->makeFlowEvent(bare, 0, 0, nolt::v1::FLOW_EVENT_KIND_OPENED);
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_FALSE(events.events[1].has_source_process());
  EXPECT_FALSE(events.events[1].has_remote_hostname());
  EXPECT_EQ(events.events[1].direction(), nolt::v1::FLOW_DIRECTION_INBOUND);
}

// A thread fills the same event object again for each flow, so a field that one flow sets and the
// next lacks could linger. The flows here differ in just such fields: team, hostname, source
// process, tokens and address.
TEST_F(Provider, AnEventCarriesNothingOverFromTheOneBefore) {
  start();
  const std::string teamed = token(13);
  ResolvedProcess team = source.byToken[kCurl];
  team.teamIdentifier = "TEAM1";
  source.byToken[teamed] = team;
  auto full = flow(teamed, kApp);
  full->socketProtocol = 17;
  auto bare = flow(std::nullopt);
  bare->remoteHostname.reset();
  bare->direction = nolt_platform::TrafficDirection::inbound;
  auto byPid = flow(kUnsigned);
  byPid->remoteEndpoint = nolt_platform::RemoteEndpoint{"2001:db8::1", "53"};
  auto appOnly = flow(std::nullopt, kApp);
  // Empty but present, unlike the hostname of `bare`: the event must keep the two apart.
  appOnly->remoteHostname = "";
  // Each after a fuller one, on one thread; then each alone on a thread of its own.
  const std::vector<std::shared_ptr<SocketFlow>> flows = {full, bare, full, byPid, full, appOnly, bare};
  for (const auto& f : flows) provider->makeFlowEvent(f, 100, 200, nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  ASSERT_EQ(events.events.size(), flows.size());
  for (std::size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    // A new thread starts with an event that no flow has filled, so its result is the reference
    // for the one made in sequence. The texts include the timestamp, so nothing may move the clock
    // between the two rounds.
    std::thread([&] { provider->makeFlowEvent(flows[i], 100, 200, nolt::v1::FLOW_EVENT_KIND_STATISTICS); }).join();
    ASSERT_EQ(events.events.size(), flows.size() + i + 1);
    EXPECT_EQ(events.events[i].DebugString(), events.events.back().DebugString());
  }
  EXPECT_EQ(events.events[2].source_process().team_identifier(), "TEAM1");
  EXPECT_FALSE(events.events[3].source_process().has_team_identifier());
  EXPECT_FALSE(events.events[3].source_process().identified_by_audit_token());
  EXPECT_TRUE(events.events[5].has_remote_hostname());
}

// A sink that makes another flow's event while it holds one.
class NestingEvents final : public FlowEventSink {
 public:
  void publishFlowEvent(const CapturedFlowEvent& event) override {
    if (provider && inner) {
      // Cleared before the nested call, which comes back into this method: the second entry finds
      // no inner flow and just records its event.
      auto nested = std::exchange(inner, nullptr);
      provider->makeFlowEvent(nested, 0, 0, nolt::v1::FLOW_EVENT_KIND_CLOSED);
    }
    // Copied only after the nested event is done, so damage done to the outer one would show in
    // the copy. It also puts the inner event first in the list.
    events.push_back(event);
  }
  FilterDataProvider* provider = nullptr;
  nolt_platform::SocketFlowRef inner;
  std::vector<CapturedFlowEvent> events;
};

TEST_F(Provider, AnEventMadeWhileAnotherIsPublishedLeavesThatOneAlone) {
  NestingEvents nesting;
  auto nestingProvider = std::make_shared<FilterDataProvider>(store, resolver, clock, nesting);
  // Set afterwards, as the provider needs the sink to exist when it is built.
  nesting.provider = nestingProvider.get();
  auto outer = flow(kCurl);
  auto inner = flow(kApp);
  // Without a hostname of its own, the inner event would leave the outer one without one if both
  // shared an object.
  inner->remoteHostname.reset();
  nesting.inner = inner;
  nestingProvider->makeFlowEvent(outer, 1, 2, nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  ASSERT_EQ(nesting.events.size(), 2u);
  EXPECT_EQ(nesting.events[0].id(), uuidUpperText(inner->identifier));
  EXPECT_FALSE(nesting.events[0].has_remote_hostname());
  EXPECT_EQ(nesting.events[1].id(), uuidUpperText(outer->identifier));
  EXPECT_EQ(nesting.events[1].source_process_audit_token(), kCurl);
  EXPECT_EQ(nesting.events[1].source_process().executable_path(), "/usr/bin/curl");
  EXPECT_EQ(nesting.events[1].remote_hostname(), "example.com");
  EXPECT_EQ(nesting.events[1].event_kind(), nolt::v1::FLOW_EVENT_KIND_STATISTICS);
}

// Range is checked in two steps. 99999999999 fits in 64 bits and is clamped to 4294967295, while
// 9223372036854775808 is one past the largest signed value and so gives nothing. The smallest
// signed value still reads and is clamped to 0.
TEST(EventPort, ReadsSignedDecimalAndClamps) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"443", 443u},
      {"+443", 443u},
      {"-1", 0u},
      {"99999999999", 4294967295u},
      {"4294967295", 4294967295u},
      {"-9223372036854775808", 0u},
      {"9223372036854775808", std::nullopt},
      {"44a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 443", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseEventPort(c.text), c.want);
  }
}

// First the port is a word, then the remote end is missing altogether; either way the event is
// left out and the flow is still allowed with reports.
TEST_F(Provider, AnUnreadablePortGivesNoEventButTheVerdictStands) {
  start();
  auto f = flow(kUnsigned);
  f->remoteEndpoint->port = "http";
  EXPECT_EQ(host.deliver(*provider, f), FlowVerdict::allowWithReports());
  f->remoteEndpoint.reset();
  EXPECT_EQ(host.deliver(*provider, f), FlowVerdict::allowWithReports());
  EXPECT_TRUE(events.events.empty());
}

TEST_F(Provider, HandsTheOutrightVerdictsToItsDriver) {
  ProgramFolder folder;
  FakeExecutableFiles files;
  // The store keeps a pointer to this local object, so it is taken back at the end of the test:
  // the store lives longer.
  store.setExecutableFiles(&files);
  OutrightRecordingHost answering;
  provider->startFilter(answering, [](std::optional<nolt_platform::FilterError> error) { EXPECT_FALSE(error); });

  const std::string program = folder.file("bin/program");
  // The token carries the device and inode of the real file, tying the running process to the
  // program on disk whose stamp is compared below.
  const auto [device, inode] = ProgramFolder::inodeOf(program);
  const std::string running = nolt_shared::AuditToken{kUser, 20, 5, device, inode}.bytes();
  ResolvedProcess process;
  process.path.signedPath = program;
  source.byToken[running] = process;
  EXPECT_EQ(provider->handleNewFlow(flow(running)), FlowVerdict::allowWithReports());
  ASSERT_EQ(answering.sets.size(), 1u);
  ASSERT_EQ(answering.sets[0].size(), 1u);
  EXPECT_EQ(answering.sets[0][0].path, program);
  EXPECT_EQ(answering.sets[0][0].kind, nolt_platform::OutrightVerdict::Kind::allow);
  EXPECT_EQ(answering.sets[0][0].file, statExecutable(program)->stamp);

  bool stopped = false;
  // The check right after it needs the completion to have run before stopFilter() returns.
  provider->stopFilter(0, [&] { stopped = true; });
  ASSERT_TRUE(stopped);
  ASSERT_EQ(answering.sets.size(), 2u);
  EXPECT_TRUE(answering.sets[1].empty()) << "a stopped filter answers nothing itself";
  store.setExecutableFiles(nullptr);
}

}  // namespace
}  // namespace nolt_extension
