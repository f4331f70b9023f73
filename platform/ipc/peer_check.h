#pragma once

// Who may be at the other end of a local IPC connection. A peer is accepted
// when its user is allowed and its running executable is the very file
// (device and inode) that the requirement names, and that file is trusted:
// it and every folder above it belong to root and are not writable by group
// or others (a sticky folder excepted), as the requirement text of
// shared/identity says. As library validation would, the peer is refused
// when its environment sets LD_PRELOAD, LD_LIBRARY_PATH or LD_AUDIT, or
// when any file mapped executable into it is not kept that way by root. A user cannot look at a root process's executable:
// there a root peer is accepted on its user, the requirement's file still
// having to lie in such an install.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/result.h"
#include "shared/identity/peer_requirement.h"

namespace nolt_platform::ipc {

// What a connection knows of the process at its other end.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  std::string executable;  // the peer's executable path, as far as known
};

struct PeerPolicy {
  std::vector<std::uint32_t> allowedUids;
  nolt_shared::PeerRequirement requirement;
  // Where the peer's process is looked up ("/proc" outside tests).
  std::string procRoot = "/proc";
};

// Checks the process at the other end of the connected Unix socket `fd`
// against `policy`: its user (SO_PEERCRED), a process handle taken before its
// executable is looked at (SO_PEERPIDFD, else pidfd_open), the executable
// against the requirement, and the handle still alive after, so that the
// process that was looked at is the one that connected. Returns the peer's
// credentials, or why it was refused.
nolt_shared::Result<PeerCredentials, std::string> checkSocketPeer(int fd, const PeerPolicy& policy);

// Checks a child this process started on a socket pair, where the socket
// names only its creator: the child `pid`, held by `pidfd` so that a reused
// pid is not mistaken for it, against `policy` (its user and executable).
nolt_shared::Result<PeerCredentials, std::string> checkChildPeer(std::int32_t pid, int pidfd, const PeerPolicy& policy);

}  // namespace nolt_platform::ipc
