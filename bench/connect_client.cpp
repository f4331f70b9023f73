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
//   connect_client stream ADDRESS PORT BYTES [MARK]
//       one TCP connect that sends BYTES and waits for the server to close
//       once it has read them all; prints "streamed NS" from the connect on
//   connect_client datagrams ADDRESS PORT BYTES [MARK]
//       BYTES in UDP datagrams of kDatagramBytes to ADDRESS, as fast as they
//       go; prints "sent NS COUNT"
//   connect_client download ADDRESS PORT BYTES [MARK]
//       one TCP connect that asks the server for BYTES and reads them to its
//       close; prints "downloaded NS BYTES_READ" from the connect on
//   connect_client receive ADDRESS PORT BYTES [MARK]
//       one datagram asking ADDRESS for BYTES in datagrams, then reads them
//       until none came for kQuietMs; prints "received NS BYTES_READ", NS from
//       the request to the last datagram
//   connect_client work ADDRESS PORT COUNT FILE
//       what a short-lived program of the soak does: COUNT TCP connects, each
//       sending a line and reading the reply to the server's close; one UDP
//       datagram to the same port, waiting up to kEchoWaitMs for its echo;
//       then FILE written, read back and removed; prints "worked FAILED", how
//       many of the COUNT + 1 exchanges failed
// A failure prints "failed ERROR" and exits 1; bad arguments exit 2.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr long long kSlowNs = 500'000'000;
constexpr std::size_t kStreamChunk = 256 * 1024;
// The most that fits an Ethernet frame unfragmented.
constexpr std::size_t kDatagramBytes = 1472;
constexpr int kEchoWaitMs = 1000;
constexpr std::size_t kWorkFileBytes = 4096;
// A datagram stream coming in has ended once nothing came for this long.
constexpr int kQuietMs = 200;
// Room for a burst of datagrams while the receiver is away; past rmem_max
// only with the right to force it.
constexpr int kReceiveBuffer = 32 << 20;
constexpr int kReceiveBatch = 64;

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

// A connected socket of `type` to `a`, marked when `mark` is set, or -errno.
int connected(const sockaddr_in& a, int type, unsigned mark) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if ((mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Sends `bytes` over a new TCP connection and waits for the server's close.
int stream(const sockaddr_in& a, long long bytes, unsigned mark) {
  const int fd = connected(a, SOCK_STREAM, mark);
  if (fd < 0) return -fd;
  static char chunk[kStreamChunk];
  int error = 0;
  for (long long left = bytes; left > 0 && error == 0;) {
    const ssize_t n = ::send(fd, chunk, static_cast<std::size_t>(std::min<long long>(left, kStreamChunk)), 0);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) left -= n;
  }
  if (error == 0 && ::shutdown(fd, SHUT_WR) != 0) error = errno;
  while (error == 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) error = errno;
  }
  ::close(fd);
  return error;
}

// Sends `bytes` in datagrams; a full send buffer waits, a refused one is lost.
int datagrams(const sockaddr_in& a, long long bytes, unsigned mark, long long& count) {
  const int fd = connected(a, SOCK_DGRAM, mark);
  if (fd < 0) return -fd;
  static char datagram[kDatagramBytes];
  int error = 0;
  for (long long left = bytes; left > 0 && error == 0;) {
    const ssize_t n = ::send(fd, datagram, static_cast<std::size_t>(std::min<long long>(left, kDatagramBytes)), 0);
    if (n >= 0) {
      left -= std::max<ssize_t>(n, 1);
      ++count;
    } else if (errno != EINTR && errno != ECONNREFUSED && errno != ENOBUFS) {
      error = errno;
    }
  }
  ::close(fd);
  return error;
}

// Asks for `bytes` over a new TCP connection and reads to the server's close.
int download(const sockaddr_in& a, long long bytes, unsigned mark, long long& got) {
  const int fd = connected(a, SOCK_STREAM, mark);
  if (fd < 0) return -fd;
  static char chunk[kStreamChunk];
  int error = ::send(fd, &bytes, sizeof bytes, MSG_NOSIGNAL) == sizeof bytes ? 0 : (errno != 0 ? errno : EIO);
  while (error == 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n > 0) got += n;
    if (n < 0 && errno != EINTR) error = errno;
  }
  ::close(fd);
  return error;
}

