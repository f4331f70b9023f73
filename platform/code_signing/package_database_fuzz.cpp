// Feeds arbitrary bytes to the package-database and apt-list readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/code_signing/apt_lists.h"
#include "platform/code_signing/control_fields.h"
#include "platform/code_signing/package_database.h"

// Each check below holds a promise of a reader's header for any bytes at all; a broken one traps,
// so the fuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [path, md5] : nolt_platform::PackageDatabase::parseMd5sums(text)) {
    if (path.empty() || path[0] != '/' || md5.size() != 32) __builtin_trap();
  }
  for (const auto& [name, facts] : nolt_platform::PackageDatabase::parseInstalled(text)) {
    if (name.empty()) __builtin_trap();
    // A maintainer that isn't empty must give ten characters. As an empty voucher gives none, this
    // also traps when maintainerName returns nothing for a non-empty field.
    if (nolt_platform::PackageDatabase::teamIdentifierOf(
            nolt_platform::PackageDatabase::maintainerName(facts.maintainer))
            .size() != (facts.maintainer.empty() ? 0 : 10)) {
      __builtin_trap();
    }
  }
  if (const auto origin = nolt_platform::AptLists::releaseOrigin(text); origin && origin->empty()) __builtin_trap();
  // The scanner comes last because the loop below eats `text` from the front, and the readers
  // above need it whole.
  nolt_platform::AptLists::PackagesScanner scanner([](std::string_view package, std::string_view version) {
    if (package.empty() || version.empty()) __builtin_trap();
  });
  while (!text.empty()) scanner.line(nolt_platform::control::takeLine(text));
  scanner.finish();
  return 0;
}
