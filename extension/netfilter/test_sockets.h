#pragma once

// Test support: small socket helpers for the privileged tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace nolt_extension::testing {

// One socket descriptor, closed at the end of the scope.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

inline sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline Socket listenOn(const char* address, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = ipv4(address, port);
  ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::listen(s.fd, 64);
  return s;
}

// Starts a non-blocking connect (or, for UDP, a connected datagram socket).
inline Socket startConnect(const char* address, std::uint16_t port, int type = SOCK_STREAM) {
  Socket s(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_in a = ipv4(address, port);
  ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return s;
}

// Returns true when the connect finished successfully within `ms`.
inline bool connectedWithin(const Socket& s, int ms) {
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  int error = -1;
  socklen_t len = sizeof error;
  ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0;
}

}  // namespace nolt_extension::testing
