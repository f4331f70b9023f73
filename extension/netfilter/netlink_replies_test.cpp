/*
 * Feeds netlink messages, socket tables and a count file's text to the parsers of the packet
 * queue, conntrack and socket diagnostics, and checks the fields they return. Input is either a
 * seed datagram read from disk or a message put together in memory with libmnl, where a test needs
 * a field left out, cut short or set to a known value. Builders write network-order attributes
 * with htonl, htons or htobe64, and the checks expect host order back. Two tests go further: one
 * picks flows out of socket listings, the other runs the conntrack event filter on a local socket
 * pair.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/attribution/socket_diag.h"
#include "extension/netfilter/tcp_end_notices.h"

namespace nolt_extension {
namespace {

// The seed datagrams of the netlink fuzzer, one of each kind.
std::vector<std::uint8_t> datagram(const char* name) {
  // A seed that cannot be opened gives an empty vector, not an error.
  std::ifstream in(std::string(NOLT_TESTDATA_DIR) + "/netfilter_netlink_corpus/" + name, std::ios::binary);
  // Stream-buffer iterators hand over raw bytes; formatted ones would skip those that look like
  // whitespace, such as 0x20.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NetlinkReplies, ReadsAQueuedPacket) {
  const auto batch = parseQueueDatagram(datagram("queue_packet"));
  // ASSERT, not EXPECT: the lines below index the packet, so an empty batch must end the test
  // here.
  ASSERT_EQ(batch.packets.size(), 1u);
  EXPECT_EQ(batch.packets[0].packet_id, 7u);
  EXPECT_EQ(batch.packets[0].hook, kHookLocalOut);
  // `uid` and `conntrack_id` are optionals, so these comparisons also fail when the attribute was
  // absent. The conntrack id is the CTA_ID nested inside NFQA_CT.
  EXPECT_EQ(batch.packets[0].uid, 1000u);
  EXPECT_EQ(batch.packets[0].conntrack_id, 99u);
  EXPECT_EQ(batch.packets[0].payload.size(), 40u);
}

// One packet message of the queue: without `id` it has no packet header,
// which makes it unreadable.
std::vector<std::uint8_t> packetMessage(std::optional<std::uint32_t> id, std::size_t payloadBytes,
                                        std::optional<std::uint32_t> uid) {
  // The libmnl put calls used here check no capacity, so headers and payload together must fit in
  // these 4096 bytes.
  std::vector<std::uint8_t> bytes(4096);
  nlmsghdr* nlh = mnl_nlmsg_put_header(bytes.data());
  // Subsystem in the high byte, message in the low one, as isPacketMessage takes them apart: 3 <<
  // 8 | 0 is 0x0300.
  nlh->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
  auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  family->nfgen_family = AF_INET;
  family->version = NFNETLINK_V0;
  if (id) {
    nfqnl_msg_packet_hdr header{};
    // The parser undoes this with ntohl. The hook is a single byte and needs no swap.
    header.packet_id = htonl(*id);
    header.hook = kHookLocalOut;
    mnl_attr_put(nlh, NFQA_PACKET_HDR, sizeof header, &header);
  }
  // With no payload the attribute is left out altogether, which takes the parser through the
  // branch that clears a reused payload.
  if (payloadBytes > 0) {
    const std::vector<std::uint8_t> payload(payloadBytes, 0x45);
    mnl_attr_put(nlh, NFQA_PAYLOAD, payload.size(), payload.data());
  }
  if (uid) mnl_attr_put_u32(nlh, NFQA_UID, htonl(*uid));
  // libmnl pads each attribute to four bytes, so the length is a multiple of four. With an id
  // alone it is 16 (netlink header) + 4 (nfgenmsg) + 12 (4 + 7, padded) = 32.
  bytes.resize(nlh->nlmsg_len);
  return bytes;
}

// Lays messages end to end as one datagram. No padding is added between them, so each must already
// be a multiple of four long for the next header to be found.
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> messages) {
  std::vector<std::uint8_t> all;
  for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
  return all;
}

TEST(NetlinkReplies, AReusedBatchHoldsTheLatestDatagramsPacketsAlone) {
  // A reader parses each datagram into the batch of the one before: nothing
  // of an earlier packet may stay with a later one, whose verdict would then
  // go to the wrong packet or whose flow would be judged for another user.
  QueueBatch batch;
  // Fills two slots, so the next parse finds old payloads of 40 and 20 bytes and old uids in them.
  parseQueueDatagramInto(joined({packetMessage(1, 40, 1000), packetMessage(2, 20, 1001)}), batch);
  ASSERT_EQ(batch.packets.size(), 2u);
  EXPECT_EQ(batch.packets[1].packet_id, 2u);
  EXPECT_EQ(batch.packets[1].uid, 1001u);

  // Lands in slot 0, which held 40 bytes and uid 1000: both must be gone, and the batch must
  // shrink from two packets to one.
  parseQueueDatagramInto(packetMessage(3, 0, std::nullopt), batch);
  ASSERT_EQ(batch.packets.size(), 1u);
  EXPECT_EQ(batch.packets[0].packet_id, 3u);
  EXPECT_TRUE(batch.packets[0].payload.empty());
  EXPECT_FALSE(batch.packets[0].uid);
  EXPECT_EQ(batch.malformed, 0u);

  // An unreadable message takes no slot, and its count is this datagram's.
  parseQueueDatagramInto(joined({packetMessage(std::nullopt, 40, 1000), packetMessage(4, 28, 1002)}), batch);
  // The message without a header is tried in slot 0 and fails, so `used` stays 0 and packet 4 is
  // parsed over the same slot.
  ASSERT_EQ(batch.packets.size(), 1u);
  EXPECT_EQ(batch.packets[0].packet_id, 4u);
  EXPECT_EQ(batch.packets[0].payload.size(), 28u);
  EXPECT_EQ(batch.packets[0].uid, 1002u);
  EXPECT_EQ(batch.malformed, 1u);
  // One readable message after a datagram with a bad one: the count starts from zero at each parse
  // instead of adding up.
  parseQueueDatagramInto(packetMessage(5, 40, 1000), batch);
  EXPECT_EQ(batch.malformed, 0u);
}

TEST(NetlinkReplies, ReadsConntrackEventsAndTheirEnd) {
  const auto replies = parseConntrackDatagram(datagram("conntrack_event"));
  ASSERT_EQ(replies.entries.size(), 2u);
  const auto& update = replies.entries[0];
  EXPECT_EQ(update.event, ConntrackEntry::Event::update);
  EXPECT_EQ(update.protocol, kProtoTcp);
  EXPECT_EQ(update.orig_source.port, 40000);
  EXPECT_EQ(update.orig_destination.address.to_string(), "127.0.0.1");
  EXPECT_EQ(update.tcp_state, kCtTcpTimeWait);
  // TIME_WAIT already counts as the end of the connection, though the event is an update and not a
  // destroy.
  EXPECT_TRUE(update.ended());
  EXPECT_EQ(replies.entries[1].event, ConntrackEntry::Event::destroyed);
}

TEST(NetlinkReplies, AConntrackAnswerNamesTheRequestItAnswers) {
  // Queries go out many to a datagram, so each answer is matched by its number.
  auto bytes = datagram("conntrack_event");
  const std::uint32_t sequence = 41;
  // Fields of the netlink header are in host order, unlike the attributes, so the number is copied
  // without htonl. Only the first message is changed, hence entry 0 below.
  std::memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
  EXPECT_EQ(parseConntrackDatagram(bytes).entries.at(0).sequence, 41u);

  // 16 bytes of header and 20 of nlmsgerr, 36 in all, with no entry in it.
  std::vector<std::uint8_t> error(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(error.size());
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_seq = 42;
  nlmsgerr e{};
  // The kernel sends an errno negated; the parser is expected to give it back positive.
  e.error = -ENOENT;
  std::memcpy(error.data(), &h, sizeof h);
  std::memcpy(error.data() + NLMSG_HDRLEN, &e, sizeof e);
  const auto replies = parseConntrackDatagram(error);
  // An error also finishes the answer. Its number comes in a field of its own, since there is no
  // entry to carry it.
  EXPECT_TRUE(replies.done);
  EXPECT_EQ(replies.error, ENOENT);
  EXPECT_EQ(replies.error_sequence, 42u);
}

TEST(NetlinkReplies, ReadsTheConntrackCount) {
  // The text must be one decimal number with at most a newline after it. The count is optional so
  // that a real 0 differs from unreadable text, and a number beyond 64 bits (about 1.8e19) must
  // give nothing, not a wrapped or clamped value.
  const struct {
    const char* text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"0\n", 0},
      {"4218\n", 4218},
      {"12", 12},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12x\n", std::nullopt},
      {" 5\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConntrackCount(c.text), c.count) << c.text;
}

TEST(NetlinkReplies, ReadsThePingSocketTables) {
  // Addresses are printed as a 32-bit word of a little-endian machine: 0100007F is the bytes 7F 00
  // 00 01, so 127.0.0.1. Ports are plain hex, 1711 being 5905. Of the four rows, 58 has a port
  // that is not hex and 59 breaks off early; both are passed over and the two good ones stay.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   56: 0100007F:1711 0100007F:0000 01 00000000:00000000 00:00000000 00000000  1000        0 113983 2 00000000f38e2e33 0\n"
      "   57: 00000000:0042 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 7 2 0 0\n"
      "   58: 0100007F:zz11 0100007F:0000 01 00000000:00000000 00:00000000 00000000     0        0 9 2 0 0\n"
      "   59: 0100007F:1711\n";
  const auto sockets = parseIcmpSocketTable(v4, AF_INET);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].local.address.to_string(), "127.0.0.1");
  EXPECT_EQ(sockets[0].local.port, 0x1711);
  EXPECT_EQ(sockets[0].remote.address.to_string(), "127.0.0.1");
  EXPECT_EQ(sockets[0].uid, 1000u);
  EXPECT_EQ(sockets[0].inode, 113983u);
  EXPECT_EQ(sockets[1].local.address.to_string(), "0.0.0.0");
  EXPECT_EQ(sockets[1].inode, 7u);
  // An IPv6 address is four such words, each reversed by itself: the last, 01000000, is the bytes
  // 00 00 00 01, which makes ::1.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr"
      " tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   57: 00000000000000000000000001000000:1712 00000000000000000000000000000000:0000 07 00000000:00000000"
      " 00:00000000 00000000     0        0 113984 2 0000000085512c16 0\n";
  const auto six = parseIcmpSocketTable(v6, AF_INET6);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].local.address.to_string(), "::1");
  EXPECT_EQ(six[0].local.port, 0x1712);
  EXPECT_EQ(six[0].inode, 113984u);
  EXPECT_TRUE(parseIcmpSocketTable(v6, AF_INET).empty()) << "an address of the other family";
  EXPECT_TRUE(parseIcmpSocketTable("", AF_INET).empty());
}

TEST(NetlinkReplies, ReadsAConntrackEntrysPacketCounts) {
  // An entry's counters, each nest with its bytes and its packets, or a
  // packet count too short to read.
  struct Case {
    const char* name;
    // Bytes written of the 64-bit packet count: 8 is the whole of it, 4 only its first half.
    std::size_t packets_length;
    // The count expected for the original direction. The reply is given one more, so that swapped
    // directions would show.
    std::uint64_t packets;
  };
  const Case cases[] = {{"whole", 8, 12}, {"a packet count cut short", 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // libmnl writes header structs straight into the buffer, and a plain char array promises no
    // alignment for them.
    alignas(nlmsghdr) std::array<char, 512> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = AF_INET;
    // Ending a nest sets its length from where the message ends at that moment, so the inner nests
    // must be closed before the outer one.
    nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, htonl(0xC6120001));
    mnl_attr_put_u32(nlh, CTA_IP_V4_DST, htonl(0xC6120002));
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, kProtoUdp);
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(5000));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(53));
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, tuple);
    for (const std::uint16_t direction : {CTA_COUNTERS_ORIG, CTA_COUNTERS_REPLY}) {
      nlattr* counters = mnl_attr_nest_start(nlh, direction);
      mnl_attr_put_u64(nlh, CTA_COUNTERS_BYTES, htobe64(direction == CTA_COUNTERS_ORIG ? 77 : 168));
      // In the whole case this writes 12 for the original direction and 13 for the reply.
      const std::uint64_t packets = htobe64(c.packets + (direction == CTA_COUNTERS_ORIG ? 0 : 1));
      mnl_attr_put(nlh, CTA_COUNTERS_PACKETS, c.packets_length, &packets);
      mnl_attr_nest_end(nlh, counters);
    }
    // The span stops at nlmsg_len, so the unused zeros of the buffer are not offered as further
    // messages.
    const auto replies = parseConntrackDatagram({reinterpret_cast<const std::uint8_t*>(buf.data()), nlh->nlmsg_len});
    ASSERT_EQ(replies.entries.size(), 1u);
    const ConntrackEntry& e = replies.entries[0];
    // A short packet count costs only itself: the entry still has counters, and both byte counts
    // are read.
    EXPECT_TRUE(e.has_counters);
    EXPECT_EQ(e.orig_bytes, 77u);
    EXPECT_EQ(e.reply_bytes, 168u);
    EXPECT_EQ(e.orig_packets, c.packets);
    EXPECT_EQ(e.reply_packets, c.packets_length == 8 ? c.packets + 1 : 0u);
    EXPECT_FALSE(e.payload);
  }
}

TEST(NetlinkReplies, ATcpEndNoticeNamesAMappedIpv4EndByItsIpv4Address) {
  const auto notices = parseTcpEndNotices(datagram("tcp_end_notice"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].local.address.to_string(), "198.18.0.1");
  EXPECT_EQ(notices[0].local.port, 40000);
  EXPECT_EQ(notices[0].remote.address.to_string(), "198.18.0.2");
  EXPECT_EQ(notices[0].remote.port, 80);
  // The counts and the sent part within them are separate optionals, so each is asserted before it
  // is dereferenced.
  ASSERT_TRUE(notices[0].bytes);
  EXPECT_EQ(notices[0].bytes->acked, 91u);
  EXPECT_EQ(notices[0].bytes->received, 301u);
  ASSERT_TRUE(notices[0].bytes->sent);
  EXPECT_EQ(notices[0].bytes->sent->bytes, 89u);
}

// Notices of destroyed sockets say each socket's transport: a datagram
// socket's is told apart from a TCP one's with the same ends, and the TCP
// notices alone carry counts.
TEST(NetlinkReplies, SocketEndNoticesSayWhichTransportEachSocketHad) {
  alignas(nlmsghdr) std::array<char, 1024> buf{};
  // Offset of the next notice. Each call of the lambda writes one message there and moves it on.
  std::size_t used = 0;
  const auto notice = [&](std::uint8_t protocol, bool info) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data() + used);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    auto* m = static_cast<inet_diag_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_msg)));
    m->idiag_family = AF_INET;
    m->idiag_state = 7;
    m->id.idiag_sport = htons(5353);
    // An IPv4 address takes the first of the four address words. The remote end is left zero,
    // hence the remote port 0 expected below.
    m->id.idiag_src[0] = htonl(0xC6120001);
    // inet_diag_msg has no field for the protocol, so this attribute is what tells the two sockets
    // apart.
    mnl_attr_put_u8(nlh, INET_DIAG_PROTOCOL, protocol);
    if (info) {
      // tcp_info travels in host order, so its counts are stored as they are.
      tcp_info counts{};
      counts.tcpi_bytes_acked = 12;
      counts.tcpi_bytes_received = 34;
      mnl_attr_put(nlh, INET_DIAG_INFO, sizeof counts, &counts);
    }
    // The UDP notice is 16 + 72 + 8 = 96 bytes long, so the TCP one starts at offset 96, still
    // aligned.
    used += nlh->nlmsg_len;
  };
  notice(IPPROTO_UDP, false);
  notice(IPPROTO_TCP, true);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf.data()), used);
  const auto ends = parseSocketEndNotices(bytes);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].protocol, IPPROTO_UDP);
  // Without INET_DIAG_INFO the counts are absent, which is not the same as counts of zero.
  EXPECT_FALSE(ends[0].socket.bytes);
  EXPECT_EQ(ends[0].socket.local.address.to_string(), "198.18.0.1");
  EXPECT_EQ(ends[0].socket.local.port, 5353);
  EXPECT_EQ(ends[0].socket.remote.port, 0);
  EXPECT_EQ(ends[1].protocol, IPPROTO_TCP);
  ASSERT_TRUE(ends[1].socket.bytes);
  EXPECT_EQ(ends[1].socket.bytes->received, 34u);
  // The same bytes through the TCP parser: the UDP notice must be left out, not returned without
  // counts.
  const auto tcp = parseTcpEndNotices(bytes);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_TRUE(tcp[0].bytes);
}

// Of a listing, only sockets that carry a flow: accepted connections are
// inbound, a dual-stack socket's IPv4 flow is keyed by IPv4, and the limit
// is said when it leaves some out.
TEST(NetlinkReplies, AListingKeepsTheSocketsThatCarryFlows) {
  // The parse result is dereferenced unchecked, so the texts given here must be valid addresses.
  const auto ip = [](const char* text) { return *nolt_shared::IpAddress::parse(text); };
  const auto socket = [&](std::uint8_t family, std::uint8_t state, const char* local, std::uint16_t localPort,
                          const char* remote, std::uint16_t remotePort) {
    DiagSocket s;
    s.family = family;
    s.state = state;
    s.local = {ip(local), localPort};
    s.remote = {ip(remote), remotePort};
    s.uid = 1000;
    return s;
  };
  // Port 22 has a listener on IPv4, so the second socket is inbound. The last one shares the port
  // number but is IPv6, which that listener does not cover, so it stays outbound.
  const std::vector<DiagSocket> tcp = {
      socket(AF_INET, 10, "0.0.0.0", 22, "0.0.0.0", 0),                        // a listener
      socket(AF_INET, 1, "10.0.0.1", 22, "10.0.0.9", 50000),                   // accepted from it
      socket(AF_INET, 1, "10.0.0.1", 40000, "192.0.2.1", 443),                 // connected
      socket(AF_INET, 2, "10.0.0.1", 40001, "192.0.2.1", 443),                 // connecting
      socket(AF_INET, 6, "10.0.0.1", 40002, "192.0.2.1", 443),                 // in TIME_WAIT
      socket(AF_INET6, 1, "::ffff:10.0.0.1", 40003, "::ffff:192.0.2.1", 443),  // dual-stack
      socket(AF_INET6, 1, "2001:db8::1", 22, "2001:db8::9", 50001),            // IPv6 port 22: no listener
  };
  const std::vector<DiagSocket> udp = {
      socket(AF_INET, 7, "0.0.0.0", 53, "0.0.0.0", 0),         // bound, not connected
      socket(AF_INET, 1, "10.0.0.1", 40004, "192.0.2.1", 53),  // connected
  };
  const auto listing = openFlowsOf(tcp, udp, 100);
  EXPECT_TRUE(listing.whole);
  std::vector<std::string> keys;
  // Each flow becomes one line of text, so a single comparison checks protocol, direction, both
  // ends and the order.
  for (const OpenFlow& f : listing.flows) {
    keys.push_back(std::string(f.key.protocol == kProtoTcp ? "tcp " : "udp ") + (f.key.inbound ? "in " : "out ") +
                   f.key.local.address.to_string() + ":" + std::to_string(f.key.local.port) + " " +
                   f.key.remote.address.to_string() + ":" + std::to_string(f.key.remote.port));
    EXPECT_EQ(f.uid, 1000u);
  }
  // Nine sockets give six flows: the listener, the TIME_WAIT socket and the unconnected UDP one
  // are gone. TCP comes before UDP, each in the order given, and port 40003 shows its IPv4
  // addresses.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tcp in 10.0.0.1:22 10.0.0.9:50000",
                      "tcp out 10.0.0.1:40000 192.0.2.1:443",
                      "tcp out 10.0.0.1:40001 192.0.2.1:443",
                      "tcp out 10.0.0.1:40003 192.0.2.1:443",
                      "tcp out 2001:db8::1:22 2001:db8::9:50001",
                      "udp out 10.0.0.1:40004 192.0.2.1:53",
                  }));
  // Six flows against a limit of two: the listing is cut to the limit and says it is not whole.
  const auto cut = openFlowsOf(tcp, udp, 2);
  EXPECT_FALSE(cut.whole);
  EXPECT_EQ(cut.flows.size(), 2u);
}

TEST(NetlinkReplies, ReadsADiagnosticsReplyAndItsEnd) {
  const auto replies = parseDiagDatagram(datagram("diag_reply"));
  ASSERT_EQ(replies.sockets.size(), 1u);
  EXPECT_EQ(replies.sockets[0].inode, 12345u);
  EXPECT_EQ(replies.sockets[0].uid, 1000u);
  EXPECT_EQ(replies.sockets[0].remote.port, 443);
  EXPECT_TRUE(replies.done);
}

TEST(NetlinkReplies, ADiagnosticsReplyToAnotherRequestIsPassedOver) {
  const auto bytes = datagram("diag_reply");
  std::uint32_t sequence = 0;
  // The number is taken from the seed itself, so the test does not depend on which one it was
  // recorded with.
  std::memcpy(&sequence, bytes.data() + offsetof(nlmsghdr, nlmsg_seq), sizeof sequence);
  EXPECT_EQ(parseDiagDatagram(bytes, sequence).sockets.size(), 1u);
  // One past the seed's number stands for a later request: neither the socket nor the end of the
  // old answer may count for it.
  const auto stale = parseDiagDatagram(bytes, sequence + 1);
  EXPECT_TRUE(stale.sockets.empty());
  EXPECT_FALSE(stale.done);  // the wait for this request's own answer goes on
}

TEST(NetlinkReplies, AShortDiagnosticsErrorIsAnErrorNotAnAcknowledgement) {
  // An error message holding only a zero code: read as success, a socket
  // destroy would count as done.
  std::vector<std::uint8_t> bytes(NLMSG_HDRLEN + sizeof(int), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  h.nlmsg_type = NLMSG_ERROR;
  std::memcpy(bytes.data(), &h, sizeof h);
  const auto replies = parseDiagDatagram(bytes);
  EXPECT_TRUE(replies.done);
  // The zero code in the message must not come through; a protocol error is reported in its place.
  EXPECT_EQ(replies.error, EPROTO);
}

TEST(NetlinkReplies, StopsAtAMessageLongerThanItsDatagram) {
  for (const char* name : {"queue_packet", "conntrack_event", "diag_reply"}) {
    SCOPED_TRACE(name);
    auto bytes = datagram(name);
    // On a little-endian machine byte 3 is the highest of nlmsg_len, so the message claims at
    // least 2 GiB, a negative number if taken as a signed int.
    bytes[3] = 0x80;  // nlmsg_len with its top bit set
    // Each seed goes through all three parsers, so two of them also meet a kind of message that is
    // not theirs.
    EXPECT_TRUE(parseQueueDatagram(bytes).packets.empty());
    EXPECT_TRUE(parseConntrackDatagram(bytes).entries.empty());
    EXPECT_TRUE(parseDiagDatagram(bytes).sockets.empty());
  }
}

// A message whose length is no multiple of four ends the datagram, and its last
// attribute claims the padding that is not there.
TEST(NetlinkReplies, AMessageEndingShortOfItsPaddingIsNotReadPastTheDatagram) {
  const std::uint8_t base[] = {0x29, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0x02, 0, 0,    0, 0x0b,
                               0,    1, 0, 0, 0, 0,    7, 0, 0, 7, 0, 0x0b, 0, 1, 0, 0, 0,    0, 0x1e, 0};
  // 41 is one more than a multiple of four. A parser that rounds the length up to 44 would reach
  // three bytes past the end.
  static_assert(sizeof base == 41);
  for (const std::uint16_t type :
       {std::uint16_t{NFNL_SUBSYS_QUEUE << 8}, std::uint16_t{(NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW},
        std::uint16_t{SOCK_DIAG_BY_FAMILY}}) {
    SCOPED_TRACE(type);
    // On the heap, exactly this long, so reading beyond it is caught.
    auto bytes = std::make_unique<std::uint8_t[]>(sizeof base);
    std::memcpy(bytes.get(), base, sizeof base);
    // nlmsg_type follows the four bytes of nlmsg_len. The body stays the same while the type
    // changes, so that different parsers take the message as theirs.
    std::memcpy(bytes.get() + 4, &type, sizeof type);
    const std::span<const std::uint8_t> view(bytes.get(), sizeof base);
    (void)parseQueueDatagram(view);
    (void)parseConntrackDatagram(view);
    (void)parseDiagDatagram(view);
    (void)parseTcpEndNotices(view);
  }
}

TEST(NetlinkReplies, ReadsTheSameFromAnUnalignedDatagram) {
  const auto bytes = datagram("conntrack_event");
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  // Moved on by one byte, so the headers and attributes no longer sit on the four-byte boundaries
  // their structs ask for.
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  const auto aligned = parseConntrackDatagram(bytes);
  const auto unaligned = parseConntrackDatagram(std::span(shifted).subspan(1));
  // Asserted first, because the loop indexes both lists by the length of one.
  ASSERT_EQ(unaligned.entries.size(), aligned.entries.size());
  for (std::size_t i = 0; i < aligned.entries.size(); ++i) {
    EXPECT_EQ(unaligned.entries[i].keyAs(false), aligned.entries[i].keyAs(false));
    EXPECT_EQ(unaligned.entries[i].event, aligned.entries[i].event);
  }
}

// One conntrack event message: `type` (IPCTNL_MSG_CT_NEW or _DELETE) with,
// when given, a TCP state in its protocol information.
std::vector<std::uint8_t> conntrackEvent(std::uint16_t type, std::optional<std::uint8_t> tcpState) {
  std::vector<std::uint8_t> buffer(512);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  g->nfgen_family = AF_INET;
  mnl_attr_put_u32(nlh, CTA_MARK, 0);  // the state is not the first attribute
  if (tcpState) {
    // The state sits two nests deep: CTA_PROTOINFO, then CTA_PROTOINFO_TCP, then the state itself.
    nlattr* info = mnl_attr_nest_start(nlh, CTA_PROTOINFO);
    nlattr* tcp = mnl_attr_nest_start(nlh, CTA_PROTOINFO_TCP);
    // Put ahead of the state so that a filter must search inside the inner nest as well, not take
    // its first attribute.
    mnl_attr_put_u8(nlh, CTA_PROTOINFO_TCP_WSCALE_ORIGINAL, 7);
    mnl_attr_put_u8(nlh, CTA_PROTOINFO_TCP_STATE, *tcpState);
    mnl_attr_nest_end(nlh, tcp);
    mnl_attr_nest_end(nlh, info);
  }
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

TEST(NetlinkReplies, TheEventFilterPassesOnlyTheEventsThatEndAnEntry) {
  // The kernel runs the same filter on any socket; a local pair needs no privilege.
  int pair[2];
  // Datagram sockets keep message boundaries, so each receive below gets one whole message or
  // nothing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  // The filter belongs to the receiving end and runs on what arrives there.
  ASSERT_TRUE(keepOnlyEndingConntrackEvents(pair[1]));
  struct Case {
    const char* name;
    std::uint16_t type;
    // Without a value the message carries no CTA_PROTOINFO at all.
    std::optional<std::uint8_t> state;
    bool passes;
  };
  const Case cases[] = {
      {"destroyed", IPCTNL_MSG_CT_DELETE, std::nullopt, true},
      {"TIME_WAIT", IPCTNL_MSG_CT_NEW, kCtTcpTimeWait, true},
      {"CLOSE", IPCTNL_MSG_CT_NEW, kCtTcpClose, true},
      {"ESTABLISHED", IPCTNL_MSG_CT_NEW, 3, false},
      {"SYN_SENT", IPCTNL_MSG_CT_NEW, 1, false},
      {"an update without TCP state (UDP)", IPCTNL_MSG_CT_NEW, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = conntrackEvent(c.type, c.state);
    // The sender is told of full success even when the filter drops the message, so only the
    // receive below shows the outcome.
    ASSERT_EQ(::send(pair[0], message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    std::uint8_t received[512];
    // A dropped message leaves nothing to read, and a blocking receive would wait forever; this
    // one returns -1.
    const ssize_t n = ::recv(pair[1], received, sizeof received, MSG_DONTWAIT);
    EXPECT_EQ(n >= 0, c.passes);
    if (n >= 0) {
      // A socket filter returns how many bytes to keep, so one that passes a message could still
      // cut it short.
      EXPECT_EQ(static_cast<std::size_t>(n), message.size());
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace nolt_extension
