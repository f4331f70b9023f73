#pragma once

// The device each mount's file system is known by inside the kernel (its
// superblock's), as the mount table of the calling thread's mount namespace
// shows it. stat() names another device for some of them: a btrfs
// subvolume's own, an overlay layer's. Thread-safe.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nolt_platform {

// A mount table of tens of thousands of mounts fits; a larger one is not read.
inline constexpr std::size_t kMaxMountInfoBytes = 8u << 20;

struct MountInfoLine {
  std::uint64_t mountId = 0;
  std::uint64_t device = 0;  // user-space form, as stat() gives st_dev
  std::string type;          // the file system's
};

// The mount id and device of one mountinfo line (proc(5)), or nothing when
// the line is not a whole one.
std::optional<MountInfoLine> parseMountInfoLine(std::string_view line);

class MountDevices {
 public:
  explicit MountDevices(std::string mountInfoPath = "/proc/thread-self/mountinfo");
  ~MountDevices();
  MountDevices(const MountDevices&) = delete;
  MountDevices& operator=(const MountDevices&) = delete;

  // The one the process's own readers share.
  static MountDevices& processWide();

  // The superblock device (user-space form) of mount `mountId`, or nothing
  // when the table does not name it or cannot be read; 0 for a btrfs mount,
  // whose one device names a file of each subvolume (a snapshot's copy keeps
  // the inode number) and so no file for sure. The table is read
  // once, and again only when it changed (the kernel says so), the calling
  // thread is in another mount namespace, or for a mount it did not name.
  std::optional<std::uint64_t> superblockDevice(std::uint64_t mountId);

 private:
  bool reload();
  bool stale();

  const std::string path_;
  std::mutex mutex_;
  int fd_ = -1;  // kept open: it polls for a priority event once the table changes
  std::uint64_t namespace_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> devices_;
};

// The superblock device (user-space form) of the file statx() described in
// `file` (asked with STATX_MNT_ID) where it differs from the device statx()
// gives; 0 where they agree or the mount is not known.
std::uint64_t superblockDeviceOf(const struct ::statx& file);

// statx() of the regular file at `path`, with its mount id for
// superblockDeviceOf(); nothing for another kind of file, a path that is
// empty or holds a NUL, or one that cannot be read.
std::optional<struct ::statx> statRegularWithMount(const std::string& path);

}  // namespace nolt_platform
