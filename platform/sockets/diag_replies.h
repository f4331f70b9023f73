#pragma once

// The one reader of socket-diagnostics (NETLINK_SOCK_DIAG) replies, for the
// inventory's socket dumps and the filter's per-flow lookups alike. Every
// message must lie wholly inside its datagram and the walk always advances.
// Nothing is allocated, whatever the datagram's alignment: the filter reads a
// reply for every new flow. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "shared/base/ip_address.h"

namespace nolt_platform {

// Bounds one request: the datagrams read for it, and the sockets it may list.
inline constexpr int kMaxDiagDatagrams = 4096;
inline constexpr std::size_t kMaxDiagSockets = 65536;
// One receive buffer, and how long to wait for the kernel's next datagram.
inline constexpr std::size_t kDiagDatagramBytes = 64 * 1024;
inline constexpr int kDiagReplyWaitMs = 2000;

// One socket as its inet_diag_msg names it.
struct DiagMessage {
  std::uint8_t family = 0;  // AF_INET, AF_INET6
  std::uint8_t state = 0;   // TCP state number; UDP: 7 (closed) unless connected
  nolt_shared::IpAddress localAddress;
  std::uint16_t localPort = 0;
  nolt_shared::IpAddress remoteAddress;
  std::uint16_t remotePort = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::uint64_t cookie = 0;  // the kernel's socket cookie
  // The attributes after the message, unread until asked for; they point
  // into the datagram, so read them before it goes.
  std::span<const std::uint8_t> attributes;
};

// The TCP counters of an INET_DIAG_INFO attribute: bytes the peer
// acknowledged and bytes received, and where the kernel has them, the data
// bytes sent (resent ones again) and of those the resent.
struct TcpByteCounts {
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  struct Sent {
    std::uint64_t bytes = 0;
    std::uint64_t resent = 0;
  };
  std::optional<Sent> sent;
};
std::optional<TcpByteCounts> tcpByteCounts(const DiagMessage& message);

// The transport of the socket a message names (IPPROTO_TCP, IPPROTO_UDP),
// where the kernel says it: its notices of destroyed sockets do.
std::optional<std::uint8_t> diagProtocol(const DiagMessage& message);

// How the replies of one datagram ended: `done` when the kernel said the
// request is over (end of a dump, or an error), with its errno in `error`.
struct DiagRepliesEnd {
  bool done = false;
  int error = 0;  // 0 when none
};

using DiagMessageSink = void (*)(void* context, const DiagMessage& message);

// Reads the replies in one datagram, handing each socket to `sink`; stops at
// the request's end. An NLMSG_ERROR too short to hold its code, or a code no
// errno has, is EPROTO: never a success. Given a sequence number, messages
// answering any other request (a reply that came after its request timed
// out) are passed over: read as this request's answer, they would name
// another socket's owner.
DiagRepliesEnd readDiagReplies(std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence,
                               DiagMessageSink sink, void* context);

// The same with any callable `fn(const DiagMessage&)`, called in place.
template <typename Fn>
DiagRepliesEnd readDiagReplies(std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence, Fn&& fn) {
  using Callable = std::remove_reference_t<Fn>;
  return readDiagReplies(
      datagram, sequence,
      [](void* context, const DiagMessage& message) { (*static_cast<Callable*>(context))(message); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace nolt_platform
