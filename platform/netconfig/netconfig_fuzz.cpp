/*
 * Feeds arbitrary bytes to both text parsers and drops their results, so just a crash or sanitizer
 * report counts.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/netconfig/netconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nolt_platform::parseDefaultRoute(text);
  (void)nolt_platform::parseNameservers(text);
  return 0;
}
