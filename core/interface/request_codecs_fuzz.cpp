// Feeds arbitrary bytes to the four request decoders, the first byte choosing
// the decoder. Each must answer or refuse, never crash.

#include <cstddef>
#include <cstdint>

#include "core/interface/request_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 4) {
    case 0: (void)nolt_core::wire::decode_binary_trust_update(body, length); break;
    case 1: (void)nolt_core::wire::decode_ai_command(body, length); break;
    case 2: (void)nolt_core::wire::decode_ai_prepare_request(body, length); break;
    default: (void)nolt_core::wire::decode_ai_ingest_response(body, length); break;
  }
  return 0;
}
