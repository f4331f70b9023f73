#pragma once

// The network and transport headers of one queued packet (IPv4 or IPv6, TCP
// or UDP), read from the bytes the queue hands over. Pure and bounded: any
// length field is checked against the bytes present before it is used.

#include <cstdint>
#include <optional>
#include <span>

#include "shared/base/ip_address.h"

namespace nolt_extension {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpV6EchoRequest = 128;
// IPv6 extension headers walked before the transport header is given up on.
inline constexpr int kMaxIpv6ExtensionHeaders = 8;

struct PacketHeaders {
  nolt_shared::IpAddress source;
  nolt_shared::IpAddress destination;
  std::uint8_t protocol = 0;  // the transport protocol number
  // Ports and payload are present only for an unfragmented (or first-fragment)
  // TCP or UDP packet whose transport header is complete.
  std::optional<std::uint16_t> source_port;
  std::optional<std::uint16_t> destination_port;
  std::span<const std::uint8_t> payload;  // the transport payload, as far as the bytes reach
  // An ICMP or ICMPv6 message (unfragmented, header complete): its type, and
  // the echo identifier of an echo request (a ping socket's local "port").
  std::optional<std::uint8_t> icmp_type;
  std::optional<std::uint16_t> echo_id;
};

// Returns the headers, or nothing when the bytes are not a well-formed IPv4 or
// IPv6 header.
std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet);

}  // namespace nolt_extension
