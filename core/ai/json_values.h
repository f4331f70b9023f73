#pragma once

// Generic JSON values of the AI side (request bodies, answer bodies, samples):
// one whole value, nesting at most 127 levels, members sorted by name.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/json/json_value.h"

namespace nolt_ai {

inline nolt_store::json::JsonResult<nolt_store::json::JsonValue> json_value_from_text(std::string_view text) {
  return nolt_store::json::json_value_from_text(text);
}

// Bytes that are not UTF-8 are refused like any other malformed input.
inline nolt_store::json::JsonResult<nolt_store::json::JsonValue> json_value_from_bytes(
    std::span<const std::uint8_t> bytes) {
  return nolt_store::json::json_value_from_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace nolt_ai
