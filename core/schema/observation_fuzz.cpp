// Any bytes must give a record or a schema error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/schema/observation_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = nolt_schema::decode_observation(data, size);
  if (r.ok()) return 0;
  const std::string message = r.error().message();
  if (r.error().code().empty() || message.empty()) __builtin_trap();
  // The shape check must refuse everything the generated parser refuses.
  if (r.error().code() == "schema.decode_failed" && message.ends_with("not a valid ObservationEnvelope message")) {
    __builtin_trap();
  }
  return 0;
}
