/*
 * Builds netlink datagrams in memory and checks what readDiagReplies() and tcpByteCounts() make of
 * them, without opening a socket. The builders stack: bytesOf() turns a struct into bytes,
 * socketBody() and errorBody() fill the structs, and append() puts a header before a body and adds
 * both to the datagram. read() then gathers the sockets and the end state for the assertions. A
 * datagram must stay alive while its messages are examined, since their attributes are spans into
 * it.
 */
#include "platform/sockets/diag_replies.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace nolt_platform {
namespace {

constexpr std::uint32_t kSequence = 41;

// Appends one netlink message of `type` holding `body` (padded to four bytes),
// its length field `lengthDelta` off the truth.
void append(std::vector<std::uint8_t>& out, std::uint16_t type, const std::vector<std::uint8_t>& body,
            std::uint32_t sequence = kSequence, int lengthDelta = 0) {
  nlmsghdr h{};
  // The sum is made in int so that a negative delta works: an empty body with -1 gives 15, one
  // less than the 16-byte header, and INT_MIN gives 0x80000010, with the top bit set.
  h.nlmsg_len = static_cast<std::uint32_t>(static_cast<int>(NLMSG_HDRLEN + body.size()) + lengthDelta);
  h.nlmsg_type = type;
  h.nlmsg_seq = sequence;
  const std::size_t at = out.size();
  // The length field counts the unpadded body, while the buffer grows to the next multiple of
  // four: a two-byte body gives length 18 but takes 20 bytes, the last two zero. The next message
  // appended then starts where a netlink walk looks for it.
  out.resize(at + NLMSG_ALIGN(NLMSG_HDRLEN + body.size()));
  std::memcpy(out.data() + at, &h, sizeof h);
  if (!body.empty()) std::memcpy(out.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

// `keep` cuts the bytes to a prefix, which is how the tests get structs that end too early. T must
// be trivially copyable, because its memory is copied as it lies.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value, std::size_t keep = sizeof(T)) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof value);
  out.resize(keep);
  return out;
}

// `code` goes in as the kernel would send it: a negated errno, or 0 for an acknowledgement.
std::vector<std::uint8_t> errorBody(int code, std::size_t keep = sizeof(nlmsgerr)) {
  nlmsgerr e{};
  e.error = code;
  return bytesOf(e, keep);
}

std::vector<std::uint8_t> socketBody(std::uint8_t family = AF_INET) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = 1;
  m.id.idiag_sport = htons(40000);
  m.id.idiag_dport = htons(443);
  m.id.idiag_src[0] = htonl(0x7F000001);
  m.id.idiag_dst[0] = htonl(0x0A000002);
  // The cookie comes as two host-order words, low word first, unlike the ports and addresses in
  // network order. Joined, they must give 0x0123456789ABCDEF.
  m.id.idiag_cookie[0] = 0x89ABCDEF;
  m.id.idiag_cookie[1] = 0x01234567;
  m.idiag_uid = 1000;
  m.idiag_inode = 12345;
  return bytesOf(m);
}

// The messages point into the datagram: it must outlive them.
struct Read {
  std::vector<DiagMessage> sockets;
  DiagRepliesEnd end;
};

// By default only replies numbered kSequence count; std::nullopt takes all of them. The copies
// made here share the datagram's attribute bytes, so never pass a temporary vector and then read
// counters from the result.
Read read(std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence = kSequence) {
  Read r;
  r.end = readDiagReplies(datagram, sequence, [&r](const DiagMessage& m) { r.sockets.push_back(m); });
  return r;
}

// Two outcomes must stay apart: a malformed message leaves `done` false and `error` 0, so it
// neither ends the request nor reports a failure, while an NLMSG_ERROR answering this request ends
// it even when its body is too short.
TEST(DiagReplies, MalformedAndErrorRepliesEndAsTheKernelMeantOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::size_t sockets;
    bool done;
    int error;
  };
  // Runs a builder on an empty vector and returns the result, so each datagram can be written
  // inside its table row.
  const auto make = [](auto&& build) {
    std::vector<std::uint8_t> d;
    build(d);
    return d;
  };
  // Error codes are tested on both sides of each limit: 0 is success, -4095 gives errno 4095, and
  // -4096, 7 and INT_MIN give EPROTO. INT_MIN has a row of its own because negating it overflows
  // an int.
  const Case cases[] = {
      {"empty datagram", {}, 0, false, 0},
      {"shorter than a header", std::vector<std::uint8_t>(NLMSG_HDRLEN - 1, 0), 0, false, 0},
      {"length past the datagram", make([](auto& d) {
         // The length says 21 and the datagram holds 20 bytes: even an end marker must not count
         // when it overruns by one.
         append(d, NLMSG_DONE, {0, 0, 0, 0}, kSequence, 1);
       }),
       0, false, 0},
      {"length shorter than its header", make([](auto& d) { append(d, NLMSG_DONE, {}, kSequence, -1); }), 0, false, 0},
      {"length with its top bit set", make([](auto& d) { append(d, NLMSG_DONE, {}, kSequence, INT_MIN); }), 0, false,
       0},
      // A short error is no acknowledgement: an empty one, and one holding
      // only the code (a success code at that).
      {"error without a body", make([](auto& d) { append(d, NLMSG_ERROR, {}); }), 0, true, EPROTO},
      {"error holding only its code", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(0, sizeof(int))); }), 0, true,
       EPROTO},
      {"error one byte short", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(0, sizeof(nlmsgerr) - 1)); }), 0,
       true, EPROTO},
      {"acknowledgement", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(0)); }), 0, true, 0},
      {"kernel errno", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(-EPERM)); }), 0, true, EPERM},
      {"largest errno", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(-4095)); }), 0, true, 4095},
      {"code past every errno", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(-4096)); }), 0, true, EPROTO},
      {"code that cannot be negated", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(INT_MIN)); }), 0, true,
       EPROTO},
      {"positive code", make([](auto& d) { append(d, NLMSG_ERROR, errorBody(7)); }), 0, true, EPROTO},
      {"socket message too short", make([](auto& d) {
         // One byte less than an inet_diag_msg must yield no socket, since its last field would be
         // read partly from outside the message.
         auto body = socketBody();
         body.pop_back();
         append(d, SOCK_DIAG_BY_FAMILY, body);
       }),
       0, false, 0},
      {"socket of another family", make([](auto& d) { append(d, SOCK_DIAG_BY_FAMILY, socketBody(AF_UNIX)); }), 0, false,
       0},
      {"error answering another request",
       make([](auto& d) { append(d, NLMSG_ERROR, errorBody(-EPERM), kSequence + 1); }), 0, false, 0},
      {"socket then a short error", make([](auto& d) {
         // The socket ahead of the bad error is still delivered: messages reach the sink as the
         // walk meets them, and a later error takes none back.
         append(d, SOCK_DIAG_BY_FAMILY, socketBody());
         append(d, NLMSG_ERROR, {1, 2});
       }),
       1, true, EPROTO},
      {"nothing read past the end", make([](auto& d) {
         append(d, NLMSG_DONE, {0, 0, 0, 0});
         append(d, SOCK_DIAG_BY_FAMILY, socketBody());
       }),
       0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.datagram);
    EXPECT_EQ(r.sockets.size(), c.sockets);
    EXPECT_EQ(r.end.done, c.done);
    EXPECT_EQ(r.end.error, c.error);
  }
}

