#pragma once

// Test support: whether program starts and exits can be seen from here.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/fanotify/fanotify_event_service.h"
#include "platform/fanotify/fanotify_records.h"

namespace nolt_platform::testing {

// Whether the proc connector reports this namespace's processes: a child's
// exit must arrive under the pid this process knows it by. In a container
// (another network or pid namespace) it does not.
inline bool processEventsReachHere() {
  const int fd = openProcConnector();
  if (fd < 0) return false;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  bool reached = false;
  std::uint8_t datagram[4096];
  for (int i = 0; i < 50 && !reached; ++i) {  // at most 1 s
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    while (!reached) {
      const ssize_t n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
      if (n <= 0) break;
      const auto e = parseProcConnectorDatagram({datagram, static_cast<std::size_t>(n)});
      reached = e && e->kind == ProcEvent::Kind::exit && e->pid == child;
    }
  }
  ::close(fd);
  return reached;
}

}  // namespace nolt_platform::testing
