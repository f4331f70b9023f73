#include "platform/ipc/peer_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nolt_platform::ipc {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr std::string_view kIdentifierWord = "identifier \"";
constexpr std::string_view kExecutableWord = "\" and executable \"";

bool isPlainValue(std::string_view v) {
  return !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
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

}  // namespace

std::optional<PeerRequirement> parsePeerRequirement(std::string_view text) {
  if (!text.starts_with(kIdentifierWord) || !text.ends_with("\"")) return std::nullopt;
  text.remove_prefix(kIdentifierWord.size());
  text.remove_suffix(1);
  const auto split = text.find(kExecutableWord);
  if (split == std::string_view::npos) return std::nullopt;
  PeerRequirement r{std::string(text.substr(0, split)),
                    std::string(text.substr(split + kExecutableWord.size()))};
  if (!isPlainValue(r.identifier) || !isPlainValue(r.executablePath) ||
      r.executablePath.front() != '/') {
    return std::nullopt;
  }
  return r;
}

nolt_shared::Result<void, std::string> checkTrustedFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return nolt_shared::err(path + " is not absolute");
  std::string prefix = path;
  bool leaf = true;
  for (;;) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return nolt_shared::err(errnoText(prefix.c_str()));
    if (S_ISLNK(st.st_mode)) return nolt_shared::err(prefix + " is a symbolic link");
    if (leaf && !S_ISREG(st.st_mode)) return nolt_shared::err(prefix + " is not a regular file");
    if (!leaf && !S_ISDIR(st.st_mode)) return nolt_shared::err(prefix + " is not a folder");
    if (st.st_uid != 0) return nolt_shared::err(prefix + " is not owned by root");
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersMayWrite && (leaf || (st.st_mode & S_ISVTX) == 0)) {
      return nolt_shared::err(prefix + " is writable by others");
    }
    if (prefix == "/") return {};
    leaf = false;
    const auto slash = prefix.find_last_of('/');
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

nolt_shared::Result<PeerCredentials, std::string> checkSocketPeer(int fd, const PeerPolicy& policy) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return nolt_shared::err(errnoText("SO_PEERCRED"));
  }
  if (std::find(policy.allowedUids.begin(), policy.allowedUids.end(), cred.uid) ==
      policy.allowedUids.end()) {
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

  const std::string exeLink = policy.procRoot + "/" + std::to_string(cred.pid) + "/exe";
  struct stat peerExe {};
  if (::stat(exeLink.c_str(), &peerExe) != 0) return nolt_shared::err(errnoText(exeLink.c_str()));
  const std::string& wanted = policy.requirement.executablePath;
  struct stat wantedExe {};
  if (::stat(wanted.c_str(), &wantedExe) != 0) return nolt_shared::err(errnoText(wanted.c_str()));
  if (peerExe.st_dev != wantedExe.st_dev || peerExe.st_ino != wantedExe.st_ino) {
    return nolt_shared::err("the peer does not run " + wanted);
  }
  if (auto trusted = checkTrustedFile(wanted); !trusted) return nolt_shared::err(trusted.error());
  if (!processAlive(handle.get())) return nolt_shared::err("the peer exited during the check");
  return PeerCredentials{cred.uid, cred.pid, wanted};
}

}  // namespace nolt_platform::ipc
