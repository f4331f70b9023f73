#pragma once

// Where the kernel verdicts attach: the cgroup v2 hierarchy this process sees,
// and whether that is a namespace of its own.

#include <sys/stat.h>

namespace nolt_extension {

// True when this process has a cgroup namespace of its own: the cgroup v2
// root it sees is then a folder someone made for it. The kernel gives the
// initial namespace a fixed inode number.
inline bool inOwnCgroupNamespace() {
  constexpr ino_t kInitialCgroupNamespace = 0xEFFFFFFB;
  struct stat self {};
  return ::stat("/proc/self/ns/cgroup", &self) == 0 && self.st_ino != kInitialCgroupNamespace;
}

}  // namespace nolt_extension