TEST(DiagReplies, ReadsEverySocketFieldFromAnyAlignment) {
  std::vector<std::uint8_t> d;
  append(d, SOCK_DIAG_BY_FAMILY, socketBody());
  append(d, SOCK_DIAG_BY_FAMILY, socketBody(AF_INET6));
  append(d, NLMSG_DONE, {0, 0, 0, 0});
  // The same bytes, moved along by one. The two starts differ by an odd offset from equally
  // aligned buffers, so at least one copy has its headers off a four-byte boundary.
  std::vector<std::uint8_t> shifted(d.size() + 1);
  std::copy(d.begin(), d.end(), shifted.begin() + 1);
  for (const auto bytes : {std::span<const std::uint8_t>(d), std::span<const std::uint8_t>(shifted).subspan(1)}) {
    const Read r = read(bytes);
    ASSERT_EQ(r.sockets.size(), 2u);
    EXPECT_TRUE(r.end.done);
    const DiagMessage& s = r.sockets[0];
    EXPECT_EQ(s.family, AF_INET);
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.localAddress.to_string(), "127.0.0.1");
    EXPECT_EQ(s.localPort, 40000);
    EXPECT_EQ(s.remoteAddress.to_string(), "10.0.0.2");
    EXPECT_EQ(s.remotePort, 443);
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.inode, 12345u);
    EXPECT_EQ(s.cookie, 0x0123456789ABCDEFull);
    // No attribute follows this message, so the answer is no counters, not counters of zero.
    EXPECT_FALSE(tcpByteCounts(s));
    EXPECT_TRUE(r.sockets[1].localAddress.is_v6());
    EXPECT_EQ(r.sockets[1].localAddress.to_string(), "7f00:1::");
  }
  // Without a sequence number every reply counts.
  std::vector<std::uint8_t> other;
  // Numbered 42 where read() expects 41: kept when no number is given, passed over when one is.
  append(other, SOCK_DIAG_BY_FAMILY, socketBody(), kSequence + 1);
  EXPECT_EQ(read(other, std::nullopt).sockets.size(), 1u);
  EXPECT_TRUE(read(other).sockets.empty());
}

