#pragma once

// Which process holds a socket: socket inode → pid, from the descriptors
// listed under <proc>/<pid>/fd. The table is kept and rescanned only when an
// inode is not in it; a rescan reads the latest owners first, then the given
// uid's processes, then the rest, and stops at the first holder. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nolt_extension {

// Bounds one rescan: the processes and the descriptors of one process read.
inline constexpr std::size_t kMaxScannedProcesses = 65536;
inline constexpr std::size_t kMaxScannedDescriptors = 65536;
// Inodes kept between rescans; a full table is emptied before the next one.
inline constexpr std::size_t kMaxKnownSockets = 262144;
// Processes that held a looked-up socket lately: a rescan reads them first,
// since a program that opened one connection usually opens the next.
inline constexpr std::size_t kRecentOwners = 32;

class SocketOwnerCache {
 public:
  explicit SocketOwnerCache(std::string proc_root = "/proc");

  // Returns a process holding the socket `inode`, preferring processes of
  // `uid`, or nothing when no process holds it (or it closed meanwhile).
  std::optional<pid_t> ownerOf(std::uint64_t inode, std::optional<std::uint32_t> uid);

  // How many rescans have been made (for tests of the cache).
  std::size_t rescans() const;

 private:
  // Reads the descriptors of `pid` into the table; true when `inode` was among them.
  bool scanProcess(pid_t pid, std::uint64_t inode);
  std::optional<pid_t> rescan(std::uint64_t inode, std::optional<std::uint32_t> uid);

  const std::string root_;
  mutable std::mutex mutex_;
  struct Holder {
    pid_t pid;
    int fd;
  };
  bool stillHolds(const Holder& holder, std::uint64_t inode) const;

  void noteOwner(pid_t pid);

  std::unordered_map<std::uint64_t, Holder> owners_;
  std::vector<pid_t> recent_;  // latest first
  std::size_t rescans_ = 0;
};

// Returns the inode of a descriptor link text "socket:[N]", or nothing.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link);

}  // namespace nolt_extension
