#pragma once

// One entry of the process table as the host inventory reads it from a proc
// file system (by default /proc; tests point it at a fixture).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_app {

// The system stat file is read whole, up to this.
inline constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

struct HostProcess {
  std::uint32_t processID = 0;
  std::uint32_t parentProcessID = 0;
  std::uint32_t effectiveUserID = 0;
  std::uint32_t realUserID = 0;
  std::string name;
  std::int64_t startUnixMs = 0;
  std::optional<std::string> path;
  bool operator==(const HostProcess&) const = default;

  // The processes in pid order, zombies left out; nothing when the table
  // (or the boot time it dates processes by) cannot be read.
  static std::optional<std::vector<HostProcess>> snapshot(const std::string& procRoot = "/proc");
};

// The boot time (seconds) from the system stat file.
std::optional<std::int64_t> parseBootTime(std::string_view text);

}  // namespace nolt_app
