#include "extension/netfilter/conntrack_follower.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "extension/netfilter/scripted_provider.h"
#include "extension/netfilter/tcp_end_notices.h"

namespace nolt_extension {
namespace {

using Clock = TrackedFlow::Clock;
using std::chrono::seconds;
const auto kT0 = Clock::time_point{} + std::chrono::hours(1);

TrackedFlow flowOf(std::uint8_t protocol, FlowState state, bool reports, Clock::duration age, bool inbound = false) {
  const auto loopback = *nolt_shared::IpAddress::parse("127.0.0.1");
  TrackedFlow f;
  f.key = FlowKey{protocol, {loopback, 40000}, {loopback, 443}, inbound};
  f.state = state;
  f.reports = reports;
  f.since = f.last_active = kT0 - age;
  return f;
}

// A flow the kernel let start and the provider allowed with reports, as the provider sees it.
std::shared_ptr<nolt_platform::SocketFlow> admitAllowed(TrackedFlows& flows, const FlowKey& key) {
  auto admitted = flows.admitStarted(key, 1000, Clock::now());
  auto described = std::make_shared<nolt_platform::SocketFlow>();
  flows.attach(admitted.flow, described);
  (void)flows.settle(admitted.flow, nolt_platform::FlowVerdict::allowWithReports());
  return described;
}

FollowRound roundAt(bool statistics) { return FollowRound{statistics, kT0, seconds(10)}; }

ConntrackEntry countedTcp(std::uint64_t orig_bytes, std::uint64_t reply_bytes) {
  ConntrackEntry e;
  e.protocol = kProtoTcp;
  e.has_counters = true;
  e.orig_bytes = orig_bytes;
  e.reply_bytes = reply_bytes;
  return e;
}

TEST(ConntrackFollower, ARoundAsksOnlyForEntriesItCanActOn) {
  struct Case {
    const char* name;
    TrackedFlow flow;
    bool statistics;
    bool asked;
    bool followed;
  };
  TrackedFlow closed = flowOf(kProtoTcp, FlowState::allowed, true, seconds(1));
  closed.closed = true;
  const Case cases[] = {
      {"a reporting flow, between statistics", flowOf(kProtoTcp, FlowState::allowed, true, seconds(1)), false, true,
       true},
      {"an allowed flow without reports", flowOf(kProtoTcp, FlowState::allowed, false, seconds(1)), true, true, false},
      {"a flow reported closed", closed, false, true, false},
      {"an undecided flow", flowOf(kProtoTcp, FlowState::deciding, false, seconds(1)), true, false, false},
      {"a paused flow", flowOf(kProtoTcp, FlowState::paused, false, seconds(1)), true, false, false},
      {"a dropped flow still lingering", flowOf(kProtoTcp, FlowState::dropped, false, seconds(119)), true, false,
       false},
      {"a dropped flow past its linger", flowOf(kProtoTcp, FlowState::dropped, false, kDroppedFlowLinger), true, true,
       false},
      {"a dropped flow past its linger, between statistics",
       flowOf(kProtoTcp, FlowState::dropped, false, kDroppedFlowLinger), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowQuery query;
    query.consider(c.flow, roundAt(c.statistics));
    EXPECT_EQ(query.keys.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(query.followed, c.followed);
  }
  // Between statistics rounds nothing is read unless a flow still reports.
  FollowQuery quiet;
  quiet.consider(flowOf(kProtoTcp, FlowState::allowed, false, seconds(1)), roundAt(false));
  EXPECT_FALSE(quiet.worthAsking(roundAt(false)));
  EXPECT_TRUE(quiet.worthAsking(roundAt(true)));
}

TEST(ConntrackFollower, AnEntryEndsReportsOrForgetsItsFlow) {
  ConntrackEntry live = countedTcp(300, 7000);
  ConntrackEntry over = live;
  over.tcp_state = kCtTcpTimeWait;
  // A datagram flow whose counters stood still since its last activity.
  TrackedFlow quiet = flowOf(kProtoUdp, FlowState::allowed, true, kDatagramFlowIdle);
  quiet.bytes_out = live.orig_bytes;
  quiet.bytes_in = live.reply_bytes;
  TrackedFlow busy = quiet;
  busy.bytes_in = 10;
  TrackedFlow busyUnreported = busy;
  busyUnreported.reports = false;
  struct Case {
    const char* name;
    TrackedFlow flow;
    const ConntrackEntry* found;
    bool statistics;
    FollowOutcome outcome;
  };
  const Case cases[] = {
      {"a live entry between statistics", flowOf(kProtoTcp, FlowState::allowed, true, seconds(1)), &live, false,
       FollowOutcome::none},
      {"a live entry at statistics", flowOf(kProtoTcp, FlowState::allowed, true, seconds(1)), &live, true,
       FollowOutcome::statistics},
      {"a TCP entry that says it is over", flowOf(kProtoTcp, FlowState::allowed, true, seconds(1)), &over, false,
       FollowOutcome::closed},
      {"an entry gone between statistics", flowOf(kProtoTcp, FlowState::allowed, true, seconds(60)), nullptr, false,
       FollowOutcome::none},
      {"an entry gone at statistics", flowOf(kProtoTcp, FlowState::allowed, true, seconds(60)), nullptr, true,
       FollowOutcome::closed},
      {"a new flow's entry not there yet", flowOf(kProtoTcp, FlowState::allowed, true, seconds(1)), nullptr, true,
       FollowOutcome::none},
      {"a quiet datagram flow", quiet, &live, true, FollowOutcome::closed},
      {"a datagram flow whose counters grew", busy, &live, true, FollowOutcome::statistics},
      {"a datagram flow whose counters grew, between statistics", busy, &live, false, FollowOutcome::statistics},
      {"a datagram flow whose counters stood still, between statistics", quiet, &live, false, FollowOutcome::none},
      {"a datagram flow without reports whose counters grew, between statistics", busyUnreported, &live, false,
       FollowOutcome::none},
      {"a dropped flow past its linger, entry gone", flowOf(kProtoTcp, FlowState::dropped, false, kDroppedFlowLinger),
       nullptr, true, FollowOutcome::forgotten},
      {"a dropped flow past its linger, entry there", flowOf(kProtoTcp, FlowState::dropped, false, kDroppedFlowLinger),
       &live, true, FollowOutcome::none},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(followEntry(c.flow, c.found, roundAt(c.statistics)), c.outcome);
  }
}

TEST(ConntrackFollower, CountsAreTakenFromTheFlowsOwnSide) {
  ConntrackEntry entry = countedTcp(300, 7000);  // orig: from whoever sent the first packet
  for (const bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    TrackedFlow flow = flowOf(kProtoTcp, FlowState::allowed, true, seconds(5), inbound);
    (void)followEntry(flow, &entry, roundAt(true));
    EXPECT_EQ(flow.bytes_out, inbound ? 7000u : 300u);
    EXPECT_EQ(flow.bytes_in, inbound ? 300u : 7000u);
    EXPECT_EQ(flow.last_active, kT0);  // its counters grew
    // Unchanged counters leave it as active as it was.
    flow.last_active = kT0 - seconds(3);
    (void)followEntry(flow, &entry, roundAt(false));
    EXPECT_EQ(flow.last_active, kT0 - seconds(3));
  }
}

// Where sockets post their payload and their ends, tracking's IP bytes never
// replace a socket's count, and its word that a TCP flow is over waits one
// few rounds for the socket's own notice.
TEST(ConntrackFollower, ASocketsPayloadAndEndComeFirst) {
  const ConntrackEntry tracked = countedTcp(408, 700);
  ConntrackEntry payload = countedTcp(89, 300);
  payload.payload = true;
  FollowRound awaiting = roundAt(false);
  awaiting.awaits_socket_ends = true;

  TrackedFlow flow = flowOf(kProtoTcp, FlowState::allowed, true, seconds(1));
  (void)followEntry(flow, &tracked, awaiting);
  EXPECT_EQ(flow.bytes_out, 408u);  // no socket count yet: tracking's
  (void)followEntry(flow, &payload, awaiting);
  (void)followEntry(flow, &tracked, awaiting);
  EXPECT_EQ(flow.bytes_out, 89u);
  EXPECT_EQ(flow.bytes_in, 300u);

  ConntrackEntry over = tracked;
  over.tcp_state = kCtTcpTimeWait;
  for (std::uint8_t r = 0; r < kRoundsAwaitingSocketEnd; ++r)
    EXPECT_EQ(followEntry(flow, &over, awaiting), FollowOutcome::none) << "round " << int(r);
  EXPECT_EQ(followEntry(flow, &over, awaiting), FollowOutcome::closed);
  EXPECT_EQ(flow.bytes_out, 89u);
  // A datagram flow has no socket notice to wait for.
  ConntrackEntry datagrams = over;
  datagrams.protocol = kProtoUdp;
  datagrams.tcp_state.reset();
  TrackedFlow quiet = flowOf(kProtoUdp, FlowState::allowed, true, kDatagramFlowIdle);
  quiet.bytes_out = datagrams.orig_bytes;
  quiet.bytes_in = datagrams.reply_bytes;
  awaiting.statistics = true;
  EXPECT_EQ(followEntry(quiet, &datagrams, awaiting), FollowOutcome::closed);
}

// A source that posts ends is asked only at statistics rounds; followNow()
// has one run at once, not at the end of the interval.
// A closed datagram socket's flows, and only its: a connected one's by both
// ends; an unconnected one's by its local end, where one bound to every
// address takes any local address (IPv6's IPv4 peers too), never another
// port's or a TCP flow's.
TEST(ConntrackFollower, AClosedDatagramSocketOwnsTheFlowsOfItsEnds) {
  const auto ip = [](const char* text) { return *nolt_shared::IpAddress::parse(text); };
  const FlowKey inbound{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.2"), 40000}, true};
  const FlowKey outbound{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.3"), 53}, false};
  struct Case {
    const char* name;
    FlowKey flow;
    Endpoint local, remote;
    bool owned;
  };
  const Case cases[] = {
      {"an unconnected server's peer", inbound, {ip("198.18.0.1"), 5353}, {ip("0.0.0.0"), 0}, true},
      {"its flow out", outbound, {ip("198.18.0.1"), 5353}, {ip("0.0.0.0"), 0}, true},
      {"bound to every IPv4 address", inbound, {ip("0.0.0.0"), 5353}, {ip("0.0.0.0"), 0}, true},
      {"bound to every IPv6 address, an IPv4 peer", inbound, {ip("::"), 5353}, {ip("::"), 0}, true},
      {"another local address", inbound, {ip("198.18.0.9"), 5353}, {ip("0.0.0.0"), 0}, false},
      {"another port", inbound, {ip("198.18.0.1"), 5354}, {ip("0.0.0.0"), 0}, false},
      {"connected to that peer", outbound, {ip("198.18.0.1"), 5353}, {ip("198.18.0.3"), 53}, true},
      {"connected to another peer", outbound, {ip("198.18.0.1"), 5353}, {ip("198.18.0.4"), 53}, false},
      {"a TCP flow of the same ends",
       {kProtoTcp, outbound.local, outbound.remote, false},
       {ip("198.18.0.1"), 5353},
       {ip("0.0.0.0"), 0},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flowOfClosedSocket(c.flow, {c.local, c.remote, kT0}), c.owned);
  }
}

// A round after the notice ends the closed socket's flows that were judged
// before it, with tracking's counts, and leaves a flow judged since and the
// flows of another socket on the same port (another user's, both bound with
// SO_REUSEADDR): the kernel's notice names no owner, only the socket's
// cookie. A flow whose socket was never found ends with any by its ends.
TEST(ConntrackFollower, ARoundEndsTheFlowsOfAClosedDatagramSocket) {
  TrackedFlows flows;
  ConntrackFollower follower(flows, std::chrono::hours(1));
  const auto ip = [](const char* text) { return *nolt_shared::IpAddress::parse(text); };
  const FlowKey before{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.2"), 40000}, true};
  const FlowKey since{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.2"), 40001}, true};
  const FlowKey unfound{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.2"), 40002}, true};
  testing::ScriptedProvider provider;
  const auto closedOne = admitAllowed(flows, before);
  flows.inspect(flows.find(before), [](TrackedFlow& f) { f.socket_cookie = 41; });
  const auto unfoundOne = admitAllowed(flows, unfound);
  std::mutex mutex;
  std::condition_variable asked;
  bool closedNoticed = false;
  FollowSource source;
  source.find = [&](std::span<const FlowKey> keys)
      -> nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> {
    std::vector<std::optional<ConntrackEntry>> entries;
    for (const FlowKey& key : keys) {
      ConntrackEntry e;
      e.protocol = kProtoUdp;
      e.has_counters = e.payload = true;
      e.orig_bytes = key == before ? 300 : 1;
      e.reply_bytes = key == before ? 200 : 1;
      entries.emplace_back(e);
    }
    return entries;
  };
  follower.start(source, provider);
  // Another socket on the port first: it ends nothing of this socket's flow.
  follower.datagramSocketClosed({ip("198.18.0.1"), 5353}, {ip("0.0.0.0"), 0}, 42);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lock(provider.mutex);
    bool unfoundClosed = false;
    for (const auto& r : provider.reports) {
      if (r.flow == closedOne) {
        EXPECT_NE(r.event, nolt_platform::ReportEvent::flowClosed);
      }
      unfoundClosed = unfoundClosed || (r.flow == unfoundOne && r.event == nolt_platform::ReportEvent::flowClosed);
    }
    EXPECT_TRUE(unfoundClosed);
  }
  follower.datagramSocketClosed({ip("198.18.0.1"), 5353}, {ip("0.0.0.0"), 0}, 41);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto laterOne = admitAllowed(flows, since);
  for (int i = 0; i < 400 && !closedNoticed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(provider.mutex);
    for (const auto& r : provider.reports)
      closedNoticed = closedNoticed || (r.flow == closedOne && r.event == nolt_platform::ReportEvent::flowClosed);
  }
  follower.stop();
  ASSERT_TRUE(closedNoticed);
  std::lock_guard lock(provider.mutex);
  for (const auto& r : provider.reports) {
    // It tells what it carried, as any open datagram flow does, and goes on.
    if (r.flow == laterOne) {
      EXPECT_NE(r.event, nolt_platform::ReportEvent::flowClosed) << "a flow judged after the close ended with it";
    }
    if (r.flow != closedOne) continue;
    // An inbound flow: what came in is what it received.
    EXPECT_EQ(r.bytesInbound, 300u);
    EXPECT_EQ(r.bytesOutbound, 200u);
  }
}

// A server's datagram flow, whose socket stays open, tells what it carried
// within a second, long before the next statistics round; once it carries
// nothing more, nothing more is told.
TEST(ConntrackFollower, AnOpenDatagramFlowsCountsAreReportedWithinASecond) {
  TrackedFlows flows;
  ConntrackFollower follower(flows, std::chrono::hours(1));
  const auto ip = [](const char* text) { return *nolt_shared::IpAddress::parse(text); };
  const FlowKey served{kProtoUdp, {ip("198.18.0.1"), 5353}, {ip("198.18.0.2"), 40000}, true};
  const FlowKey stream{kProtoTcp, {ip("198.18.0.1"), 443}, {ip("198.18.0.2"), 40001}, true};
  testing::ScriptedProvider provider;
  for (const FlowKey& key : {served, stream}) (void)admitAllowed(flows, key);
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> tcpAsked{0};
  FollowSource source;
  source.posts_ends = true;
  source.find = [&](std::span<const FlowKey> keys)
      -> nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> {
    std::vector<std::optional<ConntrackEntry>> entries;
    for (const FlowKey& key : keys) {
      if (key.protocol == kProtoTcp) ++tcpAsked;
      ConntrackEntry e;
      e.protocol = key.protocol;
      e.has_counters = e.payload = true;
      e.orig_bytes = received.load();
      e.reply_bytes = 2 * received.load();
      entries.emplace_back(e);
    }
    return entries;
  };
  follower.start(source, provider);
  const auto reported = [&](std::uint64_t in) {
    std::lock_guard lock(provider.mutex);
    return std::count_if(provider.reports.begin(), provider.reports.end(), [&](const nolt_platform::FilterReport& r) {
      return r.event == nolt_platform::ReportEvent::statistics && r.bytesInbound == in;
    });
  };
  const auto awaited = [&](std::uint64_t in) {
    for (int i = 0; i < 300 && reported(in) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reported(in);
  };
  received = 100;
  EXPECT_EQ(awaited(100), 1);
  received = 250;
  EXPECT_EQ(awaited(250), 1);
  EXPECT_EQ(reported(100), 1);
  // Still 250: told once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  follower.stop();
  EXPECT_EQ(reported(250), 1);
  std::lock_guard lock(provider.mutex);
  for (const auto& r : provider.reports) EXPECT_EQ(r.bytesOutbound, 2 * r.bytesInbound);
  EXPECT_EQ(tcpAsked.load(), 0) << "a TCP flow is looked at between statistics rounds";
}

TEST(ConntrackFollower, FollowNowRunsAStatisticsRoundAtOnce) {
  TrackedFlows flows;
  ConntrackFollower follower(flows, std::chrono::hours(1));
  std::mutex mutex;
  std::condition_variable asked;
  int rounds = 0;
  FollowSource source;
  source.posts_ends = true;
  source.find =
      [&](std::span<const FlowKey>) -> nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> {
    {
      std::lock_guard lock(mutex);
      ++rounds;
    }
    asked.notify_all();
    return std::vector<std::optional<ConntrackEntry>>{};
  };
  testing::ScriptedProvider provider;
  follower.start(source, provider);
  follower.followNow();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(asked.wait_for(lock, std::chrono::seconds(10), [&] { return rounds == 1; }));
  lock.unlock();
  follower.stop();
}

// An accepted connection's flow ends with its own socket's notice. When its
// handshake's last ACK and its first data come in at once, the kernel also
// makes and destroys at once a socket that carried nothing, while the
// connection's own socket goes on: that notice ends nothing. A connection
// that closed having carried nothing still ends with it, whatever its ends
// lead to now (nothing, its listener, its own remains in TIME_WAIT).
TEST(ConntrackFollower, ANoticeEndsAnAcceptedConnectionOnlyWhenItIsOfItsOwnSocket) {
  const auto ip = [](const char* text) { return *nolt_shared::IpAddress::parse(text); };
  const FlowKey key{kProtoTcp, {ip("127.0.0.1"), 9400}, {ip("127.0.0.1"), 42094}, true};
  const auto socketOf = [&](std::uint8_t state, std::uint64_t cookie, std::uint64_t acked, std::uint64_t received) {
    DiagSocket s;
    s.family = AF_INET;
    s.state = state;
    s.local = key.local;
    s.remote = key.remote;
    s.cookie = cookie;
    s.bytes = nolt_platform::TcpByteCounts{acked, received, nolt_platform::TcpByteCounts::Sent{acked, 0}};
    return s;
  };
  DiagSocket listener = socketOf(10, 5, 0, 0);
  listener.remote = {ip("0.0.0.0"), 0};
  struct Case {
    const char* name;
    std::optional<DiagSocket> now;  // what the flow's ends lead to at the notice
    bool ends;
  };
  const Case cases[] = {
      {"the connection's own socket lives on", socketOf(1, 7, 40, 11), false},
      {"nothing", std::nullopt, true},
      {"the listener", listener, true},
      {"its own remains in TIME_WAIT", socketOf(6, 8, 0, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedFlows flows;
    ConntrackFollower follower(flows, std::chrono::hours(1));
    FollowSource source;
    source.posts_ends = true;
    source.find = [](std::span<const FlowKey> keys)
        -> nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> {
      return std::vector<std::optional<ConntrackEntry>>(keys.size());
    };
    testing::ScriptedProvider provider;
    follower.start(source, provider);
    const auto flow = admitAllowed(flows, key);
    const SocketEndLookups lookups{[](const FlowKey&) { return true; }, [&](const FlowKey&) { return c.now; }};
    // Closed before anything was sent or received.
    endFlowOfSocket(socketOf(7, 6, 0, 0), flows, follower, lookups);
    const auto first = provider.closedReportOf(flow);
    EXPECT_EQ(first.has_value(), c.ends);
    if (!c.ends) {
      // Its own socket's notice: its answer and request, and the peer's FIN.
      endFlowOfSocket(socketOf(7, 7, 40, 12), flows, follower, lookups);
      const auto closed = provider.closedReportOf(flow);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->bytesOutbound, 40u);
      EXPECT_EQ(closed->bytesInbound, 11u);
    } else if (first) {
      EXPECT_EQ(first->bytesOutbound, 0u);
      EXPECT_EQ(first->bytesInbound, 0u);
    }
    follower.stop();
  }
}

}  // namespace
}  // namespace nolt_extension
