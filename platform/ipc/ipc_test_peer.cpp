// A peer for the IPC tests, run as its own process so that the listener sees
// a real executable at the other end. Connects to SOCKET, checks the server
// against SERVER_EXE unless it is "-", then sends each call in turn and
// prints one line per call: "reply " and the reply's payload in hex, or
// "closed" (and stops), or "refused: why" when the server check fails.
//
//   ipc_test_peer SOCKET SERVER_EXE|- METHOD PAYLOAD [METHOD PAYLOAD ...]
//
// PAYLOAD is hex ("" for none); "--oversize" sends only a length over the limit.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) return 2;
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
  FrameReader reader;
  for (int arg = 3; arg < argc; arg += 2) {
    const std::string payload = argv[arg + 1];
    // A length over the limit, with no body: the server must hang up.
    const std::string oversize = {'\x00', '\x10', '\x00', '\x11'};
    const std::string frame =
        payload == "--oversize"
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