// Asks for `bytes` in datagrams and reads them until the stream goes quiet;
// `lastNs` is when the last one came.
int receive(const sockaddr_in& a, long long bytes, unsigned mark, long long& got, long long& lastNs) {
  const int fd = connected(a, SOCK_DGRAM, mark);
  if (fd < 0) return -fd;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  static char datagrams[kReceiveBatch][kDatagramBytes];
  static iovec iov[kReceiveBatch];
  static mmsghdr messages[kReceiveBatch];
  for (int i = 0; i < kReceiveBatch; ++i) {
    iov[i] = {datagrams[i], kDatagramBytes};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int error = ::send(fd, &bytes, sizeof bytes, 0) == sizeof bytes ? 0 : errno;
  while (error == 0 && got < bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kQuietMs) != 1) break;
    const int n = ::recvmmsg(fd, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno != EINTR && errno != EAGAIN) error = errno;
    for (int i = 0; i < n; ++i) got += messages[i].msg_len;
    if (n > 0) lastNs = nowNs();
  }
  ::close(fd);
  return error;
}

// Waits up to `ms` for `events` on `fd`.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

// One request and its reply, read to the server's close.
bool exchange(const sockaddr_in& a) {
  const int fd = connected(a, SOCK_STREAM, 0);
  if (fd < 0) return false;
  static const char kRequest[] = "GET / soak\n";
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  char reply[512];
  for (ssize_t n = 1; ok && n > 0;) {
    ok = ready(fd, POLLIN, kConnectTimeoutMs);
    n = ok ? ::read(fd, reply, sizeof reply) : -1;
    ok = n >= 0;
  }
  ::close(fd);
  return ok;
}

bool echo(const sockaddr_in& a) {
  const int fd = connected(a, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  static const char kQuery[] = "soak";
  char reply[64];
  const bool ok = ::send(fd, kQuery, sizeof kQuery - 1, 0) == sizeof kQuery - 1 && ready(fd, POLLIN, kEchoWaitMs) &&
                  ::recv(fd, reply, sizeof reply, 0) > 0;
  ::close(fd);
  return ok;
}

// Writes `path`, reads it back and removes it.
bool fileWork(const char* path) {
  static char block[kWorkFileBytes];
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block);
  if (fd >= 0) ::close(fd);
  fd = ok ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  ok = fd >= 0 && ::read(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block);
  if (fd >= 0) ::close(fd);
  return ::unlink(path) == 0 && ok;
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
  if (std::strcmp(argv[1], "work") == 0) {
    if (argc != 6) return 2;
    long long failures = 0;
    for (long long i = 0; i < number; ++i) failures += exchange(a) ? 0 : 1;
    failures += echo(a) ? 0 : 1;
    if (!fileWork(argv[5])) return failed(errno);
    std::printf("worked %lld\n", failures);
    return 0;
  }
  const unsigned long mark = argc == 6 ? std::strtoul(argv[5], nullptr, 0) : 0;
  if (argc == 6 && (std::strcmp(argv[1], "once") == 0 || mark == 0 || mark > 0xffffffffUL)) return 2;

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
  if (std::strcmp(argv[1], "stream") == 0) {
    const long long start = nowNs();
    if (const int error = stream(a, number, static_cast<unsigned>(mark)); error != 0) return failed(error);
    std::printf("streamed %lld\n", nowNs() - start);
    return 0;
  }
  if (std::strcmp(argv[1], "datagrams") == 0) {
    long long count = 0;
    const long long start = nowNs();
    if (const int error = datagrams(a, number, static_cast<unsigned>(mark), count); error != 0) return failed(error);
    std::printf("sent %lld %lld\n", nowNs() - start, count);
    return 0;
  }
  if (std::strcmp(argv[1], "download") == 0) {
    long long got = 0;
    const long long start = nowNs();
    if (const int error = download(a, number, static_cast<unsigned>(mark), got); error != 0) return failed(error);
    std::printf("downloaded %lld %lld\n", nowNs() - start, got);
    return 0;
  }
  if (std::strcmp(argv[1], "receive") == 0) {
    long long got = 0;
    const long long start = nowNs();
    long long last = start;
    if (const int error = receive(a, number, static_cast<unsigned>(mark), got, last); error != 0) return failed(error);
    std::printf("received %lld %lld\n", last - start, got);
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
