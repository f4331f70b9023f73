#include "extension/netfilter/tracked_flows.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using nolt_platform::FlowVerdict;
using Clock = TrackedFlows::Clock;
const auto kT0 = Clock::time_point{} + std::chrono::hours(1);

FlowKey tcpTo(std::uint16_t port) {
  const auto loopback = *nolt_shared::IpAddress::parse("127.0.0.1");
  return FlowKey{kProtoTcp, {loopback, 40000}, {loopback, port}, false};
}

// A new flow of `port` holding packet 1, named for the provider.
std::pair<TrackedFlows::FlowPtr, nolt_platform::SocketFlowRef> deciding(TrackedFlows& flows, std::uint16_t port) {
  auto admitted = flows.admitPacket(tcpTo(port), 1000, 1, kT0);
  auto described = std::make_shared<nolt_platform::SocketFlow>();
  if (admitted.flow) flows.attach(admitted.flow, described);
  return {admitted.flow, described};
}

TEST(TrackedFlows, APacketOfAKnownFlowGetsItsVerdictOrWaitsWithIt) {
  TrackedFlows flows;
  const auto [flow, ref] = deciding(flows, 80);
  ASSERT_TRUE(flow);
  // Undecided: held with the flow up to the cap, dropped beyond it without a
  // word (a refusal would fail an allowed program's stream).
  for (std::uint32_t id = 2; id <= kMaxWaitingPackets; ++id) {
    const auto admitted = flows.admitPacket(tcpTo(80), 1000, id, kT0);
    ASSERT_TRUE(admitted.known);
    EXPECT_FALSE(admitted.verdict) << id;
    EXPECT_FALSE(admitted.flow);
  }
  EXPECT_EQ(flows.admitPacket(tcpTo(80), 1000, 999, kT0).verdict, Verdict::discard);

  const auto settled = flows.settle(flow, FlowVerdict::allow());
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->verdict, Verdict::accept);
  EXPECT_EQ(settled->held.size(), kMaxWaitingPackets);
  EXPECT_EQ(flows.admitPacket(tcpTo(80), 1000, 1000, kT0).verdict, Verdict::accept);

  EXPECT_EQ(flows.dropByProvider(ref), flow);
  EXPECT_EQ(flows.admitPacket(tcpTo(80), 1000, 1001, kT0).verdict, Verdict::drop);
}

// A datagram sent on an allowed flow waits for its sender to be named when
// the flow knows whom it was judged for; an answer coming in, a stream's
// packet, or a flow judged for nobody gets the flow's verdict at once.
TEST(TrackedFlows, ADatagramSentOnAnAllowedFlowAsksForItsSender) {
  const auto loopback = *nolt_shared::IpAddress::parse("127.0.0.1");
  const FlowKey udp{kProtoUdp, {loopback, 40000}, {loopback, 53}, false};
  const JudgedSender launcher{4242, 7, 99};
  TrackedFlows flows;
  const auto admitted = flows.admitPacket(udp, 1000, 1, kT0, true);
  ASSERT_TRUE(admitted.flow);
  flows.attach(admitted.flow, std::make_shared<nolt_platform::SocketFlow>());
  ASSERT_TRUE(flows.settle(admitted.flow, FlowVerdict::allow()));
  // Judged for nobody yet: the verdict stands.
  EXPECT_EQ(flows.admitPacket(udp, 1000, 2, kT0, true).verdict, Verdict::accept);

  ASSERT_TRUE(flows.judgedFor(admitted.flow, {}, launcher));
  const auto sent = flows.admitPacket(udp, 1000, 3, kT0, true);
  EXPECT_TRUE(sent.known);
  EXPECT_FALSE(sent.verdict);
  EXPECT_EQ(sent.sent_on, admitted.flow);
  EXPECT_EQ(sent.judged_for, launcher);
  EXPECT_EQ(flows.admitPacket(udp, 1000, 4, kT0, false).verdict, Verdict::accept) << "an answer";
  const auto [stream, ref] = deciding(flows, 80);
  ASSERT_TRUE(flows.settle(stream, FlowVerdict::allow()));
  ASSERT_TRUE(flows.judgedFor(stream, {}, launcher));
  EXPECT_EQ(flows.admitPacket(tcpTo(80), 1000, 5, kT0, true).verdict, Verdict::accept);

  // Judged again by another reader meanwhile: the older judgement does not
  // overwrite it.
  const JudgedSender exec{4242, 7, 100}, handed{4343, 7, 101};
  EXPECT_TRUE(flows.judgedFor(admitted.flow, launcher, exec));
  EXPECT_FALSE(flows.judgedFor(admitted.flow, launcher, handed));
  EXPECT_EQ(flows.admitPacket(udp, 1000, 6, kT0, true).judged_for, exec);
}

