/*
 * Checks how kernel counts are turned into payload: first the two pure calculations, each through
 * a table of cases, then countPayload() over a list of four flows. A failing row is reported by
 * its name. The last test replaces the socket lookup with a lambda that also counts its calls, so
 * it checks when a socket is asked as well as what is written back to the entries.
 */
#include "extension/netfilter/payload_counts.h"

#include <gtest/gtest.h>

#include <limits>

namespace nolt_extension {
namespace {

using nolt_platform::TcpByteCounts;

TEST(PayloadCounts, ADatagramFlowsPayloadLeavesOutEachDatagramsHeaders) {
  struct Case {
    const char* name;
    std::uint64_t bytes, packets;
    bool v6;
    std::uint64_t payload;
  };
  // Multiplying this packet count by the header size would wrap around 64 bits. The function
  // compares it with bytes / header before it multiplies, so the row gives 0.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Headers take 28 bytes over IPv4 and 48 over IPv6: 77 - 28 = 49 and 168 - 48 = 120. For 27
  // bytes, 27 / 28 is 0, so one packet is already too many and the result is 0, not a wrapped
  // subtraction.
  const Case cases[] = {
      {"a DNS query over IPv4", 77, 1, false, 49},
      {"its answer over IPv6", 168, 1, true, 120},
      {"a stream of 200 datagrams", 200 * 1028, 200, false, 200'000},
      {"empty datagrams", 56, 2, false, 0},
      {"nothing yet", 0, 0, false, 0},
      {"fewer bytes than headers", 27, 1, false, 0},
      {"a packet count past any byte count", kMax, kMax, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(datagramPayload(c.bytes, c.packets, c.v6), c.payload) << c.name;
}

TEST(PayloadCounts, ATcpSocketsPayloadCountsEachByteOnce) {
  using Sent = TcpByteCounts::Sent;
  struct Case {
    const char* name;
    TcpByteCounts counts;
    bool accepted, peer_fin;
    std::uint64_t sent, received;
  };
  // Counts read acknowledged, received, then sent with its resent part. First row: 91 less the SYN
  // is 90, capped by the 89 bytes sent, which drops the FIN; 301 received less the peer's FIN is
  // 300. In the reset row the 400 acknowledged cap the 1000 sent. In the last row resent is
  // clamped to the 10 sent, which leaves 0.
  const Case cases[] = {
      // What sockets said as they were destroyed.
      {"a connecting socket that closed after its peer", {91, 301, Sent{89, 0}}, false, true, 89, 300},
      {"a connecting socket that closed first", {91, 300, Sent{89, 0}}, false, false, 89, 300},
      {"an accepted socket", {301, 90, Sent{300, 0}}, true, true, 300, 89},
      {"a resent segment", {1001, 0, Sent{1500, 500}}, false, false, 1000, 0},
      {"data never acknowledged, then a reset", {401, 0, Sent{1000, 0}}, false, false, 400, 0},
      {"a refused connect", {0, 0, Sent{0, 0}}, false, false, 0, 0},
      {"a peer's FIN and nothing else", {1, 1, Sent{0, 0}}, false, true, 0, 0},
      {"a live socket", {5001, 6, Sent{5000, 0}}, false, false, 5000, 6},
      {"an older kernel's counts, FIN acknowledged", {91, 300, std::nullopt}, false, false, 90, 300},
      {"resent more than counted sent", {1, 0, Sent{10, 20}}, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PayloadCounts p = tcpPayload(c.counts, c.accepted, c.peer_fin);
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(p.received, c.received);
  }
}

TEST(PayloadCounts, TrackingsCountersBecomeThePayloadOrStayForWantOfASocket) {
  const auto a = *nolt_shared::IpAddress::parse("198.18.0.1");
  const auto b = *nolt_shared::IpAddress::parse("198.18.0.2");
  const FlowKey udp{kProtoUdp, {a, 5000}, {b, 53}, false};
  const FlowKey tcp{kProtoTcp, {a, 40000}, {b, 80}, false};
  const FlowKey accepted{kProtoTcp, {a, 80}, {b, 40001}, true};
  const FlowKey gone{kProtoTcp, {a, 40002}, {b, 80}, false};
  ConntrackEntry counted;
  counted.has_counters = true;
  counted.orig_bytes = 1000;
  counted.reply_bytes = 2000;
  counted.orig_packets = 10;
  counted.reply_packets = 12;
  ConntrackEntry udp_entry = counted;
  udp_entry.protocol = kProtoUdp;
  ConntrackEntry tcp_entry = counted;
  tcp_entry.protocol = kProtoTcp;
  ConntrackEntry ended = tcp_entry;
  ended.tcp_state = kCtTcpTimeWait;
  const std::vector<FlowKey> keys{udp, tcp, accepted, gone};
  int asked = 0;
  const TcpCountsOf sockets = [&](const FlowKey& key) -> std::optional<DiagSocket> {
    ++asked;
    if (key == gone) return std::nullopt;
    DiagSocket s;
    // State 1 is none of those peerFinTakenIn() accepts, so only the accepted flow has a byte
    // taken off its received count.
    s.state = key.inbound ? kTcpCloseWait : 1;
    // Both directions share these counts. Connecting: min(301 - 1, 310) = 300 sent, 51 received.
    // Accepted: min(301, 310) = 301 sent, 51 - 1 = 50 received.
    s.bytes = nolt_platform::TcpByteCounts{301, 51, nolt_platform::TcpByteCounts::Sent{310, 0}};
    return s;
  };
  struct Case {
    const char* name;
    bool statistics;
    ConntrackEntry tcp;
    int asked;
  };
  // The UDP flow asks for no socket in any round, so 3 stands for the three TCP keys, the gone one
  // included.
  const Case cases[] = {{"a statistics round", true, tcp_entry, 3},
                        {"a round for ends, at an end", false, ended, 3},
                        {"a round for ends, no end", false, tcp_entry, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    // Built anew for each case because countPayload() overwrites entries in place; it pairs them
    // with keys by index, so the order must match.
    std::vector<std::optional<ConntrackEntry>> entries{udp_entry, c.tcp, c.tcp, c.tcp};
    countPayload(keys, entries, c.statistics, sockets);
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(entries[0]->payload);
    EXPECT_EQ(entries[0]->orig_bytes, 1000u - 10 * 28);
    EXPECT_EQ(entries[0]->reply_bytes, 2000u - 12 * 28);
    const bool read = c.asked > 0;
    EXPECT_EQ(entries[1]->payload, read);
    EXPECT_EQ(entries[1]->orig_bytes, read ? 300u : 1000u);  // its SYN left out
    EXPECT_EQ(entries[1]->reply_bytes, read ? 51u : 2000u);
    // An accepted socket's: received is the original direction, and its peer's FIN came in.
    EXPECT_EQ(entries[2]->orig_bytes, read ? 50u : 1000u);
    EXPECT_EQ(entries[2]->reply_bytes, read ? 301u : 2000u);  // no SYN of its own
    // No socket to ask: tracking's counters, not taken for payload.
    EXPECT_FALSE(entries[3]->payload);
    EXPECT_EQ(entries[3]->orig_bytes, 1000u);
  }
}

}  // namespace
}  // namespace nolt_extension
