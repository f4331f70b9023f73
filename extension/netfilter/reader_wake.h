#pragma once

// Lets a socket's readers sleep in the kernel until a datagram arrives or the
// filter stops, instead of waking on a timer to look at a flag: a stop is an
// eventfd that, once raised, wakes every reader at once and keeps them awake.

#include <functional>
#include <string>

#include "platform/process/process_table.h"
#include "shared/base/result.h"

namespace nolt_extension {

class StopSignal {
 public:
  static nolt_shared::Result<StopSignal, std::string> make();
  // Wakes every wait on this signal, now and later.
  void raise();
  // Whether raise() was called, without waiting.
  bool raised() const;
  int fd() const { return fd_.get(); }

 private:
  explicit StopSignal(nolt_platform::OwnedFd fd) : fd_(std::move(fd)) {}
  nolt_platform::OwnedFd fd_;
};

// One reader's wait on a socket beside a stop signal. `exclusive`: of the
// readers waiting so on the same socket, the kernel wakes one per datagram
// (a woken reader may still find the datagram taken by another).
class SocketWait {
 public:
  static nolt_shared::Result<SocketWait, std::string> make(int socket_fd, const StopSignal& stop, bool exclusive);

  enum class Woken { readable, stopped };
  // Sleeps until the socket is readable or the stop is raised (the stop wins);
  // an error when the wait itself failed.
  nolt_shared::Result<Woken, std::string> wait();

 private:
  SocketWait(nolt_platform::OwnedFd epoll, int stop_fd) : epoll_(std::move(epoll)), stop_fd_(stop_fd) {}
  nolt_platform::OwnedFd epoll_;
  int stop_fd_;
};

// Why a reader stopped other than by the stop signal: its wait could not be
// made (at_setup), or a wait or a read failed.
struct ReaderFailure {
  bool at_setup = false;
  std::string message;
};

// What a reader's handler asks for after a read.
enum class ReaderStep { more, done };
using ReaderHandler = std::function<nolt_shared::Result<ReaderStep, std::string>()>;

// The shape of every reader thread: sleeps on `socket_fd` beside `stop` and
// calls `on_readable` each time the socket can be read, until the stop, a
// handler's done or a failure. Returns the failure, or nothing.
nolt_shared::Result<void, ReaderFailure> runReader(int socket_fd, const StopSignal& stop, bool exclusive,
                                                   const ReaderHandler& on_readable);

}  // namespace nolt_extension
