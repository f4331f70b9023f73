/*
 * Explains a remote endpoint from static tables alone: what kind of address it is, what its port
 * conventionally serves, and which caveats limit those statements. explain_endpoint first
 * classifies the address, then reads the port according to the flow's direction, and last adds
 * caveats that depend on the address scope found. The classifiers write into the same output
 * record, so the scope must be set before the final step. Results are keys rather than display
 * text, and address tables are searched in order with the first match winning.
 */
#include "core/schema/endpoint_explanation.h"

#include <array>
#include <cstddef>

namespace nolt_intelligence::endpoint {
namespace {

using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::TransportProtocol;

constexpr std::string_view kIpv4Source = "iana.ipv4_special_registry";
constexpr std::string_view kIpv6Source = "iana.ipv6_special_registry";
constexpr std::string_view kIanaPorts = "iana.service_names_port_numbers";
constexpr std::string_view kApplePorts = "apple.support_ports";

constexpr std::string_view kCaveatIpv4Mapped = "address.ipv4_mapped";
constexpr std::string_view kCaveatNat64 = "address.nat64_embeds_ipv4";
constexpr std::string_view kCaveatPeerSourcePort = "port.peer_source_port";
constexpr std::string_view kCaveatConvention = "port.convention_not_protocol";
constexpr std::string_view kCaveatHolder = "address.holder_not_operator";
constexpr std::string_view kCaveatCarrierNat = "address.carrier_nat_or_vpn";
constexpr std::string_view kCaveatLocalProxy = "address.possible_local_proxy";
constexpr std::string_view kCaveatNoAttribution = "address.no_public_attribution";
constexpr std::string_view kCaveatFakeIp = "address.possible_fake_ip";

// The network must have zero bits beyond the prefix, because a masked address is compared with it
// whole; a stray bit would make the block unmatchable. The prefix must lie in 1 to 32.
struct Ipv4Block {
  std::uint32_t network;
  int prefix;
  std::string_view text;
  std::string_view key;
  AddressScope scope;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Testing order: a more specific block always precedes one that contains it.
constexpr std::array<Ipv4Block, 17> kIpv4Blocks{{
    {v4(255, 255, 255, 255), 32, "255.255.255.255/32", "limited_broadcast", AddressScope::kSpecialPurpose},
    {v4(0, 0, 0, 0), 8, "0.0.0.0/8", "this_network", AddressScope::kSpecialPurpose},
    {v4(10, 0, 0, 0), 8, "10.0.0.0/8", "private", AddressScope::kPrivate},
    {v4(100, 64, 0, 0), 10, "100.64.0.0/10", "shared", AddressScope::kShared},
    {v4(127, 0, 0, 0), 8, "127.0.0.0/8", "loopback", AddressScope::kLoopback},
    {v4(169, 254, 0, 0), 16, "169.254.0.0/16", "link_local", AddressScope::kLinkLocal},
    {v4(172, 16, 0, 0), 12, "172.16.0.0/12", "private", AddressScope::kPrivate},
    {v4(192, 0, 0, 0), 24, "192.0.0.0/24", "ietf_protocol_assignments", AddressScope::kSpecialPurpose},
    {v4(192, 0, 2, 0), 24, "192.0.2.0/24", "documentation", AddressScope::kSpecialPurpose},
    {v4(192, 88, 99, 0), 24, "192.88.99.0/24", "deprecated_6to4_relay", AddressScope::kSpecialPurpose},
    {v4(192, 168, 0, 0), 16, "192.168.0.0/16", "private", AddressScope::kPrivate},
    {v4(198, 18, 0, 0), 15, "198.18.0.0/15", "benchmarking", AddressScope::kSpecialPurpose},
    {v4(198, 51, 100, 0), 24, "198.51.100.0/24", "documentation", AddressScope::kSpecialPurpose},
    {v4(203, 0, 113, 0), 24, "203.0.113.0/24", "documentation", AddressScope::kSpecialPurpose},
    {v4(224, 0, 0, 0), 24, "224.0.0.0/24", "local_network_multicast", AddressScope::kMulticast},
    {v4(224, 0, 0, 0), 4, "224.0.0.0/4", "multicast", AddressScope::kMulticast},
    {v4(240, 0, 0, 0), 4, "240.0.0.0/4", "reserved", AddressScope::kSpecialPurpose},
}};

// The network is in network byte order and, as for IPv4, needs zero bits beyond the prefix.
struct Ipv6Block {
  std::array<std::uint8_t, 16> network;
  int prefix;
  std::string_view text;  // empty: the block is not written
  std::string_view key;
  AddressScope scope;
};

// Builds an address from groups 0, 1, 5, 6 and 7; groups 2 to 4 stay zero. v6(0x2001, 0xdb8) gives
// 2001:db8:: and v6(0, 0, 0, 0, 1) gives ::1.
constexpr std::array<std::uint8_t, 16> v6(std::uint16_t g0, std::uint16_t g1 = 0, std::uint16_t g5 = 0,
                                          std::uint16_t g6 = 0, std::uint16_t g7 = 0) {
  std::array<std::uint8_t, 16> b{};
  const std::uint16_t groups[8] = {g0, g1, 0, 0, 0, g5, g6, g7};
  for (int i = 0; i < 8; ++i) {
    // High byte first: group 0x2001 is stored as 0x20, 0x01.
    b[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return b;
}

// Testing order, as for IPv4; the IPv4-mapped block is tested before this table.
constexpr std::array<Ipv6Block, 15> kIpv6Blocks{{
    {v6(0), 128, "::/128", "unspecified", AddressScope::kSpecialPurpose},
    {v6(0, 0, 0, 0, 1), 128, "::1/128", "loopback", AddressScope::kLoopback},
    {v6(0x64, 0xff9b), 96, "64:ff9b::/96", "nat64", AddressScope::kSpecialPurpose},
    {v6(0x100), 64, "100::/64", "discard_only", AddressScope::kSpecialPurpose},
    {v6(0x2001), 32, "2001::/32", "teredo", AddressScope::kSpecialPurpose},
    {v6(0x2001), 23, "2001::/23", "ietf_protocol_assignments", AddressScope::kSpecialPurpose},
    {v6(0x2001, 0xdb8), 32, "2001:db8::/32", "documentation", AddressScope::kSpecialPurpose},
    {v6(0x2002), 16, "2002::/16", "6to4", AddressScope::kSpecialPurpose},
    {v6(0x3fff), 20, "3fff::/20", "documentation", AddressScope::kSpecialPurpose},
    {v6(0x5f00), 16, "5f00::/16", "srv6_sid", AddressScope::kSpecialPurpose},
    {v6(0xfc00), 7, "fc00::/7", "unique_local", AddressScope::kPrivate},
    {v6(0xfe80), 10, "fe80::/10", "link_local", AddressScope::kLinkLocal},
    {v6(0xff02), 16, "ff02::/16", "link_local_multicast", AddressScope::kMulticast},
    {v6(0xff00), 8, "ff00::/8", "multicast", AddressScope::kMulticast},
    {v6(0x2000), 3, "", "global_unicast", AddressScope::kPublic},
}};

// The views point at string literals, so an entry can be returned by value without owning any
// text.
struct PortService {
  std::string_view key;
  std::string_view source;
  ExplanationConfidence confidence;
};

constexpr PortService medium(std::string_view key) { return {key, kIanaPorts, ExplanationConfidence::kMedium}; }
// For ports whose use is a looser convention: 1080, 8080 and 8443 in the TCP table.
constexpr PortService low(std::string_view key) { return {key, kIanaPorts, ExplanationConfidence::kLow}; }

// Gives the usual service of a TCP port, or nothing for an unlisted one, in which case the
// explanation carries no service key.
std::optional<PortService> tcp_service(std::uint16_t port) {
  switch (port) {
    case 20: return medium("ftp_data");
    case 21: return medium("ftp");
    case 22: return medium("ssh");
    case 23: return medium("telnet");
    case 25: return medium("smtp");
    case 53: return medium("dns");
    case 80: return medium("http");
    case 110: return medium("pop3");
    case 139: return medium("netbios_session");
    case 143: return medium("imap");
    case 443: return medium("https");
    case 445: return medium("smb");
    case 465: return medium("smtp_submission_tls");
    case 587: return medium("smtp_submission");
    case 853: return medium("dns_over_tls");
    case 993: return medium("imaps");
    case 995: return medium("pop3s");
    case 1080: return low("socks");
    case 1433: return medium("mssql");
    case 3306: return medium("mysql");
    case 3389: return medium("rdp");
    case 3478: return medium("stun");
    // The one entry with a source other than the IANA list, so it cannot use the helpers.
    case 5223: return PortService{"apple_push", kApplePorts, ExplanationConfidence::kMedium};
    case 5432: return medium("postgresql");
    case 5900: return medium("vnc");
    case 8080: return low("http_alternate");
    case 8443: return low("https_alternate");
    default: return std::nullopt;
  }
}

// Kept apart from the TCP table because one number can mean different things: 443 is https there
// and quic here, 853 is dns_over_tls there and dns_over_quic here.
std::optional<PortService> udp_service(std::uint16_t port) {
  switch (port) {
    case 53: return medium("dns");
    case 67: return medium("dhcp_server");
    case 68: return medium("dhcp_client");
    case 123: return medium("ntp");
    case 137: return medium("netbios_name");
    case 138: return medium("netbios_datagram");
    case 443: return medium("quic");
    case 500: return medium("ike");
    case 853: return medium("dns_over_quic");
    case 1900: return medium("ssdp");
    case 3389: return medium("rdp");
    case 3478: return medium("stun");
    case 4500: return medium("ipsec_nat_traversal");
    case 5353: return medium("mdns");
    case 5355: return medium("llmnr");
    default: return std::nullopt;
  }
}

void classify_ipv4(std::uint32_t address, EndpointExplanation& out) {
  // Set before the search, so an address outside every listed block still names the registry it
  // was checked against.
  out.address_source = kIpv4Source;
  for (const Ipv4Block& block : kIpv4Blocks) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((address & mask) == block.network) {
      out.address_block_key = block.key;
      out.address_scope = block.scope;
      out.address_block = std::string(block.text);
      return;
    }
  }
  // No listed block matched. address_block is not written, since there is no single block to show.
  out.address_block_key = "global_unicast";
  out.address_scope = AddressScope::kPublic;
}

// Compares byte by byte until the prefix is used up; bits beyond it are ignored.
bool in_block(const std::array<std::uint8_t, 16>& address, const Ipv6Block& block) {
  int bits = block.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A last partial byte keeps only its top bits. For fe80::/10 the second byte has 2 bits left
    // and mask 0xC0, so febf:: matches (0xBF becomes 0x80) and fec0:: does not.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != block.network[i]) return false;
  }
  return true;
}

// Matches ::ffff:0:0/96: ten zero bytes, then two of 0xff.
bool is_ipv4_mapped(const std::array<std::uint8_t, 16>& b) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

void classify_ipv6(const std::array<std::uint8_t, 16>& address, EndpointExplanation& out) {
  if (is_ipv4_mapped(address)) {
    out.caveat_keys.push_back(kCaveatIpv4Mapped);
    classify_ipv4(v4(address[12], address[13], address[14], address[15]), out);
    return;
  }
  out.address_source = kIpv6Source;
  // Order matters here too: 2001::/32 must come before 2001::/23, and the broad 2000::/3 stands
  // last so that documentation and 6to4 addresses are not called public.
  for (const Ipv6Block& block : kIpv6Blocks) {
    if (!in_block(address, block)) continue;
    out.address_block_key = block.key;
    out.address_scope = block.scope;
    if (!block.text.empty()) out.address_block = std::string(block.text);
    // Matched by key text, so renaming the table entry means changing this line as well.
    if (block.key == "nat64") out.caveat_keys.push_back(kCaveatNat64);
    return;
  }
  // Reached by addresses outside every block, such as 4000::, which lies beyond 2000::/3. They are
  // not treated as public.
  out.address_block_key = "reserved";
  out.address_scope = AddressScope::kSpecialPurpose;
}

}  // namespace

EndpointExplanation explain_endpoint(const nolt_shared::IpAddress& address, std::uint16_t port,
                                     TransportProtocol transport, FlowDirection direction) {
  EndpointExplanation out;
  // Four is the most that can be added. A mapped shared address gives one caveat for its form, one
  // for the port and two for its scope; a mapped benchmarking address gives one of each and the
  // fake-IP one.
  out.caveat_keys.reserve(4);
  if (address.is_v4()) {
    const auto o = address.v4_octets();
    classify_ipv4(v4(o[0], o[1], o[2], o[3]), out);
  } else {
    classify_ipv6(address.v6_bytes(), out);
  }

  const bool inbound = direction == FlowDirection::inbound;
  if (inbound) {
    out.port_role = PortRole::kRemoteClient;
    // On an inbound flow the port is the peer's source port, which says nothing about a service,
    // so no table is consulted.
    out.caveat_keys.push_back(kCaveatPeerSourcePort);
  } else {
    out.port_role = PortRole::kRemoteService;
    // Every transport other than UDP uses the TCP table.
    const auto service = transport == TransportProtocol::udp ? udp_service(port) : tcp_service(port);
    if (service) {
      out.service_key = service->key;
      out.service_source = service->source;
      out.service_confidence = service->confidence;
      out.caveat_keys.push_back(kCaveatConvention);
    }
  }

  // Uses the scope set by the classifier. Only a public address gets the holder caveat; every
  // other scope gets the no-attribution one, alone or after a more specific caveat.
  switch (out.address_scope) {
    case AddressScope::kPublic: out.caveat_keys.push_back(kCaveatHolder); break;
    case AddressScope::kShared:
      out.caveat_keys.push_back(kCaveatCarrierNat);
      out.caveat_keys.push_back(kCaveatNoAttribution);
      break;
    case AddressScope::kLoopback:
      // A local proxy is a possible reading only when the program connects out to loopback.
      if (!inbound) out.caveat_keys.push_back(kCaveatLocalProxy);
      out.caveat_keys.push_back(kCaveatNoAttribution);
      break;
    default: out.caveat_keys.push_back(kCaveatNoAttribution); break;
  }

  // Tests the block key because the scope, kSpecialPurpose, is shared with many other blocks. It
  // also applies to a mapped address such as ::ffff:198.18.0.1.
  if (out.address_block_key == "benchmarking") out.caveat_keys.push_back(kCaveatFakeIp);
  return out;
}

}  // namespace nolt_intelligence::endpoint
