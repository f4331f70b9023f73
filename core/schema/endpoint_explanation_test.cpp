/*
 * Pins down the offline explanation of remote endpoints with literal inputs and fully written-out
 * results. A table feeds one loop: each row's text is parsed to an address, explained once, and
 * every field of the result is compared with the row. Many rows sit just inside or just outside an
 * address block, so a wrong prefix length, or a wide block matched before a narrower one, changes
 * the expected key. A second test covers a port whose service comes from a different source than
 * the one the loop expects. The rows share no state, so their order does not matter.
 */
#include "core/schema/endpoint_explanation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nolt_intelligence::endpoint {
namespace {

using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::TransportProtocol;

constexpr TransportProtocol kTcp = TransportProtocol::tcp;
constexpr TransportProtocol kUdp = TransportProtocol::udp;
constexpr FlowDirection kOut = FlowDirection::outbound;
constexpr FlowDirection kIn = FlowDirection::inbound;

constexpr std::string_view kV4 = "iana.ipv4_special_registry";
constexpr std::string_view kV6 = "iana.ipv6_special_registry";
constexpr std::string_view kIana = "iana.service_names_port_numbers";
// A null block means the result must carry no block at all, as for global unicast addresses and
// for IPv6 "reserved" ones such as 4000::1.
constexpr const char* kNoBlock = nullptr;
constexpr const char* kNoService = nullptr;

// One input and its complete expected result. The port role has no field because the loop derives
// it from the direction.
struct Case {
  const char* address;
  std::uint16_t port;
  TransportProtocol transport;
  FlowDirection direction;
  const char* key;
  const char* block;
  std::string_view source;
  AddressScope scope;
  const char* service;
  // Written as {} in a row without a service; it must be empty exactly when the service is null.
  std::optional<ExplanationConfidence> confidence;
  // Order counts, since the vectors are compared element by element.
  std::vector<std::string_view> caveats;
};

TEST(EndpointExplanation, ClassifiesAddressesPortsAndCaveats) {
  using S = AddressScope;
  const auto M = ExplanationConfidence::kMedium;
  const auto L = ExplanationConfidence::kLow;
  // Expected in every row whose scope is not public; public rows carry `holder` instead, so each
  // row has exactly one of the two.
  const std::string_view noAttr = "address.no_public_attribution";
  // Accompanies each named service. It follows the mapped or NAT64 caveat and precedes the other
  // address caveats.
  const std::string_view conv = "port.convention_not_protocol";
  const std::string_view holder = "address.holder_not_operator";
  // clang-format off
  const Case cases[] = {
      {"255.255.255.255", 9, kUdp, kOut, "limited_broadcast", "255.255.255.255/32", kV4, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"240.0.0.1", 9, kUdp, kOut, "reserved", "240.0.0.0/4", kV4, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"224.0.0.251", 5353, kUdp, kOut, "local_network_multicast", "224.0.0.0/24", kV4, S::kMulticast, "mdns", M, {conv, noAttr}},
      {"239.1.2.3", 9, kUdp, kOut, "multicast", "224.0.0.0/4", kV4, S::kMulticast, kNoService, {}, {noAttr}},
      {"0.0.0.0", 9, kTcp, kOut, "this_network", "0.0.0.0/8", kV4, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"8.8.8.8", 53, kUdp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "dns", M, {conv, holder}},
      {"100.64.1.1", 443, kTcp, kOut, "shared", "100.64.0.0/10", kV4, S::kShared, "https", M, {conv, "address.carrier_nat_or_vpn", noAttr}},
      {"127.0.0.1", 8080, kTcp, kOut, "loopback", "127.0.0.0/8", kV4, S::kLoopback, "http_alternate", L, {conv, "address.possible_local_proxy", noAttr}},
      {"127.0.0.1", 8080, kTcp, kIn, "loopback", "127.0.0.0/8", kV4, S::kLoopback, kNoService, {}, {"port.peer_source_port", noAttr}},
      {"198.18.0.5", 443, kTcp, kOut, "benchmarking", "198.18.0.0/15", kV4, S::kSpecialPurpose, "https", M, {conv, noAttr, "address.possible_fake_ip"}},
      {"198.19.255.255", 1, kTcp, kOut, "benchmarking", "198.18.0.0/15", kV4, S::kSpecialPurpose, kNoService, {}, {noAttr, "address.possible_fake_ip"}},
      {"172.31.255.255", 22, kTcp, kOut, "private", "172.16.0.0/12", kV4, S::kPrivate, "ssh", M, {conv, noAttr}},
      {"172.32.0.1", 22, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "ssh", M, {conv, holder}},
      {"169.254.1.1", 9, kTcp, kOut, "link_local", "169.254.0.0/16", kV4, S::kLinkLocal, kNoService, {}, {noAttr}},
      {"::ffff:10.1.2.3", 9, kTcp, kOut, "private", "10.0.0.0/8", kV4, S::kPrivate, kNoService, {}, {"address.ipv4_mapped", noAttr}},
      {"::ffff:198.18.0.1", 9, kTcp, kOut, "benchmarking", "198.18.0.0/15", kV4, S::kSpecialPurpose, kNoService, {}, {"address.ipv4_mapped", noAttr, "address.possible_fake_ip"}},
      {"::", 9, kTcp, kOut, "unspecified", "::/128", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"::1", 9, kTcp, kOut, "loopback", "::1/128", kV6, S::kLoopback, kNoService, {}, {"address.possible_local_proxy", noAttr}},
      {"::10.1.2.3", 9, kTcp, kOut, "reserved", kNoBlock, kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"64:ff9b::c633:6401", 443, kTcp, kOut, "nat64", "64:ff9b::/96", kV6, S::kSpecialPurpose, "https", M, {"address.nat64_embeds_ipv4", conv, noAttr}},
      {"100::1", 9, kTcp, kOut, "discard_only", "100::/64", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"2001:0:1::1", 9, kTcp, kOut, "teredo", "2001::/32", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"2001:100::1", 9, kTcp, kOut, "ietf_protocol_assignments", "2001::/23", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"2001:200::1", 9, kTcp, kOut, "global_unicast", kNoBlock, kV6, S::kPublic, kNoService, {}, {holder}},
      {"2001:db8::1", 9, kTcp, kOut, "documentation", "2001:db8::/32", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"3fff::1", 9, kTcp, kOut, "documentation", "3fff::/20", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"3fff:1000::1", 9, kTcp, kOut, "global_unicast", kNoBlock, kV6, S::kPublic, kNoService, {}, {holder}},
      {"2002::1", 9, kTcp, kOut, "6to4", "2002::/16", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"5f00::1", 9, kTcp, kOut, "srv6_sid", "5f00::/16", kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"fd12::1", 9, kTcp, kOut, "unique_local", "fc00::/7", kV6, S::kPrivate, kNoService, {}, {noAttr}},
      {"febf::1", 9, kTcp, kOut, "link_local", "fe80::/10", kV6, S::kLinkLocal, kNoService, {}, {noAttr}},
      {"fec0::1", 9, kTcp, kOut, "reserved", kNoBlock, kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      {"ff02::fb", 5353, kUdp, kOut, "link_local_multicast", "ff02::/16", kV6, S::kMulticast, "mdns", M, {conv, noAttr}},
      {"ff05::1", 9, kUdp, kOut, "multicast", "ff00::/8", kV6, S::kMulticast, kNoService, {}, {noAttr}},
      {"2606:4700::1", 443, kUdp, kOut, "global_unicast", kNoBlock, kV6, S::kPublic, "quic", M, {conv, holder}},
      {"4000::1", 9, kTcp, kOut, "reserved", kNoBlock, kV6, S::kSpecialPurpose, kNoService, {}, {noAttr}},
      // Ports.
      {"8.8.8.8", 0, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, kNoService, {}, {holder}},
      {"8.8.8.8", 443, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "https", M, {conv, holder}},
      {"8.8.8.8", 853, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "dns_over_tls", M, {conv, holder}},
      {"8.8.8.8", 853, kUdp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "dns_over_quic", M, {conv, holder}},
      {"8.8.8.8", 5353, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, kNoService, {}, {holder}},
      {"8.8.8.8", 80, kUdp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, kNoService, {}, {holder}},
      {"8.8.8.8", 1080, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "socks", L, {conv, holder}},
      {"8.8.8.8", 8443, kTcp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "https_alternate", L, {conv, holder}},
      {"8.8.8.8", 3389, kUdp, kOut, "global_unicast", kNoBlock, kV4, S::kPublic, "rdp", M, {conv, holder}},
      {"8.8.8.8", 443, kTcp, kIn, "global_unicast", kNoBlock, kV4, S::kPublic, kNoService, {}, {"port.peer_source_port", holder}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    const auto address = nolt_shared::IpAddress::parse(c.address);
    // A failed parse ends the whole test here, before value() is reached; the later rows then do
    // not run. The EXPECT checks below let the loop continue.
    ASSERT_TRUE(address.ok());
    const EndpointExplanation e = explain_endpoint(address.value(), c.port, c.transport, c.direction);
    EXPECT_EQ(e.address_block_key, c.key);
    // Turns the null pointer into an empty optional, so an absent block is distinct from an empty
    // string.
    EXPECT_EQ(e.address_block, c.block ? std::optional<std::string>(c.block) : std::nullopt);
    EXPECT_EQ(e.address_source, c.source);
    EXPECT_EQ(e.address_scope, c.scope);
    EXPECT_EQ(e.port_role, c.direction == kIn ? PortRole::kRemoteClient : PortRole::kRemoteService);
    EXPECT_EQ(e.service_key, c.service ? std::optional<std::string_view>(c.service) : std::nullopt);
    // Every service in the table must name this one source, and a row without a service must leave
    // it empty.
    EXPECT_EQ(e.service_source, c.service ? kIana : std::string_view());
    EXPECT_EQ(e.service_confidence, c.confidence);
    EXPECT_EQ(e.caveat_keys, c.caveats);
  }
}

// This case cannot be a table row, because the loop expects `kIana` as the source of each named
// service. Only the three service fields are checked here.
TEST(EndpointExplanation, ApplePushComesFromThePlatformMakersList) {
  const auto address = nolt_shared::IpAddress::parse("17.57.144.10");
  ASSERT_TRUE(address.ok());
  const EndpointExplanation e = explain_endpoint(address.value(), 5223, kTcp, kOut);
  EXPECT_EQ(e.service_key, std::optional<std::string_view>("apple_push"));
  EXPECT_EQ(e.service_source, "apple.support_ports");
  EXPECT_EQ(e.service_confidence, ExplanationConfidence::kMedium);
}

}  // namespace
}  // namespace nolt_intelligence::endpoint
