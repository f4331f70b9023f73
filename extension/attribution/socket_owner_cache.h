#pragma once

// Which process holds a socket: socket inode → pid, from the descriptors
// listed under <proc>/<pid>/fd. Known holders are confirmed with one link
// read. A socket not yet known is looked for first where the latest owners
// last held theirs (a program that opened one connection usually opens the
// next on the descriptor number it just freed), then among all their
// descriptors, and only then by a rescan. A rescan reads first the processes
// whose pids the kernel handed out since /proc was last listed (a new
// program's first socket is found without listing /proc), then the processes
// it has not read before (a new program's first socket is found without
// reading the others again), then the ones it has: the given uid's processes
// first, newest first, then the rest; it stops at the first holder. A hint
// (who connected, as the kernel saw it) is tried before all that; one that
// says the same process made the socket is taken without reading /proc.
// Thread-safe: lookups read /proc without holding the table, and one rescan
// runs at a time, so a slow rescan holds no lookup that a link read answers.
// holdersOf() goes on from the holder found to the processes a descriptor
// reaches by being inherited: that holder's children (all generations) and
// its ancestors of the same user, and their children in turn. Each socket's
// relatives are read in full once; later lookups confirm the holders found
// then and read only children started since (older ones cannot have
// inherited it). A socket found where its holder kept its latest ones is
// that holder's own new socket, as is one the hint says its process made:
// nothing more is read for it then.
// A socket sent over a Unix socket to an unrelated process is not followed
// there: a program that cooperates so could as well connect for the sender.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process/process_table.h"

namespace nolt_extension {

// Bounds one rescan: the processes read (the descriptors read of each are
// bounded where they are read).
inline constexpr std::size_t kMaxScannedProcesses = 65536;
// Pids handed out since the last listing of /proc that are read before it.
inline constexpr std::size_t kProbedNewPids = 64;
// Inodes kept between rescans; a full table is emptied before the next one.
inline constexpr std::size_t kMaxKnownSockets = 262144;
// Processes that held a looked-up socket lately: they are looked at first,
// since a program that opened one connection usually opens the next.
inline constexpr std::size_t kRecentOwners = 32;
// Descriptor numbers of each recent owner's latest sockets, tried first.
inline constexpr std::size_t kRecentSocketDescriptors = 4;
// The latest owners whose descriptors a rescan reads whole before the rest.
inline constexpr std::size_t kRescannedRecentOwners = 4;
// Bounds what holdersOf() returns and the related processes it reads. Every
// related process costs a read of its descriptors on each new flow, so the
// ancestors stop at the first of another user (a service manager, a login)
// or after this many; a deeper chain of same-user launchers is rare.
inline constexpr std::size_t kMaxSocketHolders = 16;
inline constexpr std::size_t kMaxHolderRelatives = 64;
inline constexpr int kMaxHolderAncestors = 4;
// How often at most the children of one socket's holders are read again.
inline constexpr std::chrono::milliseconds kRelativesRecheck{100};
// Sockets whose relatives' read is kept; a full table is emptied, which costs
// only a new read of each socket's relatives.
inline constexpr std::size_t kMaxWalkedSockets = 16384;
// Threads whose children lists are read, per process.
inline constexpr std::size_t kMaxChildThreads = 256;

// Who used a socket, as another source saw it (the kernel at connect time).
struct SocketOwnerHint {
  std::uint32_t tgid = 0;
  std::uint32_t uid = 0;
  // The same process made the socket (the source saw both calls): it has held
  // it from the start. The caller vouches that `tgid` names that process
  // still, and that the flow looked up is the one that connect began.
  bool madeIt = false;
};

class SocketOwnerCache {
 public:
  explicit SocketOwnerCache(std::string proc_root = "/proc");

