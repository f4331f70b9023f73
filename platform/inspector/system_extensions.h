#pragma once

// The kernel's loaded modules that did not come with the kernel (marked out
// of tree, unsigned, proprietary or forced) as system extensions: "Live" is
// enabled, any other state (loading, unloading) is other. Modules carry no
// team. The kernel's own modules, loaded on demand all the time, are part of
// the operating system and are not listed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nolt/v1/observation.pb.h"

namespace nolt_inspector {

inline constexpr std::size_t kMaxModulesTableBytes = 4 * 1024 * 1024;

struct SystemExtensionRow {
  std::string identifier;
  std::optional<std::string> teamIdentifier;
  nolt::v1::SystemExtensionState state = nolt::v1::SYSTEM_EXTENSION_STATE_OTHER;
};

// Parses the modules table; nothing when a line is not a module line.
std::optional<std::vector<SystemExtensionRow>> parseModulesTable(std::string_view text);

// Reads "<procRoot>/modules" and answers the system-extension inventory; no
// table at all is a machine without modules (complete, empty).
nolt::v1::HostInventory systemExtensionInventory(const std::string& procRoot = "/proc");

}  // namespace nolt_inspector
