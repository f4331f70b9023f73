#pragma once

// The settings of `nolt-network-filter --config FILE`: one `key = value` a
// line, blank lines and lines starting with "#" ignored. The file must be a
// regular file owned by root that neither group nor others may write, since
// it names the user the daemon trusts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/base/result.h"

namespace nolt_extension {

inline constexpr const char* kDefaultConfigPath = "/etc/nolt/network-filter.conf";
inline constexpr std::uint16_t kDefaultFilterQueue = 7406;
// The filter takes its queue and the ones after it (name-service answers,
// datagrams past a user's share), so its number leaves room for them.
inline constexpr std::uint16_t kFilterQueuesTaken = 3;
inline constexpr std::uint16_t kMaxFilterQueue = 65535 - (kFilterQueuesTaken - 1);

struct DaemonConfig {
  // Where the application connects.
  std::optional<std::string> socketPath = "/run/nolt/network-filter.sock";
  // The application's user (a name or a number): owns the socket and may
  // connect besides root. Absent: root only.
  std::optional<std::uint32_t> socketUser;
  // Folder of the daemon's own files (made 0700 when missing).
  std::string stateDir = "/var/lib/nolt-network-filter";
  // The package database that stands in for code signatures; apt's lists
  // are read beside it (../apt/lists).
  std::string packageDb = "/var/lib/dpkg";
  // The packet filter's netfilter queue number (1..kMaxFilterQueue).
  std::uint16_t queue = kDefaultFilterQueue;
  // Whether the queue rules are in place while no setting was saved over the
  // socket yet ("on" / "off").
  bool filter = true;
  // The network namespace of the packet filter (a /run/netns path); empty:
  // the daemon's own.
  std::string filterNetns;
};

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Parses the text of a configuration file. Fails, naming the line, on a line
// without "=", an unknown or repeated key, an empty value (but for
// filter_netns), a relative path, an unknown user, a queue outside 1..kMaxFilterQueue
// and a filter other than "on" or "off".
nolt_shared::Result<DaemonConfig, std::string> parseDaemonConfig(std::string_view text);

// Reads and parses the file at `path` after checking its owner and mode.
nolt_shared::Result<DaemonConfig, std::string> loadDaemonConfig(const std::string& path);

// Makes `folder` (0700) when missing; fails unless it is then a folder of
// root that nobody else may enter.
nolt_shared::Result<void, std::string> prepareStateDir(const std::string& folder);

// The filter's on/off setting saved over the socket, kept in the state folder;
// nothing when none was saved (or the file is not one of ours).
std::optional<bool> loadFilterSetting(const std::string& stateDir);
// Saves it whole (a temporary file renamed over the old one).
nolt_shared::Result<void, std::string> saveFilterSetting(const std::string& stateDir, bool enabled);

// Holds an exclusive lock on a file in the state folder while it lives, so
// that one daemon at a time uses that folder.
class StateLock {
 public:
  // Fails saying why, e.g. when another instance holds the lock.
  static nolt_shared::Result<StateLock, std::string> acquire(const std::string& stateDir);
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nolt_extension
