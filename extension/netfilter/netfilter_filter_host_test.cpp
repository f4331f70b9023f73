#include <gtest/gtest.h>

#include <memory>

#include "extension/attribution/flow_attribution_fakes.h"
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

}  // namespace
}  // namespace nolt_extension
