#pragma once

// A flow as the packet filter knows it: transport, both ends and direction,
// seen from this host (local end first). One conntrack entry has one key.

#include <cstdint>
#include <optional>
#include <vector>

#include "extension/netfilter/packet_headers.h"
#include "shared/base/ip_address.h"

namespace nolt_extension {

// The IPv4 address an IPv4-mapped one stands for: the queue and tracking
// name a dual-stack socket's IPv4 flow so. Any other address as it is.
inline nolt_shared::IpAddress unmappedAddress(const nolt_shared::IpAddress& a) {
  if (a.is_v4()) return a;
  const auto& b = a.v6_bytes();
  for (std::size_t i = 0; i < 10; ++i)
    if (b[i] != 0) return a;
  if (b[10] != 0xFF || b[11] != 0xFF) return a;
  return nolt_shared::IpAddress::v4({b[12], b[13], b[14], b[15]});
}

struct Endpoint {
  nolt_shared::IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct FlowKey {
  std::uint8_t protocol = 0;  // kProtoTcp, kProtoUdp, kProtoIcmp, kProtoIcmpV6 (local port: the echo identifier)
  Endpoint local;
  Endpoint remote;
  bool inbound = false;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    const nolt_shared::IpAddressHash h;
    std::size_t x = h(k.local.address) * 31 + h(k.remote.address);
    x = x * 31 + (static_cast<std::size_t>(k.local.port) << 16 | k.remote.port);
    return x * 31 + (static_cast<std::size_t>(k.protocol) << 1 | (k.inbound ? 1 : 0));
  }
};

// An open TCP or UDP socket that carries a flow, keyed as the queue keys the
// flow's packets (an IPv4-mapped address as IPv4): inbound when it was
// accepted from a listener, else outbound.
struct OpenFlow {
  FlowKey key;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // the socket's: another socket may take the same ends later
};
struct OpenFlowListing {
  std::vector<OpenFlow> flows;
  // False when a listing failed or the limit left sockets out.
  bool whole = true;
};

// Returns the key of a queued packet: an outbound packet's source is the
// local end, an inbound one's destination. An outbound echo request's local
// port is its identifier, its remote port 0, as connection tracking keys it.
// Nothing without ports, and for an inbound echo request: the kernel answers
// it, no program.
inline std::optional<FlowKey> flowKeyOf(const PacketHeaders& h, bool inbound) {
  if (h.protocol == kProtoIcmp || h.protocol == kProtoIcmpV6) {
    if (inbound || !h.echo_id) return std::nullopt;
    return FlowKey{h.protocol, Endpoint{h.source, *h.echo_id}, Endpoint{h.destination, 0}, false};
  }
  if (!h.source_port || !h.destination_port) return std::nullopt;
  if (h.protocol != kProtoTcp && h.protocol != kProtoUdp) return std::nullopt;
  const Endpoint src{h.source, *h.source_port};
  const Endpoint dst{h.destination, *h.destination_port};
  return inbound ? FlowKey{h.protocol, dst, src, true} : FlowKey{h.protocol, src, dst, false};
}

}  // namespace nolt_extension
