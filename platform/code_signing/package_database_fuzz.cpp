// Feeds arbitrary bytes to both package-database readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/code_signing/package_database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [path, md5] : nolt_platform::PackageDatabase::parseMd5sums(text)) {
    if (path.empty() || path[0] != '/' || md5.size() != 32) __builtin_trap();
  }
  for (const auto& name : nolt_platform::PackageDatabase::parseInstalled(text)) {
    if (name.empty()) __builtin_trap();
  }
  return 0;
}
