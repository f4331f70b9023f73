// A stand-in helper for the client tests, serving descriptor 3 without any
// checks. FAKE_HELPER_MODE: "silent" (never answers), "empty" (empty
// replies), "wrong" (a listening-socket section for every kind), "late"
// (answers after FAKE_HELPER_DELAY_MS), "short" (one 16-byte digest), "die"
// (exits in the middle of the first call), "digests" (a well-formed
// fingerprint reply, one digest a path, after FAKE_HELPER_DELAY_MS).
// With FAKE_HELPER_RELEASE_FILE every answer also waits, at most 30 s, until
// that file exists, so a test decides when calls are answered.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/observation.pb.h"
#include "platform/ipc/frame.h"

int main() {
  const char* m = std::getenv("FAKE_HELPER_MODE");
  const std::string mode = m ? m : "";
  const char* d = std::getenv("FAKE_HELPER_DELAY_MS");
  const int delayMs = d ? std::atoi(d) : 0;
  const char* release = std::getenv("FAKE_HELPER_RELEASE_FILE");
  nolt_platform::ipc::FrameReader reader(8 << 20);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(3, buffer, sizeof buffer);
    if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return 0;
    while (auto frame = reader.next()) {
      if (mode == "silent") continue;
      if (mode == "die") return 3;
      std::string payload;
      if (mode == "wrong" || mode == "late") {
        nolt::v1::HostInventory inventory;
        inventory.set_status(nolt::v1::INVENTORY_STATUS_COMPLETE);
        if (mode == "wrong") {
          inventory.mutable_listening_sockets();
        } else {
          inventory.mutable_system_extensions();
        }
        payload = inventory.SerializeAsString();
      } else if (mode == "digests") {
        nolt::macos::v1::BinaryFingerprintRequest request;
        nolt::macos::v1::BinaryFingerprintReply reply;
        if (request.ParseFromString(frame->payload)) {
          for (int i = 0; i < request.executable_paths_size(); ++i) reply.add_digests(std::string(32, 'd'));
        }
        payload = reply.SerializeAsString();
      } else if (mode == "short") {
        nolt::macos::v1::BinaryFingerprintReply reply;
        reply.add_digests(std::string(16, 'x'));
        payload = reply.SerializeAsString();
      }
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      for (int i = 0; release != nullptr && i < 3000 && ::access(release, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto bytes =
          nolt_platform::ipc::encodeFrame({nolt_platform::ipc::FrameKind::reply, frame->id, frame->method, payload});
      if (::write(3, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 0;
    }
  }
}
