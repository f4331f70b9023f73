// The program whose traffic the end-to-end checks watch. Prints one line.
//
//   nolt-e2e-client ADDRESS PORT BYTES TIMEOUT_MS [FILE]
//     reads FILE first (when given), connects, sends BYTES, waits for the
//     peer to close: "sent N", or "failed WHY" (exit 1)
//   nolt-e2e-client --listen ADDRESS PORT SECONDS
//     listens that long: "listening", or "failed WHY" (exit 1)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The most one run sends or waits, so a check's mistake cannot hang it.
constexpr long kMaxBytes = 64L * 1024 * 1024;
constexpr long kMaxTimeoutMs = 60'000;
constexpr long kMaxListenSeconds = 120;
constexpr int kPauseAfterReadMs = 500;

int failed(const char* why) {
  std::printf("failed %s\n", why);
  return 1;
}

sockaddr_in address(const char* text, long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

int listenFor(const char* text, long port, long seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = address(text, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    return failed(std::strerror(errno));
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, kMaxListenSeconds)));
  ::close(fd);
  return 0;
}

int send(const char* text, long port, long bytes, long timeoutMs, const char* file) {
  if (file) {
    const int f = ::open(file, O_RDONLY | O_CLOEXEC);
    if (f < 0) return failed(std::strerror(errno));
    char buffer[256];
    while (::read(f, buffer, sizeof buffer) > 0) {
    }
    ::close(f);
    // A moment between the read and the connect, as a program that reads a
    // key and then uploads it has; the file monitor names the reader then.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterReadMs));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address(text, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return failed(std::strerror(errno));
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return failed("timeout");
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return failed(std::strerror(error));
  ::fcntl(fd, F_SETFL, 0);
  const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::vector<char> chunk(64 * 1024, 'n');
  long sent = 0;
  while (sent < bytes) {
    const ssize_t w =
        ::send(fd, chunk.data(), std::min<long>(bytes - sent, static_cast<long>(chunk.size())), MSG_NOSIGNAL);
    if (w <= 0) return failed(std::strerror(errno));
    sent += w;
  }
  // The peer closes once it has read everything, so every byte was counted.
  ::shutdown(fd, SHUT_WR);
  char sink[256];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  std::printf("sent %ld\n", sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--listen") == 0) {
    return listenFor(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  }
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: nolt-e2e-client ADDRESS PORT BYTES TIMEOUT_MS [FILE]\n");
    return 2;
  }
  const long bytes = std::atol(argv[3]);
  const long timeoutMs = std::atol(argv[4]);
  if (bytes < 0 || bytes > kMaxBytes || timeoutMs <= 0 || timeoutMs > kMaxTimeoutMs) return failed("bad arguments");
  return send(argv[1], std::atol(argv[2]), bytes, timeoutMs, argc == 6 ? argv[5] : nullptr);
}
