// Feeds arbitrary bytes, split at a fuzzed point, to the frame reader: it must
// never crash, never hold a frame over the limit, and re-encode what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ipc/frame.h"

using namespace nolt_platform::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (input.size() + 1);
  FrameReader reader(4096);
  std::string consumed;
  if (reader.feed(input.substr(0, split)) && reader.feed(input.substr(split))) {
    while (auto frame = reader.next()) {
      if (frame->payload.size() + kFrameHeaderBytes > 4096) std::abort();
      consumed += encodeFrame(*frame);
    }
    // Whole frames re-encode to the bytes they came from.
    if (input.substr(0, consumed.size()) != consumed) std::abort();
  }
  return 0;
}
