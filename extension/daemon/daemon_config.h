#pragma once

// The settings of `nolt-network-filter --config FILE`: one `key = value` a
// line, blank lines and lines starting with "#" ignored. The file must be a
// regular file owned by root that neither group nor others may write, since
// it names the user the daemon trusts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_extension {

struct DaemonConfig {
  // Where the application connects; absent: no listener.
  std::optional<std::string> socketPath;
  // The application's user (a name or a number): owns the socket and may
  // connect besides root. Absent: root only.
  std::optional<std::uint32_t> socketUser;
  // Folder of the daemon's own files (made 0700 when missing).
  std::string stateDir;
  // The package database that stands in for code signatures.
  std::string packageDb = "/var/lib/dpkg";
};

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Parses the text of a configuration file. Fails, naming the line, on a line
// without "=", an unknown or repeated key, an empty value, a relative path,
// an unknown user, and a missing state_dir.
nolt_shared::Result<DaemonConfig, std::string> parseDaemonConfig(std::string_view text);

// Reads and parses the file at `path` after checking its owner and mode.
nolt_shared::Result<DaemonConfig, std::string> loadDaemonConfig(const std::string& path);

// Makes `folder` (0700) when missing; fails unless it is then a folder of
// root that nobody else may enter.
nolt_shared::Result<void, std::string> prepareStateDir(const std::string& folder);

}  // namespace nolt_extension
