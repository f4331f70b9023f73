#pragma once

// Who a program's team identifier stands for, as a person reads it. On this
// platform a team identifier is a digest of who vouches for a package (the
// origin of the archive apt installs it from, else its maintainer), which
// tells a person nothing; the code-identity layer knows the name behind it.
// The lookup is set once at start, before any window shows, and read on the
// main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_app {

using ArchiveNameLookup = std::function<std::optional<std::string>(std::string_view team)>;

// Sets where names come from; an empty lookup knows none.
void setArchiveNameLookup(ArchiveNameLookup lookup);

// Returns the name behind `team` ("Debian"), or `team` itself when none is
// known.
std::string archiveName(std::string_view team);

}  // namespace nolt_app
