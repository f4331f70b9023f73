// A peer for the IPC tests, run as its own process so that the listener sees
// a real executable at the other end. Connects to SOCKET, checks the server
// against SERVER_EXE unless it is "-", then sends each call in turn and
// prints one line per call: "reply " and the reply's payload in hex, or
// "closed" (and stops), or "refused: why" when the server check fails.
//
//   ipc_test_peer SOCKET SERVER_EXE|- METHOD PAYLOAD [METHOD PAYLOAD ...]
//
// PAYLOAD is hex ("" for none); "--oversize" sends only a length over the limit.
//
//   ipc_test_peer SOCKET SERVER_EXE|- --partial DECLARED SENT WAIT_MS
//
// sends the start of a call whose payload is DECLARED bytes long, only SENT
// bytes of it, prints "sent", then waits up to WAIT_MS for the server to hang
// up and prints "closed after MS" or "open".
//
//   ipc_test_peer SOCKET SERVER_EXE|- --stay
//
// stays connected like the application: reads "METHOD PAYLOAD" lines from
// standard input (PAYLOAD hex, "-" for none) and sends each as a call with
// ids 1, 2, …; prints "reply ID HEX" for each reply and "oneway METHOD HEX"
// for each one-way frame as it arrives, "closed" when the server hangs up.
// The end of standard input ends the connection.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/frame.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/peer_check.h"

using namespace nolt_platform::ipc;

namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the calls read from standard input and prints every frame that comes
// back, until either side ends.
int stay(int fd) {
  FrameReader reader;
  std::string input;
  std::uint32_t nextId = 1;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return 1;
    char buffer[65536];
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        const std::string line = input.substr(0, end);
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string payload = line.substr(blank + 1);
        const Frame call{FrameKind::call, nextId++, static_cast<std::uint8_t>(std::atoi(line.c_str())),
                         payload == "-" ? std::string() : fromHex(payload)};
        if (!writeAll(fd, encodeFrame(call))) {
          std::printf("closed\n");
          return 0;
        }
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        std::printf("closed\n");
        return 0;
      }
      while (auto frame = reader.next()) {
        if (frame->kind == FrameKind::reply) {
          std::printf("reply %u %s\n", frame->id, testing::toHex(frame->payload).c_str());
        } else {
          std::printf("oneway %u %s\n", frame->method, testing::toHex(frame->payload).c_str());
        }
      }
      std::fflush(stdout);
    }
  }
}

// Holds an unfinished frame until the server hangs up or `waitMs` pass.
int partial(int fd, std::size_t declared, std::size_t sent, int waitMs) {
  std::string frame = encodeFrame({FrameKind::call, 1, 1, std::string(declared, 'p')});
  frame.resize(4 + kFrameHeaderBytes + std::min(sent, declared));
  if (!writeAll(fd, frame)) {
    std::printf("closed after 0\n");
    return 0;
  }
  std::printf("sent\n");
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  char byte;
  if (::poll(&p, 1, waitMs) == 1 && ::read(fd, &byte, 1) <= 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("closed after %lld\n", static_cast<long long>(ms.count()));
  } else {
    std::printf("open\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool staying = argc == 4 && std::strcmp(argv[3], "--stay") == 0;
  const bool holding = argc == 7 && std::strcmp(argv[3], "--partial") == 0;
  if (!staying && !holding && (argc < 5 || (argc - 3) % 2 != 0)) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("connect failed\n");
    return 1;
  }
  if (std::strcmp(argv[2], "-") != 0) {
    PeerPolicy policy{{0}, {"org.nolt.network-filter", argv[2]}, "/proc"};
    if (auto checked = checkSocketPeer(fd, policy); !checked) {
      std::printf("refused: %s\n", checked.error().c_str());
      return 0;
    }
  }
  if (staying) return stay(fd);
  if (holding) {
    return partial(fd, std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10), std::atoi(argv[6]));
  }
  FrameReader reader;
  for (int arg = 3; arg < argc; arg += 2) {
    const std::string payload = argv[arg + 1];
    // A length over the limit, with no body: the server must hang up.
    const std::string oversize = {'\x00', '\x10', '\x00', '\x11'};
    const std::string frame = payload == "--oversize"
                                  ? oversize
                                  : encodeFrame({FrameKind::call, static_cast<std::uint32_t>(arg),
                                                 static_cast<std::uint8_t>(std::atoi(argv[arg])), fromHex(payload)});
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      std::printf("closed\n");
      return 0;
    }
    for (;;) {
      auto frame = reader.next();
      // One-way frames (reports, flow events) are not replies.
      while (frame && frame->kind != FrameKind::reply) frame = reader.next();
      if (frame) {
        std::printf("reply %s\n", testing::toHex(frame->payload).c_str());
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        std::printf("closed\n");
        return 0;
      }
    }
  }
  return 0;
}