  // Returns a process holding the socket `inode`, preferring processes of
  // `uid`, or nothing when no process holds it (or it closed meanwhile).
  // A `hint` is taken when its process made the socket or holds it now; its
  // relatives holding it too are still found.
  std::optional<pid_t> ownerOf(std::uint64_t inode, std::optional<std::uint32_t> uid,
                               std::optional<SocketOwnerHint> hint = std::nullopt);
  // Returns every process found holding the socket, the one ownerOf() names
  // first, the rest in the order found; empty when none holds it.
  std::vector<pid_t> holdersOf(std::uint64_t inode, std::optional<std::uint32_t> uid,
                               std::optional<SocketOwnerHint> hint = std::nullopt);

  // How many rescans have been made (for tests of the cache).
  std::size_t rescans() const;

 private:
  struct Holder {
    pid_t pid;
    int fd;
  };
  struct Owner {
    pid_t pid;
    std::array<int, kRecentSocketDescriptors> fds;  // latest first
    std::size_t count;
    std::shared_ptr<const nolt_platform::OwnedFd> fd_dir;  // its <proc>/<pid>/fd, open
  };
  // How a lookup found its first holder.
  struct Located {
    // made: the hint's process made it; nothing was read.
    enum class Path { table, recent, hint, made, rescan } path = Path::rescan;
  };
  // The relatives' read of one socket: its first holder, the others, and when.
  struct Walk {
    pid_t first;
    std::vector<Holder> others;
    std::uint64_t ticks;
  };

  std::optional<pid_t> locate(std::uint64_t inode, std::optional<std::uint32_t> uid,
                              const std::optional<SocketOwnerHint>& hint, Located& how);
  // Answers from the table or the recent owners' descriptors, or nothing.
  std::optional<pid_t> known(std::uint64_t inode, Located& how);
  // Answers from the hint when its process made or holds the socket.
  std::optional<pid_t> hinted(std::uint64_t inode, const SocketOwnerHint& hint, Located& how);
  // Reads the descriptors of `pid` into the table; true when `inode` was among them.
  bool scanProcess(pid_t pid, std::uint64_t inode);
  std::optional<pid_t> rescan(std::uint64_t inode, std::optional<std::uint32_t> uid);
  // Reads the processes whose pids were handed out since the last listing,
  // up to `last`, newest first (of `uid` only, when given).
  std::optional<pid_t> probeNewest(std::uint64_t inode, std::optional<std::uint32_t> uid, pid_t last);
  // Drops the recent owners among `owners` that are gone, as a listing does:
  // each would cost a failing link read on every new socket.
  void forgetGoneOwners(const std::vector<pid_t>& owners);
  // Whether the descriptor link holds the socket `inode`.
  bool holds(const Holder& holder, std::uint64_t inode) const;
  void found(std::uint64_t inode, const Holder& holder);
  // The descriptor of `pid` holding the socket, if any; reads no table.
  std::optional<int> descriptorHolding(pid_t pid, std::uint64_t inode) const;
  // Which of a recent owner's latest descriptors holds the socket, if any.
  static std::optional<int> recentDescriptorHolding(const Owner& owner, std::uint64_t inode);
  // The parent and start time (boot-time clock ticks) of `pid`.
  std::optional<pid_t> parentOf(pid_t pid) const;
  std::optional<std::uint64_t> startOf(pid_t pid) const;
  std::optional<uid_t> userOf(pid_t pid) const;
  std::vector<pid_t> childrenOf(pid_t pid) const;

  const std::string root_;
  std::mutex scan_mutex_;     // one rescan at a time; taken before mutex_
  mutable std::mutex mutex_;  // the table; never held while /proc is read
  std::unordered_map<std::uint64_t, Holder> owners_;
  std::vector<Owner> recent_;                      // latest first
  std::unordered_map<std::uint64_t, Walk> walks_;  // by inode
  // Processes whose descriptors a rescan read, with their folder's inode (a
  // reused pid has another folder). The rescan's own; under scan_mutex_.
  std::unordered_map<pid_t, std::uint64_t> read_;
  // The pid handed out last when /proc was last listed; under scan_mutex_.
  pid_t newest_ = 0;
  std::size_t rescans_ = 0;
};

}  // namespace nolt_extension
