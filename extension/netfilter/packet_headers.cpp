/*
 * Picks the IPv4 or IPv6 parser by the version nibble; that parser reads the addresses, finds
 * where the transport header starts and hands the bytes from there to readTransport(). A bad IP
 * header yields nothing at all, while a cut or unknown transport still yields the addresses,
 * without ports. The payload is a view into the caller's bytes, which must outlive the result.
 */
#include "extension/netfilter/packet_headers.h"

#include <array>
#include <cstring>

namespace nolt_extension {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kIcmpEchoHeader = 8;  // type, code, checksum, identifier, sequence

// The caller must have checked that `at + 1` lies inside `b`.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Fills ports and payload from the transport header at `l4`.
void readTransport(PacketHeaders& h, Bytes l4) {
  std::size_t header = 0;
  if (h.protocol == kProtoIcmp || h.protocol == kProtoIcmpV6) {
    if (l4.size() < kIcmpEchoHeader) return;
    h.icmp_type = l4[0];
    const std::uint8_t request = h.protocol == kProtoIcmp ? kIcmpEchoRequest : kIcmpV6EchoRequest;
    if (l4[0] == request) h.echo_id = be16(l4, 4);
    return;
  }
  if (h.protocol == kProtoUdp) {
    if (l4.size() < kUdpHeader) return;
    header = kUdpHeader;
  } else if (h.protocol == kProtoTcp) {
    if (l4.size() < kTcpMinHeader) return;
    // The upper four bits count 4-byte words: 0x50 gives 5, so 20 bytes.
    header = static_cast<std::size_t>(l4[12] >> 4) * 4;
    if (header < kTcpMinHeader || header > l4.size()) return;
  } else {
    return;
  }
  h.source_port = be16(l4, 0);
  h.destination_port = be16(l4, 2);
  h.payload = l4.subspan(header);
  if (h.protocol == kProtoUdp) {
    const std::size_t udp_length = be16(l4, 4);
    // The UDP length trims trailing bytes: 20 with 24 present gives a payload of 12. In a
    // headers-only copy it exceeds the bytes present, and the payload is what is there.
    if (udp_length >= kUdpHeader && udp_length <= l4.size()) h.payload = l4.subspan(header, udp_length - header);
  }
}

std::optional<PacketHeaders> parseV4(Bytes p) {
  if (p.size() < kIpv4MinHeader) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = be16(p, 2);
  // Also keeps the subtraction below from wrapping: both the total and the bytes present are at
  // least `ihl`.
  if (ihl < kIpv4MinHeader || total < ihl || ihl > p.size()) return std::nullopt;
  PacketHeaders h;
  h.protocol = p[9];
  h.source = nolt_shared::IpAddress::v4({p[12], p[13], p[14], p[15]});
  h.destination = nolt_shared::IpAddress::v4({p[16], p[17], p[18], p[19]});
  // The mask removes the flag bits, so a first fragment, at offset 0, is still read.
  const bool later_fragment = (be16(p, 6) & 0x1FFF) != 0;
  // Headers-only copies are shorter than the total length: read what is there.
  if (!later_fragment) readTransport(h, p.subspan(ihl, std::min(total, p.size()) - ihl));
  return h;
}

bool isIpv6ExtensionHeader(std::uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 60 || next == 51;
}

std::optional<PacketHeaders> parseV6(Bytes p) {
  if (p.size() < kIpv6Header) return std::nullopt;
  PacketHeaders h;
  std::array<std::uint8_t, 16> a{}, b{};
  std::memcpy(a.data(), p.data() + 8, 16);
  std::memcpy(b.data(), p.data() + 24, 16);
  h.source = nolt_shared::IpAddress::v6(a);
  h.destination = nolt_shared::IpAddress::v6(b);
  const std::size_t end = std::min(p.size(), kIpv6Header + be16(p, 4));
  std::uint8_t next = p[6];
  std::size_t at = kIpv6Header;
  bool later_fragment = false;
  for (int i = 0; i < kMaxIpv6ExtensionHeaders && isIpv6ExtensionHeader(next); ++i) {
    // A chain cut short leaves the protocol at 0.
    if (at + 8 > end) return h;
    std::size_t length = 0;
    if (next == 44) {
      later_fragment = (be16(p, at + 2) & 0xFFF8) != 0;
      length = 8;
    } else if (next == 51) {
      // This header counts 4-byte words less two, the others 8-byte units less one: a length byte
      // of 4 means 24 bytes here, 40 there.
      length = (static_cast<std::size_t>(p[at + 1]) + 2) * 4;
    } else {
      length = (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
    }
    next = p[at];
    at += length;
  }
  h.protocol = next;
  // After the most headers walked, `next` may still be an extension. `at` may also have passed the
  // end, which would make the subspan invalid.
  if (isIpv6ExtensionHeader(next) || at > end) return h;
  if (!later_fragment) readTransport(h, p.subspan(at, end - at));
  return h;
}

}  // namespace

std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4: return parseV4(packet);
    case 6: return parseV6(packet);
    default: return std::nullopt;
  }
}

}  // namespace nolt_extension
