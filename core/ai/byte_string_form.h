#pragma once

// Byte strings of the AI records (request bodies): a JSON array with one
// integer 0 to 255 per byte. A JSON string, a value above 255, a sign, a
// fraction or an exponent is refused.

#include <cstdint>
#include <vector>

#include "core/json/forms.h"

namespace nolt_ai {

struct ByteStringForm : nolt_store::json::List<nolt_store::json::StrictUInt<std::uint8_t>> {
  using value_type = std::vector<std::uint8_t>;
  static void write(nolt_store::json::RecordWriter& w, const value_type& v) { w.bytes(v); }
};

}  // namespace nolt_ai
