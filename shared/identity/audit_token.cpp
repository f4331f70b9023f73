/*
 * Converts an AuditToken to and from its 32 bytes and hashes part of them into a process id
 * version. bytes and fromBytes must agree on the offsets 0, 4, 8, 16 and 24, and pidversion relies
 * on the same layout.
 */
#include "shared/identity/audit_token.h"

namespace nolt_shared {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kVersionedBytesStart = 8;

// Written in place: every flow's token is built once, and byte-by-byte
// appends cost more than the rest of it.
char* putLittle(char* out, std::uint64_t value, int bytes) {
  // Shifting puts the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
  // 01.
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Does no bounds check of its own; fromBytes makes sure of the 32 bytes first.
std::uint64_t getLittle(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be extended with ones and
    // spoil the higher bytes.
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::string AuditToken::bytes() const {
  std::string out(kSize, '\0');
  char* at = putLittle(out.data(), euid, 4);
  at = putLittle(at, pid, 4);
  at = putLittle(at, startTime, 8);
  at = putLittle(at, device, 8);
  putLittle(at, inode, 8);
  return out;
}

std::optional<AuditToken> AuditToken::fromBytes(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  AuditToken t;
  t.euid = static_cast<std::uint32_t>(getLittle(bytes, 0, 4));
  t.pid = static_cast<std::uint32_t>(getLittle(bytes, 4, 4));
  t.startTime = getLittle(bytes, 8, 8);
  t.device = getLittle(bytes, 16, 8);
  t.inode = getLittle(bytes, 24, 8);
  return t;
}

std::int32_t AuditToken::pidversion() const {
  const std::string all = bytes();
  std::uint64_t hash = kFnvOffset;
  // Starting at byte 8 leaves out the uid and pid.
  for (std::size_t i = kVersionedBytesStart; i < kSize; ++i) {
    hash ^= static_cast<unsigned char>(all[i]);
    hash *= kFnvPrime;
  }
  // Clearing the top bit keeps the result from being negative as a signed 32-bit number.
  return static_cast<std::int32_t>(hash & 0x7fffffffULL);
}

}  // namespace nolt_shared
