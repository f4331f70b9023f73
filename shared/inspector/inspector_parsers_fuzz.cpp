#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/inspector/helper_protocol.h"
#include "shared/inspector/system_extensions.h"

// The parsers of outside input: the modules table and the helper's requests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nolt_inspector::parseModulesTable(text);
  (void)nolt_inspector::decodeInventoryKind(text);
  (void)nolt_inspector::decodeFingerprintRequest(text);
  return 0;
}
