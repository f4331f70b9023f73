#pragma once

// The requirement each end of the product's local connections checks its
// peer with. On this platform a program's identity is the installed file:
// the text names the peer's identifier and the executable at its place under
// the running executable's own install prefix,
//   identifier "org.nolt" and executable "/usr/bin/nolt"
// and a peer meets it when its running image is that very file (same device
// and inode) and the file is trusted. Only an executable installed where
// nobody but root can replace it builds a requirement at all.
// Thread-safe: keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_shared {

inline constexpr std::string_view kAppIdentifier = "org.nolt";
inline constexpr std::string_view kNetworkFilterIdentifier = "org.nolt.network-filter";
inline constexpr std::string_view kInventoryHelperIdentifier = "org.nolt.inventory-helper";

// Returns where the executable of `identifier` lies under an install prefix
// ("bin/nolt", …), or nothing for any other identifier (letter case counts).
std::optional<std::string_view> layoutPathOf(std::string_view identifier);

// Returns the requirement text for `peer` under `prefix`, or nothing when the
// peer is not one of the three, or the prefix is neither empty nor absolute,
// ends in "/", or holds '"', '\' or a control byte.
std::optional<std::string> peerRequirementText(std::string_view peer, std::string_view prefix);

// Returns the install prefix of the executable at `executablePath` when that
// path ends in one of the three layout paths and the file and every folder
// above it are owned by root and not writable by group or others (a sticky
// folder may be). Otherwise nothing.
std::optional<std::string> trustedInstallPrefix(std::string_view executablePath);

// Returns whether the file at the absolute, canonical `path` and every folder
// above it are owned by root and not writable by group or others (a sticky
// folder may be): nobody but root can change or replace it.
bool rootKeptFile(std::string_view path);

// Returns the requirement for `peer` built from the running executable
// (/proc/self/exe), or nothing when it is not installed as trustedInstallPrefix
// demands or the peer is not one of the three.
std::optional<std::string> peerCodeSigningRequirement(std::string_view peer);

// A requirement text taken apart.
struct PeerRequirement {
  std::string identifier;
  std::string executable;
};

// Returns the parts of a text peerRequirementText() built, or nothing for any
// other text.
std::optional<PeerRequirement> parsePeerRequirement(std::string_view text);

// The code a peer runs besides its executable, as the operating system's
// library validation would see it: each file mapped executable into the
// process (from a /proc/PID/maps text) with the device and inode the kernel
// names for it.
struct ExecutableMapping {
  std::string path;
  // The first executable range of the file, as /proc/PID/map_files names it.
  std::string range;
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
};

// Returns the file-backed executable mappings of a maps text, one per file,
// or nothing when a line is not in the maps form.
std::optional<std::vector<ExecutableMapping>> executableMappings(std::string_view maps);

// Returns the first of LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT that a
// /proc/PID/environ text (entries ended by NUL bytes) sets to a non-empty
// value, or nothing when none is set.
std::optional<std::string> loaderVariableSet(std::string_view environment);

}  // namespace nolt_shared
