#include "platform/ipc/peer_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <cerrno>
#include <cstring>

#include "shared/base/bounded_file.h"

namespace nolt_platform::ipc {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A pidfd turns readable once its process has exited.
bool processAlive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The largest /proc texts read of a peer. A desktop program's maps run to a
// few hundred KiB at most and its environment to tens of KiB; a peer whose
// texts do not fit is refused rather than judged on a part.
constexpr std::size_t kMaxMapsBytes = 8u << 20;
constexpr std::size_t kMaxEnvironBytes = 1u << 20;

std::string readFailure(const std::string& path, int why) {
  if (why == EFBIG) return path + " is too large to check";
  return path + ": " + std::strerror(why);
}

// Whether the file the kernel mapped is the one its maps path names here: a
// peer in a mount namespace of its own could have put another file there.
// map_files leads to the mapped file itself (it needs CAP_SYS_ADMIN, which
// the daemon keeps); without it the inode maps names must match, the device
// not being comparable across an overlay.
bool isTheMappedFile(const std::string& process, const nolt_shared::ExecutableMapping& mapping) {
  struct stat named {};
  if (::stat(mapping.path.c_str(), &named) != 0) return false;
  struct stat mapped {};
  const std::string link = process + "/map_files/" + mapping.range;
  if (::stat(link.c_str(), &mapped) == 0) return mapped.st_dev == named.st_dev && mapped.st_ino == named.st_ino;
  if (errno != EPERM && errno != EACCES && errno != ENOENT) return false;
  return named.st_ino == mapping.inode;
}

// Checks the code a peer runs besides its executable, as library validation
// would: no loader variable that injects a library, and every file mapped
// executable kept by root (so not one its user could have written) and the
// very file the kernel mapped.
nolt_shared::Result<void, std::string> checkLoadedCode(std::int32_t pid, const PeerPolicy& policy) {
  const std::string process = policy.procRoot + "/" + std::to_string(pid);
  auto environment = nolt_shared::readBoundedRegularFile(process + "/environ", kMaxEnvironBytes);
  if (!environment) return nolt_shared::err(readFailure(process + "/environ", environment.error()));
  if (auto variable = nolt_shared::loaderVariableSet(environment->bytes)) {
    return nolt_shared::err("the peer sets " + *variable);
  }
  auto maps = nolt_shared::readBoundedRegularFile(process + "/maps", kMaxMapsBytes);
  if (!maps) return nolt_shared::err(readFailure(process + "/maps", maps.error()));
  const auto mappings = nolt_shared::executableMappings(maps->bytes);
  if (!mappings) return nolt_shared::err(process + "/maps is not in the maps form");
  for (const auto& mapping : *mappings) {
    if (!nolt_shared::rootKeptFile(mapping.path)) {
      // The path is not named: a user's own file may name the user's folders.
      return nolt_shared::err("the peer runs code from a file that is not kept by root");
    }
    if (!isTheMappedFile(process, mapping)) {
      return nolt_shared::err("the peer runs code mapped as " + mapping.path + " that is not that file");
    }
  }
  return {};
}

// Checks that the live process `pid` (held by `pidfd`) runs the trusted file
// the requirement names, and no code injected beside it.
nolt_shared::Result<PeerCredentials, std::string> checkProcess(std::uint32_t uid, std::int32_t pid, int pidfd,
                                                               const PeerPolicy& policy) {
  const std::string exeLink = policy.procRoot + "/" + std::to_string(pid) + "/exe";
  const std::string& wanted = policy.requirement.executable;
  struct stat peerExe {};
  if (::stat(exeLink.c_str(), &peerExe) != 0) {
    // Only root may look at a root process's executable. A peer that is root
    // could replace any file the requirement names anyway, so for a user
    // checking a root service (the application its daemon) the peer's user
    // is the check; the install must still be one root keeps.
    if (errno == EACCES && uid == 0 && ::geteuid() != 0 && nolt_shared::trustedInstallPrefix(wanted) &&
        processAlive(pidfd)) {
      return PeerCredentials{uid, pid, ""};
    }
    return nolt_shared::err(errnoText(exeLink.c_str()));
  }
  struct stat wantedExe {};
  if (::stat(wanted.c_str(), &wantedExe) != 0) return nolt_shared::err(errnoText(wanted.c_str()));
  if (peerExe.st_dev != wantedExe.st_dev || peerExe.st_ino != wantedExe.st_ino) {
    return nolt_shared::err("the peer does not run " + wanted);
  }
  if (!nolt_shared::trustedInstallPrefix(wanted)) return nolt_shared::err(wanted + " is not trusted");
  if (auto loaded = checkLoadedCode(pid, policy); !loaded) return nolt_shared::err(loaded.error());
  if (!processAlive(pidfd)) return nolt_shared::err("the peer exited during the check");
  return PeerCredentials{uid, pid, wanted};
}

}  // namespace

nolt_shared::Result<PeerCredentials, std::string> checkSocketPeer(int fd, const PeerPolicy& policy) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return nolt_shared::err(errnoText("SO_PEERCRED"));
  }
  if (std::find(policy.allowedUids.begin(), policy.allowedUids.end(), cred.uid) == policy.allowedUids.end()) {
    return nolt_shared::err("user " + std::to_string(cred.uid) + " is not allowed");
  }
  if (cred.pid <= 0) return nolt_shared::err("no peer process");
  int pidfd = -1;
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    // Older kernels: a handle taken now still pins whichever process the
    // checks below look at.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) return nolt_shared::err(errnoText("pidfd_open"));
  }
  const Fd handle(pidfd);
  return checkProcess(cred.uid, cred.pid, handle.get(), policy);
}

nolt_shared::Result<PeerCredentials, std::string> checkChildPeer(std::int32_t pid, int pidfd,
                                                                 const PeerPolicy& policy) {
  if (pid <= 0 || pidfd < 0) return nolt_shared::err("no child process");
  struct stat procEntry {};
  const std::string entry = policy.procRoot + "/" + std::to_string(pid);
  if (::stat(entry.c_str(), &procEntry) != 0) return nolt_shared::err(errnoText(entry.c_str()));
  if (std::find(policy.allowedUids.begin(), policy.allowedUids.end(), procEntry.st_uid) == policy.allowedUids.end()) {
    return nolt_shared::err("user " + std::to_string(procEntry.st_uid) + " is not allowed");
  }
  return checkProcess(procEntry.st_uid, pid, pidfd, policy);
}

}  // namespace nolt_platform::ipc
