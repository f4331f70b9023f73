#pragma once

// What a flow carried for its program, from what the kernel counted: a TCP
// socket's own counts of data sent and received, or a datagram flow's IP
// bytes less the headers of each datagram. Pure.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "extension/netfilter/conntrack.h"
#include "extension/attribution/socket_diag.h"

namespace nolt_extension {

// Headers of one datagram as connection tracking counts them: IPv4 without
// options, IPv6 without extension headers, and UDP's own. Tracking counts a
// datagram whole (before fragmenting, after reassembly), one packet each.
inline constexpr std::uint64_t kIpv4HeaderBytes = 20;
inline constexpr std::uint64_t kIpv6HeaderBytes = 40;
inline constexpr std::uint64_t kUdpHeaderBytes = 8;

// TCP states of a socket (as socket diagnostics number them) that have taken
// in the peer's FIN.
inline constexpr std::uint8_t kTcpCloseWait = 8;
inline constexpr std::uint8_t kTcpLastAck = 9;
inline constexpr std::uint8_t kTcpClosing = 11;
// ... and those of a socket that has closed.
inline constexpr std::uint8_t kTcpTimeWait = 6;
inline constexpr std::uint8_t kTcpClose = 7;
// conntrack's TCP state once both ends sent their FIN.
inline constexpr std::uint8_t kCtTcpLastAck = 6;

struct PayloadCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// The payload of `packets` datagrams of `ip_bytes` in all; never below 0.
std::uint64_t datagramPayload(std::uint64_t ip_bytes, std::uint64_t packets, bool v6);

// A TCP socket's payload from its counts. Sent: the data it put on the wire
// once (resent bytes are left out), but no more than the peer acknowledged
// past the SYN (`accepted`: an accepted socket's was never acknowledged to
// it). Received: its count less the peer's FIN when `peer_fin` (the count
// takes in the FIN's sequence number once it came in order).
PayloadCounts tcpPayload(const nolt_platform::TcpByteCounts& counts, bool accepted, bool peer_fin);

// Whether a live socket's state says the peer's FIN came in.
bool peerFinTakenIn(std::uint8_t socket_state);
// Whether a conntrack entry says the peer's FIN passed: both ends sent one.
bool bothFinsPassed(const ConntrackEntry& entry);

// The socket of a TCP flow with its counts, or nothing when it is gone.
using TcpCountsOf = std::function<std::optional<DiagSocket>(const FlowKey&)>;

// Turns what connection tracking found for `keys` into the payload their
// programs carried, in place: a datagram flow's counters less its headers, a
// TCP flow's its socket's own counts. The socket is asked only at a
// statistics round or at the flow's end (`statistics`, or the entry says
// it is over). Where no socket answers (gone, or closed and not yet
// destroyed), tracking's counters stay as they are, not taken for payload.
void countPayload(std::span<const FlowKey> keys, std::vector<std::optional<ConntrackEntry>>& entries, bool statistics,
                  const TcpCountsOf& tcp_counts_of);

}  // namespace nolt_extension
