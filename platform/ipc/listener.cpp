/*
 * Binds a Unix socket to a file path and runs an accept loop on it until the Listener is
 * destroyed. Setup checks the folder and sets the socket's mode and owner before listening, then
 * posts the first wait. Each successful wait takes at most one connection, checks its peer, claims
 * a place in the budget and calls the handler, or closes the connection and counts it as refused.
 * Loop and destructor share one State, held by shared pointers.
 */
#include "platform/ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio.hpp>

#include "platform/ipc/runtime_impl.h"

namespace nolt_platform::ipc {

using nolt_shared::err;
using nolt_shared::Result;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSocketMode = 0600;
constexpr int kBacklog = 16;

IpcError systemError(const std::string& what) { return {IpcError::Code::system, what + ": " + std::strerror(errno)}; }

// Makes only the last folder of the path, so its parent has to exist: /run/nolt/s gives /run/nolt,
// and /s gives the root folder.
Result<void, IpcError> prepareFolder(const std::string& socketPath) {
  const auto slash = socketPath.find_last_of('/');
  if (socketPath.empty() || socketPath.front() != '/' || slash == std::string::npos) {
    return err(IpcError{IpcError::Code::system, "socket path is not absolute: " + socketPath});
  }
  const std::string folder = slash == 0 ? "/" : socketPath.substr(0, slash);
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    // The umask trims the mode given to mkdir, for example 0755 to 0700 under 077, so the mode is
    // set again.
    if (::chmod(folder.c_str(), kFolderMode) != 0) return err(systemError(folder));
  } else if (errno != EEXIST) {
    return err(systemError(folder));
  }
  struct stat st {};
  // lstat does not follow a link, so a link standing in for the folder fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) return err(systemError(folder));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err(IpcError{IpcError::Code::system, folder + " must be a folder of this user that others cannot write"});
  }
  return {};
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(IpcRuntime& r, ListenerConfig c, AcceptHandler h)
      : runtime(r),
        config(std::move(c)),
        onAccepted(std::move(h)),
        strand(asio::make_strand(r.impl().io)),
        acceptor(strand),
        budget(std::make_shared<ServingBudget>(config.limits, config.logSubsystem)) {}

  IpcRuntime& runtime;
  const ListenerConfig config;
  const AcceptHandler onAccepted;
  asio::strand<asio::io_context::executor_type> strand;
  asio::local::stream_protocol::acceptor acceptor;
  const std::shared_ptr<ServingBudget> budget;
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> closed{false};
  ino_t socketInode = 0;

  void acceptNext() {
    // Waits for readiness only and leaves the accept to acceptOne. The handler's shared pointer
    // keeps the State alive while a wait is pending.
    acceptor.async_wait(asio::socket_base::wait_read,
                        asio::bind_executor(strand, [self = shared_from_this()](asio::error_code ec) {
                          if (ec || self->closed) return;
                          self->acceptOne();
                          self->acceptNext();
                        }));
  }

  void acceptOne() {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (closed) {
      ::close(fd);
      return;
    }
    auto peer = checkSocketPeer(fd, config.peerPolicy);
    if (!peer) {
      // The failed check returns only a reason, so the credentials are read again, before refuse
      // closes the socket.
      refuse(fd, credentialsOf(fd), peer.error());
      return;
    }
    // Comes after the peer check, so that a peer failing it takes no place. A full budget has
    // counted nothing, so refuse gives nothing back.
    if (auto full = budget->takeConnection(peer->uid)) {
      refuse(fd, *peer, *full, /*overBounds=*/true);
      return;
    }
    onAccepted(std::shared_ptr<Connection>(new Connection(runtime, fd, std::move(*peer), {}, budget)));
  }

  void refuse(int fd, const PeerCredentials& peer, const std::string& why, bool overBounds = false) {
    ++refused;
    ::close(fd);
    budget->logRefused(peer, why, overBounds);
  }

  // Who is at the other end of a refused connection, for the log.
  PeerCredentials credentialsOf(int fd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
    return {cred.uid, cred.pid, executableOf(config.peerPolicy.procRoot, cred.pid)};
  }
};

Result<std::unique_ptr<Listener>, IpcError> Listener::listen(IpcRuntime& runtime, ListenerConfig config,
                                                             AcceptHandler onAccepted) {
  if (auto folder = prepareFolder(config.socketPath); !folder) return err(folder.error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = config.socketPath;
  // Leaves room for a terminating zero, which the zeroed address supplies: with the 108 bytes of
  // Linux, a path of 107 fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    return err(IpcError{IpcError::Code::system, "socket path too long: " + path});
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    // Only a socket left by an earlier run is replaced.
    if (!S_ISSOCK(old.st_mode)) {
      return err(IpcError{IpcError::Code::system, path + " exists and is not a socket"});
    }
    if (::unlink(path.c_str()) != 0) return err(systemError(path));
  }
  // Non-blocking, so that accept4 fails at once instead of holding up the strand when the waiting
  // connection has gone.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(systemError("socket"));
  auto fail = [&](const std::string& what) {
    // Built before the close, which may change errno.
    IpcError e = systemError(what);
    ::close(fd);
    return err(e);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(path);
  if (::chmod(path.c_str(), kSocketMode) != 0) return fail(path);
  if (config.socketOwner != ::geteuid() && ::chown(path.c_str(), config.socketOwner, static_cast<gid_t>(-1)) != 0) {
    return fail(path);
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) return fail(path);
  // Connects are refused until this call, so no peer gets in before the mode and owner are set.
  if (::listen(fd, kBacklog) != 0) return fail("listen");

  // path refers into config and must not be used after this move.
  auto state = std::make_shared<State>(runtime, std::move(config), std::move(onAccepted));
  state->socketInode = bound.st_ino;
  asio::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return err(IpcError{IpcError::Code::system, ec.message()});
  }
  asio::post(state->strand, [state] { state->acceptNext(); });
  return std::unique_ptr<Listener>(new Listener(state));
}

Listener::~Listener() {
  state_->closed = true;
  // An acceptor must not be used from two threads at once, so the close goes through the strand.
  // It ends a pending wait with an error, which stops the loop.
  asio::post(state_->strand, [state = state_] {
    asio::error_code ignored;
    state->acceptor.close(ignored);
  });
  // Leave a socket that a later listener put in our place.
  struct stat st {};
  const std::string& path = state_->config.socketPath;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == state_->socketInode) {
    ::unlink(path.c_str());
  }
}

std::uint64_t Listener::refusedCount() const { return state_->refused.load(); }

}  // namespace nolt_platform::ipc
