#pragma once

// Socket diagnostics (NETLINK_SOCK_DIAG): which socket a flow belongs to (its
// inode, cookie and owner uid) and, to cut a live TCP flow, destroying that socket.
// The netlink socket lives in the network namespace of the thread that opens
// it. Thread-safe: requests are serialised on the one socket.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/netfilter/flow_key.h"
#include "platform/sockets/diag_replies.h"
#include "shared/base/result.h"

namespace nolt_extension {

using nolt_platform::kMaxDiagDatagrams;
using nolt_platform::kMaxDiagSockets;
// Bounds one read of the ping-socket tables (/proc/net/icmp, icmp6): about
// 150 bytes a socket.
inline constexpr std::size_t kMaxIcmpTableBytes = 4 << 20;

struct DiagSocket {
  std::uint8_t family = 0;  // AF_INET, AF_INET6
  std::uint8_t state = 0;   // TCP state number; UDP: 7 (closed) unless connected
  Endpoint local;
  Endpoint remote;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> cookie;  // the kernel's socket cookie; none for a ping socket's table line
  // A TCP socket's counts (acknowledged, received), when asked for (tcpCounts()).
  std::optional<nolt_platform::TcpByteCounts> bytes;
};

// What the replies of one datagram held: the sockets, and whether the kernel
// said the request is done (end of a dump, or an error).
struct DiagReplies {
  std::vector<DiagSocket> sockets;
  bool done = false;
  int error = 0;  // the kernel's errno for the request, 0 when none
};

// The socket one reply names, with a TCP socket's counts when it carries them.
DiagSocket diagSocketOf(const nolt_platform::DiagMessage& m);

// Reads the replies in one datagram with nolt_platform::readDiagReplies().
// Pure; bounded by the datagram. Given a sequence number, replies to any
// other request are passed over.
DiagReplies parseDiagDatagram(std::span<const std::uint8_t> datagram,
                              std::optional<std::uint32_t> sequence = std::nullopt);

// Reads the ping sockets of a /proc/net/icmp (`family` AF_INET) or icmp6
// (AF_INET6) table: local end (the port is the echo identifier), remote end,
// uid and inode. Lines that do not read are skipped. Pure.
std::vector<DiagSocket> parseIcmpSocketTable(std::string_view text, std::uint8_t family);

// Reads the TCP and UDP sockets of both families out of listings (`tcp`,
// then `udp`) and keeps those that carry a flow: a TCP connection open or
// opening (not a listener, nor one in TIME_WAIT), a connected UDP socket. At
// most `limit` flows. Pure.
OpenFlowListing openFlowsOf(std::span<const DiagSocket> tcp, std::span<const DiagSocket> udp, std::size_t limit);

// Where one listing of every TCP socket costs less than asking for each.
inline constexpr std::size_t kTcpCountsListAt = 32;

class SocketDiag {
 public:
  static nolt_shared::Result<std::unique_ptr<SocketDiag>, std::string> open();
  ~SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  // Returns the socket that owns `key` as the host sees it: for an outbound
  // flow the connecting socket, for an inbound one the socket the packet is
  // delivered to (a TCP listener, or the UDP socket bound to the local end);
  // for an echo request the ping socket of its identifier (socket diagnostics
  // list no ping sockets; their tables in the namespace's /proc/net do).
  // `ifindex` is the packet's device: a TCP socket bound to a device (one to
  // a link-local address, say) is found only with it; 0 finds only others.
  std::optional<DiagSocket> find(const FlowKey& key, std::uint32_t ifindex = 0);

  // The TCP socket of `key` with its byte counts; nothing when it is gone.
  std::optional<DiagSocket> tcpCounts(const FlowKey& key);
  // tcpCounts() of each key (nothing for a key not TCP). From
  // kTcpCountsListAt TCP keys on, one listing of the namespace's TCP sockets
  // answers them all, on a socket of its own: look-ups meanwhile do not wait
  // for it.
  std::vector<std::optional<DiagSocket>> tcpCountsOf(std::span<const FlowKey> keys);

  // The flows of the namespace's open sockets (openFlowsOf()), at most
  // `limit`; on a socket of its own, so look-ups meanwhile do not wait.
  OpenFlowListing listOpenFlows(std::size_t limit);

  // Destroys the TCP socket of `key` (its peer sees a reset); `ifindex` as
  // for find(). Returns false when there is none or the kernel refused.
  bool destroyTcp(const FlowKey& key, std::uint32_t ifindex = 0);

 private:
  // One netlink socket, used under its lock.
  struct Channel {
    int fd = -1;
    std::uint32_t sequence = 1;
    std::mutex mutex;
    std::vector<std::uint8_t> buffer;
  };
  SocketDiag(int fd, int list_fd, int icmp, int icmp6) : icmp_(icmp), icmp6_(icmp6) {
    one_.fd = fd;
    list_.fd = list_fd;
  }
  std::optional<DiagSocket> pingSocket(const FlowKey& key);
  std::optional<DiagSocket> exactTcp(const FlowKey& key, std::uint32_t ifindex, bool counts = false);
  std::optional<DiagSocket> udpByLocalEnd(const FlowKey& key);
  // Sends one request on `channel` and collects every socket its replies list.
  static nolt_shared::Result<std::vector<DiagSocket>, int> request(Channel& channel,
                                                                   std::span<const std::uint8_t> message);
  nolt_shared::Result<std::vector<DiagSocket>, int> request(std::span<const std::uint8_t> message) {
    return request(one_, message);
  }

  int icmp_, icmp6_;  // the tables opened in the namespace: they stay bound to it; -1 when absent
  Channel one_;       // look-ups; its lock guards the tables too
  Channel list_;      // listings for tcpCountsOf()
};

}  // namespace nolt_extension