TEST(DiagReplies, ReadsTheTcpCountersOnlyFromAWholeEnoughInfoAttribute) {
  // Builds one socket message with two attributes after it: a small one to step over, then one of
  // `type` holding the first `infoBytes` bytes of a tcp_info.
  const auto withInfo = [](std::size_t infoBytes, std::uint16_t type = INET_DIAG_INFO) {
    auto body = socketBody();
    // Another attribute first: the walk must step over it.
    rtattr other{};
    // RTA_LENGTH(4) is 8: a four-byte header and the four zero bytes inserted below. That is
    // already a multiple of four, so the next attribute follows without padding.
    other.rta_len = RTA_LENGTH(4);
    other.rta_type = INET_DIAG_SHUTDOWN;
    const auto o = bytesOf(other);
    body.insert(body.end(), o.begin(), o.end());
    body.insert(body.end(), 4, 0);
    tcp_info info{};
    info.tcpi_bytes_acked = 6;
    info.tcpi_bytes_received = 9;
    info.tcpi_bytes_sent = 7;
    info.tcpi_bytes_retrans = 2;
    rtattr a{};
    // The attribute declares just the bytes that are kept, so a cut tcp_info looks like a smaller
    // struct and not like a damaged attribute.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(infoBytes));
    a.rta_type = type;
    const auto h = bytesOf(a);
    const auto i = bytesOf(info, infoBytes);
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), i.begin(), i.end());
    std::vector<std::uint8_t> d;
    append(d, SOCK_DIAG_BY_FAMILY, body);
    return d;
  };
  // Each constant is the offset just past the later field of a pair, the least size at which both
  // fields are whole.
  constexpr std::size_t kWhole = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
  constexpr std::size_t kWithSent = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(tcp_info::tcpi_bytes_retrans);
  // An older kernel's shorter tcp_info names no sent bytes.
  for (const std::size_t size : {sizeof(tcp_info), kWithSent, kWithSent - 1, kWhole}) {
    SCOPED_TRACE(size);
    // Named so that it outlives `r`: tcpByteCounts() reads through a span into these bytes.
    const auto datagram = withInfo(size);
    const Read r = read(datagram);
    ASSERT_EQ(r.sockets.size(), 1u);
    const auto counts = tcpByteCounts(r.sockets[0]);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->acked, 6u);
    EXPECT_EQ(counts->received, 9u);
    // At kWithSent - 1 the resent count lacks its last byte, so both sent figures are absent
    // together, while acked and received still read.
    ASSERT_EQ(counts->sent.has_value(), size >= kWithSent);
    if (counts->sent) {
      EXPECT_EQ(counts->sent->bytes, 7u);
      EXPECT_EQ(counts->sent->resent, 2u);
    }
  }
  // One byte short of the received count: nothing is reported, although the acked count before it
  // is whole.
  const auto shortDatagram = withInfo(kWhole - 1);
  const Read shortInfo = read(shortDatagram);
  ASSERT_EQ(shortInfo.sockets.size(), 1u);
  EXPECT_FALSE(tcpByteCounts(shortInfo.sockets[0]));
  // A full-sized body under another attribute type must not be taken for a tcp_info.
  const auto otherDatagram = withInfo(sizeof(tcp_info), INET_DIAG_VEGASINFO);
  const Read otherType = read(otherDatagram);
  ASSERT_EQ(otherType.sockets.size(), 1u);
  EXPECT_FALSE(tcpByteCounts(otherType.sockets[0]));
}

}  // namespace
}  // namespace nolt_platform
