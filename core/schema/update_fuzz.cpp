// Any bytes must give a request or an invalid-request error, never a crash.
// The first byte picks the decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/schema/update_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  std::string message;
  switch (data[0] % 3) {
    case 0: {
      const auto r = nolt_api::decode_block_update(body, n);
      if (r.ok() && r->scope && !r->blocked) __builtin_trap();
      if (!r.ok()) message = r.error().message();
      break;
    }
    case 1: {
      const auto r = nolt_api::decode_trust_update(body, n);
      if (!r.ok()) message = r.error().message();
      break;
    }
    default: {
      const auto r = nolt_api::decode_rule_setting_update(body, n);
      if (!r.ok()) message = r.error().message();
      break;
    }
  }
  // The shape check must refuse everything the generated parser refuses.
  if (message.find("failed to decode Protobuf message: not a valid") != std::string::npos) __builtin_trap();
  return 0;
}
