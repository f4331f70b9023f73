#pragma once

// The identity stat() gives the executables the kernel named lately. The
// kernel's own (device, inode) of a file may differ from stat()'s (an
// overlay whose layers lie on other file systems, a btrfs subvolume), while
// the policy and the application compare stat()'s; the inode number, change
// time and size agree in both. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace nolt_platform {

// An executable as the kernel itself has it when it names a process's image.
struct KernelImage {
  std::uint64_t device = 0;  // user-space encoding of the kernel's own number
  std::uint64_t inode = 0;
  std::int64_t changeSeconds = 0;
  std::uint32_t changeNanoseconds = 0;
  std::uint64_t size = 0;
};

// A file as stat() names it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class ImageIdentities {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit ImageIdentities(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // stat()'s identity of the file the kernel names `image`, when known.
  std::optional<FileIdentity> find(const KernelImage& image) const;
  // Takes `identity` for the file the kernel names `image`. Only for a file
  // whose stat() agreed with the kernel on inode, change time and size.
  void remember(const KernelImage& image, const FileIdentity& identity);
  std::size_t size() const;

 private:
  // Keyed without the size: a write that changes it changes the change time too.
  struct Key {
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t changeSeconds;
    std::uint32_t changeNanoseconds;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key keyOf(const KernelImage& image) {
    return {image.device, image.inode, image.changeSeconds, image.changeNanoseconds};
  }

  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, FileIdentity, KeyHash> known_;
};

// The effective user each process instance was seen running as lately, by
// what the kernel names an instance with: its pid, its start (clock ticks
// since boot), the user the kernel saw and the image it ran (the kernel's
// device and inode). A pid reused is another start, so another instance; an
// exec of a set-user-id file keeps the instance but runs another image as
// another user in effect. Thread-safe.
class InstanceUsers {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  struct Instance {
    std::uint32_t pid = 0;
    std::uint64_t startTicks = 0;
    std::uint32_t kernelUid = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const Instance&, const Instance&) = default;
  };

  explicit InstanceUsers(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<std::uint32_t> find(const Instance& instance) const;
  void remember(const Instance& instance, std::uint32_t effectiveUid);

 private:
  struct KeyHash {
    std::size_t operator()(const Instance& k) const noexcept;
  };

  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Instance, std::uint32_t, KeyHash> users_;
};

}  // namespace nolt_platform
