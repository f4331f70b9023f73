/*
 * Checks the header parser against packets put together by the Packet builder, and the flow keys
 * made from parsed echo requests. Each test walks a table of named cases, and SCOPED_TRACE puts
 * the case's name into a failure. The tables cover what is read in full, what is read without
 * ports or a flow, and what is refused outright.
 */
#include "extension/netfilter/packet_headers.h"

#include "extension/netfilter/flow_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "extension/netfilter/packet_builder.h"

namespace nolt_extension {
namespace {

using testing::Packet;

TEST(PacketHeaders, ReadsAddressesPortsAndPayload) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* source;
    const char* destination;
    std::uint8_t protocol;
    std::optional<std::uint16_t> sport, dport;
    std::size_t payload;
  };
  // The protocol is expected even where the ports are not. The headers-only copy keeps 40 bytes,
  // exactly the IP and TCP headers, so its ports are read and its payload is empty. Cut to 30,
  // only 10 of the 20 TCP header bytes remain, and the ports are withheld although their own bytes
  // are present.
  const Case cases[] = {
      {"IPv4 TCP", Packet::v4("10.0.0.1", "10.0.0.2").tcp(40000, 443).payload(5).bytes(), "10.0.0.1", "10.0.0.2",
       kProtoTcp, 40000, 443, 5},
      {"IPv4 UDP", Packet::v4("10.0.0.1", "8.8.8.8").udp(5353, 53).payload(12).bytes(), "10.0.0.1", "8.8.8.8",
       kProtoUdp, 5353, 53, 12},
      {"IPv4 with options", Packet::v4("10.0.0.1", "10.0.0.2").options(8).udp(1, 2).bytes(), "10.0.0.1", "10.0.0.2",
       kProtoUdp, 1, 2, 0},
      {"IPv4 later fragment: no ports", Packet::v4("10.0.0.1", "10.0.0.2").fragmentOffset(1).udp(1, 2).bytes(),
       "10.0.0.1", "10.0.0.2", kProtoUdp, std::nullopt, std::nullopt, 0},
      {"IPv4 ICMP: no ports", Packet::v4("10.0.0.1", "10.0.0.2").protocol(1).payload(8).bytes(), "10.0.0.1", "10.0.0.2",
       1, std::nullopt, std::nullopt, 0},
      {"IPv4 headers-only copy", Packet::v4("10.0.0.1", "10.0.0.2").tcp(1, 2).payload(100).truncatedTo(40).bytes(),
       "10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2, 0},
      {"IPv4 TCP cut inside its header", Packet::v4("10.0.0.1", "10.0.0.2").tcp(1, 2).truncatedTo(30).bytes(),
       "10.0.0.1", "10.0.0.2", kProtoTcp, std::nullopt, std::nullopt, 0},
      {"IPv6 TCP", Packet::v6("2001:db8::1", "2001:db8::2").tcp(1234, 80).payload(3).bytes(), "2001:db8::1",
       "2001:db8::2", kProtoTcp, 1234, 80, 3},
      {"IPv6 behind hop-by-hop and destination options",
       Packet::v6("fe80::1", "ff02::1").extension(0).extension(60).udp(546, 547).bytes(), "fe80::1", "ff02::1",
       kProtoUdp, 546, 547, 0},
      {"IPv6 later fragment", Packet::v6("::1", "::1").fragment(8).udp(1, 2).bytes(), "::1", "::1", kProtoUdp,
       std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload points into `c.bytes`, so the bytes are kept in the table and not passed as a
    // temporary.
    const auto h = parsePacketHeaders(c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source.to_string(), c.source);
    EXPECT_EQ(h->destination.to_string(), c.destination);
    EXPECT_EQ(h->protocol, c.protocol);
    EXPECT_EQ(h->source_port, c.sport);
    EXPECT_EQ(h->destination_port, c.dport);
    EXPECT_EQ(h->payload.size(), c.payload);
  }
}

// An echo request has no ports, so its identifier stands in as the local port and the remote port
// is 0. Only an outgoing request makes a flow.
TEST(PacketHeaders, AnOutgoingEchoRequestIsAFlowKeyedByItsIdentifier) {
  // A whole ICMP message, given to the builder as payload: type 8, identifier 0x1234 in bytes 4
  // and 5, sequence 1, then the data.
  const std::vector<std::uint8_t> request = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  std::vector<std::uint8_t> request6 = request;
  // ICMPv6 numbers its echo request 128, so type 8 under ICMPv6 must give no flow, which a case
  // below checks.
  request6[0] = 128;
  std::vector<std::uint8_t> reply = request;
  reply[0] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool inbound;
    std::optional<std::uint16_t> local_port;  // nothing: no flow
  };
  // The cut message has 5 of the 8 header bytes: its type byte is there, but nothing is read from
  // an incomplete header.
  const Case cases[] = {
      {"IPv4 echo request out", Packet::v4("10.0.0.1", "10.0.0.2").protocol(kProtoIcmp).payload(request).bytes(), false,
       0x1234},
      {"IPv6 echo request out",
       Packet::v6("2001:db8::1", "2001:db8::2").protocol(kProtoIcmpV6).payload(request6).bytes(), false, 0x1234},
      {"an echo request coming in is the kernel's to answer",
       Packet::v4("10.0.0.2", "10.0.0.1").protocol(kProtoIcmp).payload(request).bytes(), true, std::nullopt},
      {"an echo reply is no new flow", Packet::v4("10.0.0.1", "10.0.0.2").protocol(kProtoIcmp).payload(reply).bytes(),
       false, std::nullopt},
      {"an IPv4 type number in ICMPv6 is no echo request",
       Packet::v6("::1", "::1").protocol(kProtoIcmpV6).payload(request).bytes(), false, std::nullopt},
      {"cut inside the echo header",
       Packet::v4("10.0.0.1", "10.0.0.2").protocol(kProtoIcmp).payload({8, 0, 0, 0, 0x12}).bytes(), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = parsePacketHeaders(c.bytes);
    // Packets that make no flow must still parse; the missing key has to come from flowKeyOf(),
    // not from a refused header.
    ASSERT_TRUE(h);
    const auto key = flowKeyOf(*h, c.inbound);
    ASSERT_EQ(key.has_value(), c.local_port.has_value());
    // The check above has already settled that no flow was expected here, and there is no key to
    // look into.
    if (!key) continue;
    EXPECT_EQ(key->protocol, h->protocol);
    EXPECT_EQ(key->local, (Endpoint{h->source, *c.local_port}));
    EXPECT_EQ(key->remote, (Endpoint{h->destination, 0}));
    EXPECT_FALSE(key->inbound);
  }
}

// Only a broken IP header is refused; the cut transport headers of the first test still gave their
// addresses.
TEST(PacketHeaders, RefusesWhatIsNotAnIpHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The builder's bare IPv4 packet is 20 bytes long. Four header words claim 16, below the
  // minimum; fifteen claim 60, past both the total length and the bytes present. The cuts to 19
  // and 39 bytes each fall one short of the smallest header.
  const Case cases[] = {
      {"empty", {}},
      {"version 5", {0x50, 0, 0, 20}},
      {"IPv4 shorter than 20 bytes", Packet::v4("1.1.1.1", "2.2.2.2").truncatedTo(19).bytes()},
      {"IPv4 header length below 20", Packet::v4("1.1.1.1", "2.2.2.2").headerWords(4).bytes()},
      {"IPv4 header length past the bytes", Packet::v4("1.1.1.1", "2.2.2.2").headerWords(15).bytes()},
      {"IPv6 shorter than 40 bytes", Packet::v6("::1", "::2").truncatedTo(39).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePacketHeaders(c.bytes));
  }
}

}  // namespace
}  // namespace nolt_extension
