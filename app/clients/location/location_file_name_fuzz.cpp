// Database file names from a folder listing: any bytes, both kinds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/clients/location/location_database_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  for (auto kind : nolt_app::kLocationDatabaseKinds) {
    if (auto month = nolt_app::location::parseFileName(name, kind)) {
      // An accepted name must yield a month shaped like "2025-03": seven bytes with the dash at
      // index 4.
      if (month->size() != 7 || (*month)[4] != '-') std::abort();
      // The file name built from that month must parse back to the same month.
      if (nolt_app::location::parseFileName(nolt_app::location::downloadedFileName(kind, *month), kind) != month)
        std::abort();
    }
  }
  return 0;
}
