#pragma once

// Path and address tests that the rules and the core's pipeline share. Pure
// functions of their argument; safe from any thread.

#include <string_view>

#include "shared/base/public_address.h"

namespace nolt_risk {

// Returns true when the risk rules treat a file path as sensitive: after
// lower-casing ASCII letters it contains "/documents/", "/desktop/", "/.ssh/" or
// "/keychains/", or it ends with a key, archive, database or environment suffix.
bool is_sensitive_path(std::string_view path);

// Returns true when a destination address is public: not in a private,
// shared, loopback, link-local, documentation, benchmarking or multicast block.
// An IPv4-mapped IPv6 address is judged as its IPv4 address.
using nolt_shared::is_public_address;

namespace host {

// Returns true when the path lies where the operating system keeps its own
// programs: under "/System/", "/usr/" (but not "/usr/local/"), "/bin/",
// "/sbin/", "/lib/" or "/Library/Apple/". Byte-exact and case-sensitive.
bool in_system_location(std::string_view path);

}  // namespace host
}  // namespace nolt_risk
