#pragma once

// A process's audit token: who runs it and which program image it is, in a
// fixed 32-byte form that flows, file events and the application exchange.
// Layout, little-endian: effective uid u32, pid u32, start time u64 (clock
// ticks since boot, field 22 of /proc/<pid>/stat), executable device u64,
// executable inode u64. The start time tells a reused pid apart; the device
// and inode tell an exec'ed image apart.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_shared {

struct AuditToken {
  static constexpr std::size_t kSize = 32;

  std::uint32_t euid = 0;
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // Returns the 32-byte form.
  std::string bytes() const;
  // Returns the token held in `bytes`, or nothing unless it is 32 bytes.
  static std::optional<AuditToken> fromBytes(std::string_view bytes);

  // Returns the process id version: the low 31 bits of FNV-1a-64 over bytes
  // 8 to 31 (start time, device, inode), so it changes on exec and on pid
  // reuse and always prints as a positive number.
  std::int32_t pidversion() const;

  friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

}  // namespace nolt_shared
