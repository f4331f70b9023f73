#pragma once

// The machine's internet sockets as socket diagnostics (NETLINK_SOCK_DIAG)
// dump them: listening TCP sockets, UDP sockets and, for traffic counts, live
// TCP sockets with their byte counters; and which process owns a socket,
// found by its inode among the descriptors under a proc root.
// Thread-safe: every call opens its own netlink socket.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/result.h"

namespace nolt_platform {

struct ListedSocket {
  std::uint8_t family = 0;   // AF_INET, AF_INET6
  std::uint8_t state = 0;    // TCP state number (10 listening); UDP 7 unless connected
  std::string localAddress;  // text form
  std::uint16_t localPort = 0;
  std::string remoteAddress;  // text form; "0.0.0.0" or "::" when none
  std::uint16_t remotePort = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  // TCP with info asked for: bytes the peer acknowledged and bytes received.
  std::optional<std::uint64_t> bytesAcked;
  std::optional<std::uint64_t> bytesReceived;

  bool hasRemote() const { return remotePort != 0 || (remoteAddress != "0.0.0.0" && remoteAddress != "::"); }
};

struct SocketDatagram {
  std::vector<ListedSocket> sockets;
  bool done = false;
  int error = 0;  // the kernel's errno for the dump, 0 when none
};

// Reads the replies in one datagram with readDiagReplies(), with the TCP
// counters where the replies hold them. Pure; bounded by the datagram.
SocketDatagram parseSocketDatagram(std::span<const std::uint8_t> datagram);

enum class SocketProtocol { tcp, udp };

// Lists the sockets of `protocol` for both address families. `stateMask`
// selects TCP states (bit 1 << state); `withTcpInfo` asks for the counters.
// Fails with an English reason.
nolt_shared::Result<std::vector<ListedSocket>, std::string> listSockets(SocketProtocol protocol,
                                                                        std::uint32_t stateMask, bool withTcpInfo);

inline constexpr std::uint32_t kTcpListenMask = 1u << 10;
inline constexpr std::uint32_t kAllStatesMask = ~0u;

// Returns socket inode → owning process id, from every "<root>/<pid>/fd"
// readable here. A socket shared by several processes names the lowest pid.
std::unordered_map<std::uint64_t, std::uint32_t> socketOwners(const std::string& procRoot = "/proc");

}  // namespace nolt_platform
