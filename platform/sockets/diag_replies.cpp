/*
 * Walks a datagram of netlink socket-diagnostic replies and hands each IPv4 or IPv6 socket in it
 * to the caller's sink as a DiagMessage. The walk ends at a done or error message, or when the
 * bytes run out. The attributes stay undecoded in the message, and tcpByteCounts() and
 * diagProtocol() look them up on demand. They point into the datagram, so both must be called
 * while its buffer is still alive and unchanged.
 */
#include "platform/sockets/diag_replies.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace nolt_platform {
namespace {

using nolt_shared::IpAddress;

// The largest errno the kernel hands user space.
constexpr int kMaxErrno = 4095;

// The words are already in network byte order, so the bytes are copied as they lie; IPv4 uses just
// the first word.
IpAddress addressOf(std::uint8_t family, const __be32 words[4]) {
  if (family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), words, b.size());
    return IpAddress::v4(b);
  }
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), words, b.size());
  return IpAddress::v6(b);
}

// The kernel sends a negative errno, or 0 for an acknowledgement; anything
// else, or a message too short to hold the code, is no answer.
int errorOf(std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(nlmsgerr)) return EPROTO;
  nlmsgerr e;
  std::memcpy(&e, body.data(), sizeof e);
  if (e.error == 0) return 0;
  return e.error < 0 && e.error >= -kMaxErrno ? -e.error : EPROTO;
}

// The payload of the first attribute of `type` after the message.
// Attributes follow the message, each aligned to four bytes; walked by
// hand, since the macros need a mutable length and an aligned pointer.
std::optional<std::span<const std::uint8_t>> attributeOf(const DiagMessage& message, unsigned short type) {
  const auto bytes = message.attributes;
  std::size_t at = 0;
  // `at` never passes the end, so this unsigned subtraction cannot wrap.
  while (bytes.size() - at >= sizeof(rtattr)) {
    rtattr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size() - at) break;
    if (header.rta_type == type) return bytes.subspan(at + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
    const std::size_t step = RTA_ALIGN(header.rta_len);
    // The last attribute may come without its padding: a length of 5 steps by 8, which would pass
    // the end if only 5 bytes remain.
    if (step > bytes.size() - at) break;
    at += step;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TcpByteCounts> tcpByteCounts(const DiagMessage& message) {
  const auto attribute = attributeOf(message, INET_DIAG_INFO);
  // The acknowledged count lies just before the received one, so reaching the end of the latter
  // covers both.
  constexpr std::size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
  if (!attribute || attribute->size() < kNeeded) return std::nullopt;
  // Older kernels send a shorter tcp_info; the rest reads as zero.
  tcp_info info{};
  // The minimum also handles a newer kernel whose tcp_info is longer than this one.
  std::memcpy(&info, attribute->data(), std::min(attribute->size(), sizeof info));
  TcpByteCounts counts{info.tcpi_bytes_acked, info.tcpi_bytes_received, std::nullopt};
  constexpr std::size_t kWithSent = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(tcp_info::tcpi_bytes_retrans);
  // Sent stays empty when the kernel's structure ends too early, so that a missing count is not
  // mistaken for zero.
  if (attribute->size() >= kWithSent) counts.sent = TcpByteCounts::Sent{info.tcpi_bytes_sent, info.tcpi_bytes_retrans};
  return counts;
}

std::optional<std::uint8_t> diagProtocol(const DiagMessage& message) {
  const auto attribute = attributeOf(message, INET_DIAG_PROTOCOL);
  if (!attribute || attribute->empty()) return std::nullopt;
  return (*attribute)[0];
}

// Returns true with 0 or an errno once a closing message is met; the default result means the
// datagram ended without one.
DiagRepliesEnd readDiagReplies(std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence,
                               DiagMessageSink sink, void* context) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
    const auto body = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    // Messages with another sequence number are stepped over, even a done or error one, so a late
    // reply to an earlier request cannot end this one. Without a sequence every message is taken.
    if (!sequence || header.nlmsg_seq == *sequence) {
      if (header.nlmsg_type == NLMSG_DONE) return {true, 0};
      if (header.nlmsg_type == NLMSG_ERROR) return {true, errorOf(body)};
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
        inet_diag_msg m;
        // Copied out because the datagram's bytes need not be aligned for the structure.
        std::memcpy(&m, body.data(), sizeof m);
        if (m.idiag_family == AF_INET || m.idiag_family == AF_INET6) {
          DiagMessage s;
          s.family = m.idiag_family;
          s.state = m.idiag_state;
          s.localAddress = addressOf(m.idiag_family, m.id.idiag_src);
          s.localPort = ntohs(m.id.idiag_sport);
          s.remoteAddress = addressOf(m.idiag_family, m.id.idiag_dst);
          s.remotePort = ntohs(m.id.idiag_dport);
          s.uid = m.idiag_uid;
          s.inode = m.idiag_inode;
          // The first word is the low half: words 1 and 2 give 0x200000001.
          s.cookie = static_cast<std::uint64_t>(m.id.idiag_cookie[0]) | static_cast<std::uint64_t>(m.id.idiag_cookie[1])
                                                                            << 32;
          const std::size_t attributesAt = NLMSG_ALIGN(sizeof(inet_diag_msg));
          if (attributesAt < body.size()) s.attributes = body.subspan(attributesAt);
          sink(context, s);
        }
      }
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    // As with attributes, a final message lacking its padding ends the walk after it has been
    // handled.
    if (step > datagram.size() - offset) break;
    offset += step;
  }
  return {};
}

}  // namespace nolt_platform
