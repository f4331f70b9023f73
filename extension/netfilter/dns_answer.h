#pragma once

// Reads the address records of one DNS response: A, AAAA and CNAME in the
// answer section. The kernel tells the filter no host names, so the daemon
// learns them from the answers this machine receives. Pure and bounded.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/base/ip_address.h"
#include "shared/base/result.h"

namespace nolt_extension {

inline constexpr std::size_t kDnsHeaderBytes = 12;
inline constexpr std::size_t kMaxDnsNameBytes = 253;
inline constexpr int kMaxDnsPointerJumps = 16;
inline constexpr std::size_t kMaxDnsQuestions = 4;
inline constexpr std::size_t kMaxDnsAnswers = 64;
inline constexpr int kMaxCnameChain = 8;

// One address that the answer ties to a name: `name` is the name the client
// asked for (the first question), lower case, no trailing dot. Only records of
// that name or of the CNAME chain from it count; others are skipped.
struct DnsAddress {
  std::string name;
  nolt_shared::IpAddress address;
  std::uint32_t ttl_seconds = 0;
};

// Returns the addresses of a response message (no TCP length prefix), or an
// error naming the fault when the message is not a well-formed response.
// Records of other types and classes are skipped; a name that is not a plain
// host name makes its record skipped, not the message refused.
nolt_shared::Result<std::vector<DnsAddress>, std::string> parseDnsAnswer(std::span<const std::uint8_t> message);

// The same for a DNS-over-TCP segment: a two-byte length and the message,
// wholly inside the segment.
nolt_shared::Result<std::vector<DnsAddress>, std::string> parseDnsTcpAnswer(std::span<const std::uint8_t> segment);

}  // namespace nolt_extension
