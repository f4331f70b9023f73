#include <gtest/gtest.h>

#include <memory>

#include "extension/attribution/flow_attribution_fakes.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/netfilter_filter_host.h"

namespace nolt_extension {
namespace {

nolt_shared::IpAddress ip(const char* text) { return *nolt_shared::IpAddress::parse(text); }

nolt_shared::AuditToken tokenOf(std::uint32_t pid, std::uint64_t inode) {
  nolt_shared::AuditToken token;
  token.euid = 1000;
  token.pid = pid;
  token.startTime = 4242;
  token.device = 64768;
  token.inode = inode;
  return token;
}

// The host names a new flow's holders through its attribution alone: no
// queue, no kernel program, no root.
TEST(NetfilterFilterHost, DescribesANewFlowForWhomTheAttributionNames) {
  const FlowKey tcpOut{kProtoTcp, Endpoint{ip("10.0.0.2"), 40000}, Endpoint{ip("192.0.2.7"), 443}, false};
  const FlowKey udpOut{kProtoUdp, Endpoint{ip("10.0.0.2"), 40001}, Endpoint{ip("192.0.2.8"), 53}, false};
  const FlowKey tcpIn{kProtoTcp, Endpoint{ip("10.0.0.2"), 22}, Endpoint{ip("192.0.2.9"), 50000}, true};
  const auto sender = tokenOf(311, 9001);
  const auto child = tokenOf(312, 9001);

  auto fake = std::make_unique<testing::FakeFlowAttribution>();
  fake->name(udpOut, {sender, {child}});
  testing::FakeFlowAttribution& attribution = *fake;
  NetfilterFilterHost host(NetfilterHostConfig{}, std::move(fake));

  struct Case {
    const char* name;
    FlowKey key;
    bool unknown;
    std::optional<std::string> token;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      // Gone before the look, or never found: an unknown program's, not a pass.
      {"outbound, nobody named", tcpOut, true, std::nullopt, {}},
      {"outbound, named with a child holding it too", udpOut, false, sender.bytes(), {child.bytes()}},
      // Inbound flows are the listener's: nobody named is no unknown sender.
      {"inbound, nobody named", tcpIn, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flow = host.describe(c.key, 1000, 0);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->ownerUnknown, c.unknown);
    EXPECT_EQ(flow->sourceProcessAuditToken, c.token);
    EXPECT_EQ(flow->otherHolderAuditTokens, c.others);
    EXPECT_EQ(flow->socketProtocol, c.key.protocol);
    ASSERT_TRUE(flow->remoteEndpoint);
    EXPECT_EQ(flow->remoteEndpoint->address, c.key.remote.address.to_string());
    EXPECT_EQ(flow->direction,
              c.key.inbound ? nolt_platform::TrafficDirection::inbound : nolt_platform::TrafficDirection::outbound);
  }
  EXPECT_EQ(attribution.asked(), 3u);
}

// A flow the kernel decided is described for the sender the attribution
// names from the kernel's record: the instance it shows, nobody when that pid
// runs another instance by now, or, gone already, the sender as the kernel
// saw it; the outright verdict's file names the program whatever became of it.
TEST(NetfilterFilterHost, DescribesADecidedFlowForTheSenderTheKernelRecorded) {
  const auto running = tokenOf(411, 7001);
  auto fake = std::make_unique<testing::FakeFlowAttribution>();
  fake->nameInstance(411, running);
  fake->nameInstance(412, std::nullopt);
  testing::FakeFlowAttribution& attribution = *fake;
  NetfilterFilterHost host(NetfilterHostConfig{}, std::move(fake));
  nolt_platform::OutrightVerdict blocked;
  blocked.path = "/usr/bin/blocked-tool";
  blocked.file.device = 64768;
  blocked.file.inode = 7002;
  blocked.kind = nolt_platform::OutrightVerdict::Kind::block;
  host.setOutrightVerdicts({blocked});

  const auto kernelFlow = [](std::uint32_t tgid, std::uint64_t inode, bool udp) {
    KernelFlow k;
    k.socketCookie = 90;
    k.tgid = tgid;
    k.uid = 1000;
    k.device = 64768;
    k.inode = inode;
    k.startTicks = 5151;
    k.udp = udp;
    k.address = ip("192.0.2.7");
    k.port = 443;
    k.localAddress = ip("10.0.0.2");
    k.localPort = 40000;
    return k;
  };
  nolt_shared::AuditToken gone;
  gone.euid = 1000;
  gone.pid = 413;
  gone.startTime = 5151;
  gone.device = 64768;
  gone.inode = 7002;

  struct Case {
    const char* name;
    KernelFlow flow;
    std::optional<std::string> token;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"the instance the attribution shows", kernelFlow(411, 7001, false), running.bytes(), std::nullopt},
      {"that pid runs another instance by now", kernelFlow(412, 7001, true), std::nullopt, std::nullopt},
      {"gone, with the blocking verdict's file", kernelFlow(413, 7002, false), gone.bytes(), "/usr/bin/blocked-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flow = host.describeKernel(c.flow);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->sourceProcessAuditToken, c.token);
    EXPECT_EQ(flow->sourceExecutablePath, c.path);
    EXPECT_FALSE(flow->ownerUnknown);
    EXPECT_EQ(flow->direction, nolt_platform::TrafficDirection::outbound);
    EXPECT_EQ(flow->socketProtocol, c.flow.udp ? kProtoUdp : kProtoTcp);
    ASSERT_TRUE(flow->remoteEndpoint);
    EXPECT_EQ(flow->remoteEndpoint->address, "192.0.2.7");
    EXPECT_EQ(flow->remoteEndpoint->port, "443");
  }
  EXPECT_EQ(attribution.asked(), 3u);
}

// An open flow (one an earlier run let start) is described for whom the
// attribution names; one it cannot name is no flow to judge once its socket
// is gone, which, stopped, the host takes every socket to be.
TEST(NetfilterFilterHost, DescribesAnOpenFlowOnlyWhileSomebodyHoldsIt) {
  const FlowKey named{kProtoTcp, Endpoint{ip("10.0.0.2"), 40010}, Endpoint{ip("192.0.2.7"), 443}, false};
  const FlowKey unnamed{kProtoTcp, Endpoint{ip("10.0.0.2"), 40011}, Endpoint{ip("192.0.2.7"), 443}, false};
  const FlowKey inbound{kProtoTcp, Endpoint{ip("10.0.0.2"), 22}, Endpoint{ip("192.0.2.9"), 50000}, true};
  const auto holder = tokenOf(511, 8001);
  auto fake = std::make_unique<testing::FakeFlowAttribution>();
  fake->name(named, {holder, {}});
  NetfilterFilterHost host(NetfilterHostConfig{}, std::move(fake));

  const auto described = host.describeOpen(OpenFlow{named, 1000, 0});
  ASSERT_TRUE(described);
  EXPECT_EQ(described->sourceProcessAuditToken, holder.bytes());
  EXPECT_FALSE(described->ownerUnknown);
  EXPECT_FALSE(host.describeOpen(OpenFlow{unnamed, 1000, 0}));
  // A listener's flow: nobody named is nobody unknown.
  const auto accepted = host.describeOpen(OpenFlow{inbound, 1000, 0});
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->sourceProcessAuditToken);
  EXPECT_EQ(accepted->direction, nolt_platform::TrafficDirection::inbound);
}

}  // namespace
}  // namespace nolt_extension