TEST(TrackedFlows, ADropByTheProviderWhileDecidingOutlastsTheDecision) {
  for (const FlowVerdict& decided : {FlowVerdict::allowWithReports(), FlowVerdict::pause()}) {
    TrackedFlows flows;
    const auto [flow, ref] = deciding(flows, 443);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flows.dropByProvider(ref), flow);
    const auto settled = flows.settle(flow, decided);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->verdict, Verdict::drop);
    EXPECT_EQ(settled->held, std::vector<std::uint32_t>{1});
    EXPECT_EQ(flow->state, FlowState::dropped);
  }
}

TEST(TrackedFlows, AResumeThatBeatsThePauseSettlesTheFlowWhenItPauses) {
  TrackedFlows flows;
  const auto [flow, ref] = deciding(flows, 443);
  ASSERT_TRUE(flow);
  // Still deciding: kept for the pause, nothing to settle yet.
  EXPECT_FALSE(flows.takeResume(ref, FlowVerdict::drop()));
  const auto settled = flows.settle(flow, FlowVerdict::pause());
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->verdict, Verdict::drop);
  EXPECT_EQ(settled->held, std::vector<std::uint32_t>{1});
  EXPECT_EQ(flow->state, FlowState::dropped);
}

TEST(TrackedFlows, APausedFlowIsSettledByItsResumeOnce) {
  TrackedFlows flows;
  const auto [flow, ref] = deciding(flows, 443);
  ASSERT_TRUE(flow);
  EXPECT_FALSE(flows.settle(flow, FlowVerdict::pause()));
  EXPECT_FALSE(flows.admitPacket(tcpTo(443), 1000, 2, kT0).verdict);  // waits with its paused flow

  ASSERT_EQ(flows.takeResume(ref, FlowVerdict::allowWithReports()), flow);
  const auto settled = flows.settle(flow, FlowVerdict::allowWithReports());
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->held, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(flow->reports);
  // Judged now: a second resume finds nothing to settle.
  EXPECT_FALSE(flows.takeResume(ref, FlowVerdict::drop()));
  EXPECT_EQ(flow->state, FlowState::allowed);
}

TEST(TrackedFlows, AFlowThatLeftTheTableIsNoLongerFoundByTheProvidersCalls) {
  TrackedFlows flows(4);  // a user's share: one flow
  const auto [first, first_ref] = deciding(flows, 1);
  ASSERT_TRUE(flows.settle(first, FlowVerdict::allow()));
  // The user's next flow pushes the judged one out.
  const auto [second, second_ref] = deciding(flows, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(flows.evicted(), 1u);
  EXPECT_FALSE(flows.dropByProvider(first_ref));
  // Its share holds only an undecided flow: the next is judged untracked.
  const auto untracked = flows.admitPacket(tcpTo(3), 1000, 7, kT0);
  EXPECT_TRUE(untracked.untracked);
  EXPECT_FALSE(untracked.flow);
  EXPECT_EQ(flows.untracked(), 1u);

  flows.forget(second);
  EXPECT_FALSE(flows.find(tcpTo(2)));
  EXPECT_FALSE(flows.takeResume(second_ref, FlowVerdict::allow()));
  EXPECT_FALSE(flows.dropByProvider(second_ref));
}

TEST(TrackedFlows, AFlowTheKernelStartedHoldsNoPacketAndTheQueuesFlowWins) {
  TrackedFlows flows;
  const auto started = flows.admitStarted(tcpTo(80), 1000, kT0);
  ASSERT_TRUE(started.flow);
  EXPECT_TRUE(started.flow->waiting.empty());
  const auto settled = flows.settle(started.flow, FlowVerdict::drop());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->held.empty());

  ASSERT_TRUE(deciding(flows, 443).first);
  const auto again = flows.admitStarted(tcpTo(443), 1000, kT0);
  EXPECT_TRUE(again.known);
  EXPECT_FALSE(again.flow);
}

}  // namespace
}  // namespace nolt_extension
