#include "shared/base/public_address.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nolt_shared {
namespace {

// One IPv4 block that is not public: network address and prefix length.
struct V4Block {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<V4Block, 12> kNonPublicV4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
}};
// Multicast, reserved and broadcast: every first octet from 224 on.
constexpr std::uint32_t kFirstReservedOctet = 224;

bool in_block(std::uint32_t address, const V4Block& block) {
  const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (address & mask) == block.network;
}

// The first octets that some block of kNonPublicV4 covers (every block is
// at least a /8); addresses outside them skip the block list.
constexpr std::array<bool, 256> kBlockFirstOctets = [] {
  std::array<bool, 256> octets{};
  for (const auto& block : kNonPublicV4) octets[block.network >> 24] = true;
  return octets;
}();
static_assert(std::all_of(kNonPublicV4.begin(), kNonPublicV4.end(), [](const V4Block& b) { return b.prefix >= 8; }));

bool is_public_v4(const std::array<std::uint8_t, 4>& o) {
  if (o[0] >= kFirstReservedOctet) return false;
  if (!kBlockFirstOctets[o[0]]) return true;
  const std::uint32_t address = v4(o[0], o[1], o[2], o[3]);
  for (const auto& block : kNonPublicV4) {
    if (in_block(address, block)) return false;
  }
  return true;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& b) {
  if (is_v4_mapped(b)) return is_public_v4({b[12], b[13], b[14], b[15]});
  // Only global unicast (2000::/3) is public.
  if ((b[0] & 0xE0) != 0x20) return false;
  // Documentation: 2001:db8::/32 and 3fff::/20.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0x00) return false;
  return true;
}

constexpr std::uint8_t kLoopbackFirstOctet = 127;

}  // namespace

bool is_loopback_address(const IpAddress& address) {
  if (address.is_v4()) return address.v4_octets()[0] == kLoopbackFirstOctet;
  const auto& b = address.v6_bytes();
  if (is_v4_mapped(b)) return b[12] == kLoopbackFirstOctet;
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool is_public_address(const IpAddress& address) {
  if (address.is_v4()) return is_public_v4(address.v4_octets());
  return is_public_v6(address.v6_bytes());
}

}  // namespace nolt_shared
