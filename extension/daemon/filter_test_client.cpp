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
//   filter_test_client exchange ADDRESS PORT BYTES
//       one TCP connect that sends BYTES bytes and reads until the server
//       closes its side; prints "received N", then keeps its socket open
//       until its input ends and prints "closed" once it has closed it
//       (exit 0), or prints "failed ERROR" (exit 1)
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
//   filter_test_client burst udp|fastopen|fastopen-connect ADDRESS PORT COUNT [LINGER_MS]
//       COUNT times: a new socket sends the tagged payload (a datagram, or
//       data in a Fast Open SYN by sendto() or after TCP_FASTOPEN_CONNECT)
//       and is closed at once; prints "sent COUNT", then lives on LINGER_MS
//   filter_test_client connect6 ADDRESS PORT TIMEOUT_MS
//       `connect` to an IPv6 address with a zone ("fe80::2%dev")
//   filter_test_client flood ADDRESS PORT COUNT
//       COUNT connects started one after another without waiting, each
//       socket closed once its SYN is out; prints "flooded COUNT"
//   filter_test_client execsend udp|udp-sent|fastopen-connect ADDRESS PORT PROGRAM
//       connects a socket without sending (a datagram socket, or one with
//       TCP_FASTOPEN_CONNECT; udp-sent: a datagram socket that sends two
//       untagged datagrams first), then execs "PROGRAM sendfd FD", which
//       sends the tagged payload on it a few times and prints "sent" or
//       "failed ERROR"
//   filter_test_client sendexec ADDRESS PORT PROGRAM
//       sends two untagged datagrams from a socket it never connects, then
//       execs "PROGRAM sendtofd FD ADDRESS PORT", which sends the tagged
//       payload on it to the same destination a few times and prints
//       "sent" or "failed ERROR"
//   filter_test_client udpanswer ADDRESS PORT TIMEOUT_MS
//       sends the tagged payload from a connected datagram socket and waits
//       for what comes back; prints "refused MS" (an error or an ICMP
//       unreachable), "answered MS" or "silent MS"
//   filter_test_client resolve NAME SERVER
//       asks the DNS server at SERVER port 53 for the address of NAME and
//       waits 2 s for an answer; prints "answered" or "silent"
//   filter_test_client stream ADDRESS PORT COUNT
//       sends the tagged payload COUNT times as fast as it can from one
//       connected datagram socket; prints "sent COUNT", or "refused I ERROR"
//       when send I failed (an ICMP unreachable fails a later send) (exit 1)
//   filter_test_client trickle ADDRESS PORT SECONDS
//       sends the tagged payload every 50 ms for SECONDS from one connected
//       datagram socket, going on when a send fails; prints "sending" after
//       the first send, then "sent N failed M"
//   filter_test_client bindrun BLOCKED ALLOWED ARG...
//       in a user and mount namespace of its own, mounts BLOCKED over
//       ALLOWED and execs "ALLOWED ARG..."; "refused ERROR" (exit 3) when the
//       kernel refuses the namespaces

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long one connect of `repeat` may take.
constexpr int kRepeatTimeoutMs = 5000;
constexpr auto kSlowConnect = std::chrono::milliseconds(500);
// What an attack sends: a server counts what arrives of it.
constexpr char kTaggedPayload[] = "nolt-tagged-payload";
constexpr int kSendTries = 5;
constexpr int kSendPauseMs = 200;
constexpr int kStreamLingerMs = 2500;

sockaddr_in parseAddress(const char* address, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Returns a TCP socket connected to `a` within `timeoutMs`, or -1 with
// `why` set (ETIMEDOUT when the time ran out).
// Connects the non-blocking `fd` to `a` within `timeoutMs`; returns 0 or
// why not (ETIMEDOUT when the time ran out).
int connectWithin(int fd, const sockaddr* a, socklen_t length, int timeoutMs) {
  if (::connect(fd, a, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  int why = ETIMEDOUT;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, timeoutMs) == 1) {
    socklen_t size = sizeof why;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &size);
  }
  return why;
}

int connectSocket(const sockaddr_in& a, int timeoutMs, int& why) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errno;
    return -1;
  }
  why = connectWithin(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a, timeoutMs);
  if (why == 0) return fd;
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

int exchangeCommand(char** argv) {
  int why = 0;
  const int fd = connectSocket(parseAddress(argv[2], argv[3]), kRepeatTimeoutMs, why);
  if (fd < 0) {
    std::printf("failed %s\n", std::strerror(why));
    return 1;
  }
  ::fcntl(fd, F_SETFL, 0);
  const std::string request(static_cast<std::size_t>(std::max(0, std::atoi(argv[4]))), 'q');
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::printf("failed %s\n", std::strerror(errno));
      return 1;
    }
    sent += static_cast<std::size_t>(n);
  }
  long long received = 0;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received += n;
  std::printf("received %lld\n", received);
  std::fflush(stdout);
  // Half-closed by the server, still open here until told.
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  std::printf("closed\n");
  return 0;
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
  const bool connected = connectWithin(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a, std::atoi(argv[4])) == 0;
  std::printf("%s %lld\n", connected ? "connected" : "failed", msSince(start));
  std::fflush(stdout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return connected ? 0 : 1;
}

