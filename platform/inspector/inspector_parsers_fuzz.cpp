#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/inspector/helper_protocol.h"
#include "platform/inspector/launch_items.h"
#include "platform/inspector/system_extensions.h"

// The parsers of outside input: the modules table, property lists read as
// launch-item definitions, time spans and the helper's requests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nolt_inspector::parseModulesTable(text);
  (void)nolt_inspector::decodeInventoryKind(text);
  (void)nolt_inspector::decodeFingerprintRequest(text);
  (void)nolt_inspector::parseTimeSpan(text);
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  const nolt_inspector::PlistDict dict(root);
  (void)nolt_inspector::LaunchItemDefinition::fromDictionary(dict.get());
  return 0;
}
