// A client program for the daemon's scenes: its connections are attributed
// to this executable (or to a copy of it under another name), so a test can
// block it, prompt for it or leave it alone.
//
//   filter_test_client connect ADDRESS PORT TIMEOUT_MS [DELAY_MS]
//       one TCP connect, after waiting DELAY_MS; prints "connected MS" (exit 0)
//       or "failed MS" (exit 1) with the time the connect took
//   filter_test_client repeat ADDRESS PORT COUNT
//       COUNT connects one after another, each closed once established;
//       prints "done NS SLOW": the nanoseconds they took and how many took
//       over 500 ms (a lost SYN waits a second for its resend); on a
//       failure "failed at I after MS ms: ERROR" (exit 1)
//   filter_test_client hold ADDRESS PORT SECONDS
//       one TCP connect, kept open; prints "connected", then "cut MS" when the
//       connection ends before SECONDS have passed (exit 0), else "held"
//       (exit 1)
//   filter_test_client udp ADDRESS PORT
//       sends one datagram and waits 200 ms for an answer; prints "sent"
//   filter_test_client echo ADDRESS
//       sends one echo request carrying data from a ping socket and waits
//       1 s for its reply; prints "reply" or "silent" (exit 0), or
//       "refused ERROR" when no ping socket could be made (exit 1)
//   filter_test_client spawn PROGRAM ARG...
//       runs PROGRAM as its child and exits as the child did
//   filter_test_client handoff ADDRESS PORT TIMEOUT_MS PROGRAM
//       makes a TCP socket, starts "PROGRAM 30" holding it too (as a
//       socket handed to a started program), then connects it and prints as
//       `connect` does; the child is ended before the exit

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// How long one connect of `repeat` may take.
constexpr int kRepeatTimeoutMs = 5000;
constexpr auto kSlowConnect = std::chrono::milliseconds(500);

sockaddr_in parseAddress(const char* address, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Returns a TCP socket connected to `a` within `timeoutMs`, or -1 with
// `why` set (ETIMEDOUT when the time ran out).
int connectSocket(const sockaddr_in& a, int timeoutMs, int& why) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errno;
    return -1;
  }
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  why = connected ? 0 : errno;
  if (!connected && errno == EINPROGRESS) {
    why = ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) == 1) {
      socklen_t length = sizeof why;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &length);
      connected = why == 0;
    }
  }
  if (connected) return fd;
  ::close(fd);
  return -1;
}

int connectSocket(const sockaddr_in& a, int timeoutMs) {
  int why = 0;
  return connectSocket(a, timeoutMs, why);
}

// Returns true when a TCP connect to `a` is established within `timeoutMs`.
bool connectOnce(const sockaddr_in& a, int timeoutMs, int& why) {
  const int fd = connectSocket(a, timeoutMs, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int connectCommand(int argc, char** argv) {
  if (argc == 6) ::usleep(static_cast<useconds_t>(std::atoi(argv[5])) * 1000);
  const auto start = Clock::now();
  int why = 0;
  const bool connected = connectOnce(parseAddress(argv[2], argv[3]), std::atoi(argv[4]), why);
  std::printf("%s %lld\n", connected ? "connected" : "failed", msSince(start));
  return connected ? 0 : 1;
}

int repeatCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const long count = std::atol(argv[4]);
  const auto start = Clock::now();
  long slow = 0;
  for (long i = 0; i < count; ++i) {
    const auto one = Clock::now();
    int why = 0;
    if (!connectOnce(a, kRepeatTimeoutMs, why)) {
      std::printf("failed at %ld after %lld ms: %s\n", i, msSince(one), std::strerror(why));
      return 1;
    }
    if (Clock::now() - one > kSlowConnect) ++slow;
  }
  std::printf(
      "done %lld %ld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()), slow);
  return 0;
}

int holdCommand(char** argv) {
  const int fd = connectSocket(parseAddress(argv[2], argv[3]), kRepeatTimeoutMs);
  if (fd < 0) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  // The server sends nothing: anything readable is the connection's end.
  if (::poll(&p, 1, std::atoi(argv[4]) * 1000) == 1) {
    char byte;
    if (::read(fd, &byte, 1) <= 0) {
      std::printf("cut %lld\n", msSince(start));
      return 0;
    }
  }
  std::printf("held\n");
  return 1;
}

int udpCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
  const char datagram[] = "nolt";
  if (::send(fd, datagram, sizeof datagram, 0) < 0) return 1;
  // Keeps the socket open while the filter looks for its owner.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 200);
  ::close(fd);
  std::printf("sent\n");
  return 0;
}

int echoCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], "0");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::printf("refused %s\n", std::strerror(errno));
    return 1;
  }
  // Type 8 (echo request), code 0; the kernel fills in the identifier and the checksum.
  // clang-format off
  const char request[] = "\x08\x00\x00\x00\x00\x00\x00\x01" "carried data";
  // clang-format on
  if (::sendto(fd, request, sizeof request - 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    std::printf("refused %s\n", std::strerror(errno));
    ::close(fd);
    return 1;
  }
  pollfd p{fd, POLLIN, 0};
  char reply[256];
  const bool answered = ::poll(&p, 1, 1000) == 1 && ::recv(fd, reply, sizeof reply, 0) > 0;
  ::close(fd);
  std::printf("%s\n", answered ? "reply" : "silent");
  return 0;
}

int spawnCommand(char** argv) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int handoffCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return 1;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    char seconds[] = "30";
    char* args[] = {argv[5], seconds, nullptr};
    ::execv(argv[5], args);
    ::_exit(127);
  }
  // The started program is the newest holder once it runs.
  ::usleep(300 * 1000);
  const auto start = Clock::now();
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int why = ETIMEDOUT;
    if (::poll(&p, 1, std::atoi(argv[4])) == 1) {
      socklen_t length = sizeof why;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &length);
    }
    connected = why == 0;
  }
  std::printf("%s %lld\n", connected ? "connected" : "failed", msSince(start));
  std::fflush(stdout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return connected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "connect" && (argc == 5 || argc == 6)) return connectCommand(argc, argv);
  if (command == "repeat" && argc == 5) return repeatCommand(argv);
  if (command == "hold" && argc == 5) return holdCommand(argv);
  if (command == "udp" && argc == 4) return udpCommand(argv);
  if (command == "echo" && argc == 3) return echoCommand(argv);
  if (command == "spawn" && argc >= 3) return spawnCommand(argv);
  if (command == "handoff" && argc == 6) return handoffCommand(argv);
  std::fprintf(stderr, "usage: filter_test_client connect|repeat|hold|udp|echo|spawn|handoff ...\n");
  return 2;
}
