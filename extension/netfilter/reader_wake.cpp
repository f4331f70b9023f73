/*
 * Puts a reader thread to sleep in epoll on two descriptors, its socket and a shared eventfd that
 * means stop. runReader() builds the wait once, then alternates between sleeping and calling the
 * handler until the stop, the handler's done or a failure. The stop is looked at only between
 * handler calls, so a handler that blocks delays it.
 */
#include "extension/netfilter/reader_wake.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nolt_extension {
namespace {

using nolt_platform::OwnedFd;
using nolt_shared::err;

// Reads errno, so it has to be called before anything else can change it.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

nolt_shared::Result<StopSignal, std::string> StopSignal::make() {
  OwnedFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return err(failure("cannot make the readers' stop signal"));
  return StopSignal(std::move(fd));
}

void StopSignal::raise() {
  // Never read back: the counter stays above zero, so every later wait ends too.
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::raised() const {
  pollfd ready{fd_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

nolt_shared::Result<SocketWait, std::string> SocketWait::make(int socket_fd, const StopSignal& stop, bool exclusive) {
  OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return err(failure("cannot make a reader's wait"));
  epoll_event on_socket{};
  // Only the socket may be exclusive: the stop has to wake every reader, not one of them.
  on_socket.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  on_socket.data.fd = socket_fd;
  epoll_event on_stop{};
  on_stop.events = EPOLLIN;
  on_stop.data.fd = stop.fd();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket_fd, &on_socket) != 0 ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop.fd(), &on_stop) != 0)
    return err(failure("cannot make a reader's wait"));
  // Keeps the stop's descriptor number without owning it, so the signal must outlive this wait.
  return SocketWait(std::move(epoll), stop.fd());
}

nolt_shared::Result<SocketWait::Woken, std::string> SocketWait::wait() {
  for (;;) {
    // Room for both descriptors, since both can be ready at once; the loop below then returns
    // stopped whichever comes first.
    epoll_event ready[2];
    const int n = ::epoll_wait(epoll_.get(), ready, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(failure("a reader's wait failed"));
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == stop_fd_) return Woken::stopped;
      // Errors and hang-ups on the socket also land here, as epoll reports them unasked.
      readable = true;
    }
    if (readable) return Woken::readable;
  }
}

nolt_shared::Result<void, ReaderFailure> runReader(int socket_fd, const StopSignal& stop, bool exclusive,
                                                   const ReaderHandler& on_readable) {
  auto wait = SocketWait::make(socket_fd, stop, exclusive);
  if (!wait) return err(ReaderFailure{true, wait.error()});
  for (;;) {
    const auto woken = wait->wait();
    if (!woken) return err(ReaderFailure{false, woken.error()});
    if (*woken == SocketWait::Woken::stopped) return {};
    // The wait is level-triggered, so a handler may read one datagram and return: if more are
    // queued, the next wait ends at once.
    const auto step = on_readable();
    if (!step) return err(ReaderFailure{false, step.error()});
    if (*step == ReaderStep::done) return {};
  }
}

}  // namespace nolt_extension
