#pragma once

#include <cstddef>
#include <string_view>

namespace nolt_shared {

// The longest executable path any end takes: the core's blocks and binary
// trust, the helper's fingerprints and the filter's prompts.
inline constexpr std::size_t kMaxExecutablePathBytes = 1024;

// Returns true when enforcement may block, or prompt for, the executable at
// `path`: absolute, without "/../" or "/AppTranslocation/", and not one of the
// operating system's own programs. On Linux nearly every packaged program
// lives under /usr/, so only the folders that hold system daemons and the
// service manager count as the system's own; /usr/local/ never does.
// Thread-safe: keeps no state.
bool isBlockableExecutablePath(std::string_view path);

}  // namespace nolt_shared
