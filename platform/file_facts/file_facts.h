#pragma once

// Facts of a file beyond its status.

#include <optional>
#include <string>

namespace nolt_platform {

// Whether the file at `path` carries the quarantine flag, the system's mark
// that it was downloaded and must be checked before it first runs. Always
// nothing here: Linux enforces no such check, and the mark some browsers
// set ("user.xdg.origin.url") is missing from nearly every file, whatever
// its origin, so its absence would say nothing about where a file came from.
std::optional<bool> quarantineFlag(const std::string& path);

}  // namespace nolt_platform
