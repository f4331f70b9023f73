// The connecting process of the connection benchmarks: small, so that the
// first flow of a new process costs little beyond what the filter adds.
//
//   connect_client repeat ADDRESS PORT COUNT [MARK]
//       COUNT TCP connects one after another, each closed once established,
//       each socket given MARK (a number; needs the right to mark) when set;
//       prints "done NS SLOW": the nanoseconds they took and how many took
//       over 500 ms (a lost SYN waits a second for its resend)
//   connect_client once ADDRESS PORT EXEC_NS
//       one TCP connect; prints "connected SINCE_EXEC_NS CONNECT_NS", counted
//       from EXEC_NS (CLOCK_MONOTONIC just before the exec) and from the
//       connect call
// A failure prints "failed ERROR" and exits 1; bad arguments exit 2.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr long long kSlowNs = 500'000'000;

long long nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Returns 0 once a connect to `a` is established (and closed), else the error.
int connectOnce(const sockaddr_in& a, unsigned mark = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    error = ETIMEDOUT;
    if (::poll(&p, 1, kConnectTimeoutMs) == 1) {
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  ::close(fd);
  return error;
}

int failed(int error) {
  std::printf("failed %s\n", std::strerror(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const long port = std::atol(argv[3]);
  const long long number = std::atoll(argv[4]);
  if (::inet_pton(AF_INET, argv[2], &a.sin_addr) != 1 || port <= 0 || port > 65535 || number <= 0) return 2;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const unsigned long mark = argc == 6 ? std::strtoul(argv[5], nullptr, 0) : 0;
  if (argc == 6 && (std::strcmp(argv[1], "repeat") != 0 || mark == 0 || mark > 0xffffffffUL)) return 2;

  if (std::strcmp(argv[1], "repeat") == 0) {
    long long slow = 0;
    const long long start = nowNs();
    for (long long i = 0; i < number; ++i) {
      const long long one = nowNs();
      if (const int error = connectOnce(a, static_cast<unsigned>(mark)); error != 0) return failed(error);
      if (nowNs() - one > kSlowNs) ++slow;
    }
    std::printf("done %lld %lld\n", nowNs() - start, slow);
    return 0;
  }
  if (std::strcmp(argv[1], "once") == 0) {
    const long long start = nowNs();
    if (const int error = connectOnce(a); error != 0) return failed(error);
    const long long end = nowNs();
    std::printf("connected %lld %lld\n", end - number, end - start);
    return 0;
  }
  return 2;
}
