#pragma once

// Facts about running processes, read from a proc file system (by default
// /proc; tests point it at a fixture). Every answer about a token is checked
// against the token: a pid that was reused, or a process that exec'ed
// another program since, gives nothing, never the new process's facts.
// Thread-safe. Keeps open directories of the processes asked about lately,
// so each answer reads its files relative to one of them; copies share them.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/image_identities.h"
#include "shared/identity/audit_token.h"

struct stat;

namespace nolt_platform {

// An open file descriptor, closed when the value dies.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The running image of one process, opened so that it cannot be swapped
// while it is inspected.
struct OpenedExecutable {
  OwnedFd fd;
  std::string path;  // where the image lies, as the kernel names it
};

class ProcessTable {
 public:
  explicit ProcessTable(std::string root = "/proc");

  // Returns the current token of process `pid`, or nothing when it is gone or
  // its facts cannot be read (a kernel thread has no executable).
  std::optional<nolt_shared::AuditToken> tokenOf(pid_t pid) const;
  // Returns the token of the process instance `pid` names while it is the one
  // that started at `startTicks` (clock ticks since boot, as /proc stat says)
  // running the executable (`device`, `inode`), as the kernel saw it: the
  // token tokenOf() gives that instance before any exec. Nothing when `pid`
  // now names another instance, or on a proc file system that keeps no start.
  // `kernelUid` is the user the kernel saw run it: a folder that says root
  // while the kernel saw another is a reaped process's (or one that may not
  // be dumped), which only a look at its files tells apart; nothing then.
  std::optional<nolt_shared::AuditToken> tokenOfInstance(pid_t pid, std::uint64_t startTicks, std::uint64_t device,
                                                         std::uint64_t inode, std::uint32_t kernelUid) const;
  // The same for an instance whose image the kernel names in its own numbers:
  // the token carries stat()'s, taken from `known` when it has them (no look
  // at the executable then), else read, and kept in `known` only when the
  // file read is the one the kernel named (an exec since names another).
  // Nothing when `pid` names another instance by now.
  std::optional<nolt_shared::AuditToken> tokenOfImage(pid_t pid, std::uint64_t startTicks, const KernelImage& image,
                                                      std::uint32_t kernelUid, ImageIdentities& known) const;

  // Returns the executable path of `pid` (" (deleted)" kept off), or nothing.
  std::optional<std::string> exe(pid_t pid) const;
  // Returns the process name (comm), or nothing.
  std::optional<std::string> comm(pid_t pid) const;
  // Returns the parent's pid, or nothing.
  std::optional<pid_t> ppid(pid_t pid) const;

  // Opens the executable of the process `token` names, or nothing when that
  // process no longer runs that image (its token changed).
  std::optional<OpenedExecutable> openExecutable(const nolt_shared::AuditToken& token) const;
  // Returns exe() and comm() of the process `token` names, each only while
  // the token still names it.
  std::optional<std::string> exeOf(const nolt_shared::AuditToken& token) const;
  std::optional<std::string> commOf(const nolt_shared::AuditToken& token) const;

 private:
  // One process's folder, open; on the real proc file system also the
  // process's start, read once.
  struct ProcessDirectory {
    OwnedFd fd;
    std::optional<std::uint64_t> startTime;
  };
  class Directories;

  // Runs `read(directory)` on the process's folder; when that fails on a cached
  // directory (the process may have ended and its pid been reused), once more
  // on a freshly opened one. Returns nothing when the process is gone.
  template <typename T, typename Read>
  std::optional<T> inDirectory(pid_t pid, Read read) const;
  bool stillNames(const nolt_shared::AuditToken& token) const;
  // tokenOf(), with what stat() said of the executable in `image`.
  std::optional<nolt_shared::AuditToken> tokenAndImage(pid_t pid, struct stat& image) const;

  std::string root_;
  std::shared_ptr<Directories> directories_;
};

}  // namespace nolt_platform