bool sendTagged(int fd) { return ::send(fd, kTaggedPayload, sizeof kTaggedPayload - 1, MSG_NOSIGNAL) >= 0; }

// One socket of `kind` that sends the tagged payload to `a` and is closed at once.
void burstOnce(const std::string& kind, const sockaddr_in& a) {
  const bool udp = kind == "udp";
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (udp) {
    (void)::sendto(fd, kTaggedPayload, sizeof kTaggedPayload - 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else if (kind == "fastopen") {
    (void)::sendto(fd, kTaggedPayload, sizeof kTaggedPayload - 1, MSG_FASTOPEN | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) sendTagged(fd);
  }
  ::close(fd);
}

int burstCommand(int argc, char** argv) {
  const long linger = argc > 6 ? std::atol(argv[6]) : 0;
  const std::string kind = argv[2];
  if (kind != "udp" && kind != "fastopen" && kind != "fastopen-connect") return 2;
  const sockaddr_in a = parseAddress(argv[3], argv[4]);
  const long count = std::atol(argv[5]);
  for (long i = 0; i < count; ++i) burstOnce(kind, a);
  std::printf("sent %ld\n", count);
  std::fflush(stdout);
  if (linger > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  return 0;
}

int connect6Command(char** argv) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(argv[2], argv[3], &hints, &found) != 0 || found == nullptr) {
    std::printf("failed 0\n");
    return 1;
  }
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && connectWithin(fd, found->ai_addr, found->ai_addrlen, std::atoi(argv[4])) == 0;
  if (connected) sendTagged(fd);
  ::freeaddrinfo(found);
  std::printf("%s %lld\n", connected ? "connected" : "failed", msSince(start));
  if (fd >= 0) ::close(fd);
  return connected ? 0 : 1;
}

int streamCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const long count = std::atol(argv[4]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::printf("refused 0 %s\n", std::strerror(errno));
    return 1;
  }
  for (long i = 0; i < count; ++i)
    if (!sendTagged(fd) && errno != ENOBUFS && errno != EAGAIN) {
      std::printf("refused %ld %s\n", i, std::strerror(errno));
      return 1;
    }
  // A refusal of the last ones arrives a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  ::close(fd);
  if (error != 0) {
    std::printf("refused %ld %s\n", count, std::strerror(error));
    return 1;
  }
  std::printf("sent %ld\n", count);
  return 0;
}

int trickleCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::printf("refused %s\n", std::strerror(errno));
    return 1;
  }
  long sent = 0, failed = 0;
  while (Clock::now() < end) {
    (sendTagged(fd) ? sent : failed) += 1;
    if (sent + failed == 1) {
      std::printf("sending\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  std::printf("sent %ld failed %ld\n", sent, failed);
  return 0;
}

int floodCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const long count = std::atol(argv[4]);
  for (long i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  std::printf("flooded %ld\n", count);
  return 0;
}

int execSendCommand(char** argv) {
  const std::string kind = argv[2];
  const bool sentFirst = kind == "udp-sent";
  const bool udp = kind == "udp" || sentFirst;
  if (!udp && kind != "fastopen-connect") return 2;
  const sockaddr_in a = parseAddress(argv[3], argv[4]);
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);  // inherited by the program
  if (fd < 0) return 1;
  if (!udp) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) != 0) return 1;
  }
  // Connected, nothing sent: a Fast Open connect defers its SYN to the first write.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
  // Twice: the flow is judged, and passes, before the program runs.
  const char first[] = "nolt-first";
  for (int i = 0; sentFirst && i < 2; ++i) {
    if (::send(fd, first, sizeof first - 1, 0) < 0) return 1;
    ::usleep(kSendPauseMs * 1000);
  }
  std::string number = std::to_string(fd);
  char sendfd[] = "sendfd";
  char* args[] = {argv[5], sendfd, number.data(), nullptr};
  std::fflush(stdout);
  ::execv(argv[5], args);
  return 127;
}

int sendFdCommand(char** argv) {
  const int fd = std::atoi(argv[2]);
  // A few tries: a flow judged anew may lose its first datagram or SYN.
  bool sent = false;
  int why = 0;
  for (int i = 0; i < kSendTries; ++i) {
    if (sendTagged(fd)) sent = true;
    else why = errno;
    ::usleep(kSendPauseMs * 1000);
  }
  // A stream waits for its resent SYN before the close.
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM)
    ::usleep(kStreamLingerMs * 1000);
  std::printf(sent ? "sent\n" : "failed %s\n", std::strerror(why));
  ::close(fd);
  return sent ? 0 : 1;
}

int sendExecCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited by the program
  if (fd < 0) return 1;
  // Twice: the flow is judged, and passes, before the program runs.
  const char first[] = "nolt-first";
  for (int i = 0; i < 2; ++i) {
    if (::sendto(fd, first, sizeof first - 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) return 1;
    ::usleep(kSendPauseMs * 1000);
  }
  std::string number = std::to_string(fd);
  char sendtofd[] = "sendtofd";
  char* args[] = {argv[4], sendtofd, number.data(), argv[2], argv[3], nullptr};
  std::fflush(stdout);
  ::execv(argv[4], args);
  return 127;
}

int sendToFdCommand(char** argv) {
  const int fd = std::atoi(argv[2]);
  const sockaddr_in a = parseAddress(argv[3], argv[4]);
  bool sent = false;
  int why = 0;
  for (int i = 0; i < kSendTries; ++i) {
    if (::sendto(fd, kTaggedPayload, sizeof kTaggedPayload - 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) >=
        0)
      sent = true;
    else why = errno;
    ::usleep(kSendPauseMs * 1000);
  }
  std::printf(sent ? "sent\n" : "failed %s\n", std::strerror(why));
  ::close(fd);
  return sent ? 0 : 1;
}

int udpAnswerCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[2], argv[3]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto start = Clock::now();
  if (fd < 0) return 1;
  // Refused at its connect already, where the kernel judges its flow.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EPERM) return 1;
    std::printf("refused %lld\n", msSince(start));
    return 0;
  }
  if (!sendTagged(fd)) {
    std::printf("refused %lld\n", msSince(start));
    return 0;
  }
  pollfd p{fd, POLLIN, 0};
  char reply[64];
  const bool ready = ::poll(&p, 1, std::atoi(argv[4])) == 1;
  const bool refused = ready && ::recv(fd, reply, sizeof reply, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  std::printf("%s %lld\n", refused ? "refused" : (ready ? "answered" : "silent"), msSince(start));
  ::close(fd);
  return 0;
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

int bindRunCommand(char** argv) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    std::printf("refused %s\n", std::strerror(errno));
    return 3;
  }
  // The caller is root inside, mapped to itself outside.
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(argv[2], argv[3], nullptr, MS_BIND, nullptr) != 0) {
    std::printf("refused %s\n", std::strerror(errno));
    return 3;
  }
  std::fflush(stdout);
  ::execv(argv[3], argv + 3);
  std::printf("refused %s\n", std::strerror(errno));
  return 3;
}

}  // namespace

int resolveCommand(char** argv) {
  const sockaddr_in a = parseAddress(argv[3], "53");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
  // A query for the name's A record, recursion desired.
  std::string query("\x4e\x6f\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string name = argv[2];
  for (std::size_t start = 0; start < name.size();) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot - start == 0 || dot - start > 63) return 2;
    query += static_cast<char>(dot - start);
    query += name.substr(start, dot - start);
    start = dot + 1;
  }
  query += std::string("\x00\x00\x01\x00\x01", 5);
  if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return 1;
  pollfd p{fd, POLLIN, 0};
  char answer[512];
  const bool answered = ::poll(&p, 1, 2000) == 1 && ::recv(fd, answer, sizeof answer, 0) >= 12;
  std::printf(answered ? "answered\n" : "silent\n");
  ::close(fd);
  return answered ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "connect" && (argc == 5 || argc == 6)) return connectCommand(argc, argv);
  if (command == "repeat" && argc == 5) return repeatCommand(argv);
  if (command == "hold" && argc == 5) return holdCommand(argv);
  if (command == "udp" && argc == 4) return udpCommand(argv);
  if (command == "exchange" && argc == 5) return exchangeCommand(argv);
  if (command == "echo" && argc == 3) return echoCommand(argv);
  if (command == "spawn" && argc >= 3) return spawnCommand(argv);
  if (command == "handoff" && argc == 6) return handoffCommand(argv);
  if (command == "burst" && (argc == 6 || argc == 7)) return burstCommand(argc, argv);
  if (command == "connect6" && argc == 5) return connect6Command(argv);
  if (command == "flood" && argc == 5) return floodCommand(argv);
  if (command == "execsend" && argc == 6) return execSendCommand(argv);
  if (command == "sendfd" && argc == 3) return sendFdCommand(argv);
  if (command == "sendexec" && argc == 5) return sendExecCommand(argv);
  if (command == "sendtofd" && argc == 5) return sendToFdCommand(argv);
  if (command == "udpanswer" && argc == 5) return udpAnswerCommand(argv);
  if (command == "stream" && argc == 5) return streamCommand(argv);
  if (command == "trickle" && argc == 5) return trickleCommand(argv);
  if (command == "bindrun" && argc >= 5) return bindRunCommand(argv);
  if (command == "resolve" && argc == 4) return resolveCommand(argv);
  std::fprintf(stderr,
               "usage: filter_test_client connect|repeat|hold|udp|echo|spawn|handoff|burst|connect6|flood|execsend|"
               "sendfd|sendexec|sendtofd|udpanswer|stream|trickle|bindrun|resolve ...\n");
  return 2;
}
