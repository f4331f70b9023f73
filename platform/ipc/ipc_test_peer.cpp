// A peer for the IPC tests, run as its own process so that the listener sees
// a real executable at the other end: connects to SOCKET, optionally checks
// the server against SERVER_EXE, sends one call of METHOD with PAYLOAD and
// prints "reply " and the reply's payload, or "closed", or "refused: why".
//
//   ipc_test_peer SOCKET METHOD PAYLOAD [SERVER_EXE]
// A PAYLOAD of "--oversize" sends only a length over the limit.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/frame.h"
#include "platform/ipc/peer_check.h"

using namespace nolt_platform::ipc;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("connect failed\n");
    return 1;
  }
  if (argc > 4) {
    PeerPolicy policy{{0}, {"org.nolt.network-filter", argv[4]}, "/proc"};
    if (auto checked = checkSocketPeer(fd, policy); !checked) {
      std::printf("refused: %s\n", checked.error().c_str());
      return 0;
    }
  }
  // A length over the limit, with no body: the server must hang up.
  const std::string oversize = {'\x00', '\x10', '\x00', '\x11'};
  const std::string frame = std::string(argv[3]) == "--oversize" ? oversize : encodeFrame(
      {FrameKind::call, 7, static_cast<std::uint8_t>(std::atoi(argv[2])), argv[3]});
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    std::printf("closed\n");
    return 0;
  }
  FrameReader reader;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      std::printf("closed\n");
      return 0;
    }
    if (auto reply = reader.next()) {
      std::printf("reply %s\n", reply->payload.c_str());
      return 0;
    }
  }
}
