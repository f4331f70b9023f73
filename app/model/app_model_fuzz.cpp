// Feeds outside bytes to the model's readers: the path parser, the template
// filler and the location record reader. The first byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/model/network_flow.h"
#include "app/model/svg_path_parser.h"
#include "app/model/ui_language.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto path = nolt_app::SVGPathParser::parse(input);
      if (!path.ok() && (path.error().offset < 0 || static_cast<std::size_t>(path.error().offset) > input.size()))
        __builtin_trap();
      break;
    }
    case 1: {
      const std::vector<nolt_app::TextArg> args{"a", "bb", std::int64_t{-1}};
      (void)nolt_app::fillPlaceholders(input, args);
      break;
    }
    case 2: {
      const auto record = nolt_app::IPGeolocation::fromJson(input);
      if (record.ok()) {
        const auto again = nolt_app::IPGeolocation::fromJson(record->toJson());
        if (!again.ok()) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
