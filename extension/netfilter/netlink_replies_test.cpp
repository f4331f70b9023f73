#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/socket_diag.h"

namespace nolt_extension {
namespace {

// The seed datagrams of the netlink fuzzer, one of each kind.
std::vector<std::uint8_t> datagram(const char* name) {
  std::ifstream in(std::string(NOLT_TESTDATA_DIR) + "/netfilter_netlink_corpus/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NetlinkReplies, ReadsAQueuedPacket) {
  const auto batch = parseQueueDatagram(datagram("queue_packet"));
  ASSERT_EQ(batch.packets.size(), 1u);
  EXPECT_EQ(batch.packets[0].packet_id, 7u);
  EXPECT_EQ(batch.packets[0].hook, kHookLocalOut);
  EXPECT_EQ(batch.packets[0].uid, 1000u);
  EXPECT_EQ(batch.packets[0].conntrack_id, 99u);
  EXPECT_EQ(batch.packets[0].payload.size(), 40u);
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
  EXPECT_TRUE(update.ended());
  EXPECT_EQ(replies.entries[1].event, ConntrackEntry::Event::destroyed);
}

TEST(NetlinkReplies, ReadsADiagnosticsReplyAndItsEnd) {
  const auto replies = parseDiagDatagram(datagram("diag_reply"));
  ASSERT_EQ(replies.sockets.size(), 1u);
  EXPECT_EQ(replies.sockets[0].inode, 12345u);
  EXPECT_EQ(replies.sockets[0].uid, 1000u);
  EXPECT_EQ(replies.sockets[0].remote.port, 443);
  EXPECT_TRUE(replies.done);
}

TEST(NetlinkReplies, StopsAtAMessageLongerThanItsDatagram) {
  for (const char* name : {"queue_packet", "conntrack_event", "diag_reply"}) {
    SCOPED_TRACE(name);
    auto bytes = datagram(name);
    bytes[3] = 0x80;  // nlmsg_len with its top bit set
    EXPECT_TRUE(parseQueueDatagram(bytes).packets.empty());
    EXPECT_TRUE(parseConntrackDatagram(bytes).entries.empty());
    EXPECT_TRUE(parseDiagDatagram(bytes).sockets.empty());
  }
}

}  // namespace
}  // namespace nolt_extension
