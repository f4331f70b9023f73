/*
 * Turns the stored alternative of a SchemaError into its code and message. Both functions visit
 * the variant and build a new string on each call.
 */
#include "core/schema/schema_error.h"

#include <type_traits>

namespace nolt_schema {

std::string SchemaError::code() const {
  // The lambda is instantiated once per alternative, and if constexpr drops the other branches, so
  // e.field compiles only for structs that have it. A new alternative needs a branch here and in
  // message(), or its instantiation would end without returning a string.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TooLarge>) return "schema.too_large";
        if constexpr (std::is_same_v<T, DecodeFailed>) return "schema.decode_failed";
        if constexpr (std::is_same_v<T, InvalidUuid>) return "schema.invalid_uuid:" + e.field;
        if constexpr (std::is_same_v<T, InvalidIp>) return "schema.invalid_ip";
        if constexpr (std::is_same_v<T, InvalidPort>) return "schema.invalid_port";
        if constexpr (std::is_same_v<T, MissingField>) return "schema.missing_field:" + e.field;
        if constexpr (std::is_same_v<T, InvalidEnum>) return "schema.invalid_enum:" + e.field;
      },
      v_);
}

std::string SchemaError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The limit is spelled out and not derived from kMaxObservationBytes, so the two must
        // change together.
        if constexpr (std::is_same_v<T, TooLarge>) return "observation exceeds the 1 MiB size limit";
        if constexpr (std::is_same_v<T, DecodeFailed>) return "protobuf decoding failed: " + e.description;
        if constexpr (std::is_same_v<T, InvalidUuid>) return "invalid UUID in " + e.field + ": " + e.text;
        if constexpr (std::is_same_v<T, InvalidIp>) return "invalid IP address: " + e.text;
        if constexpr (std::is_same_v<T, InvalidPort>) return "invalid port: " + std::to_string(e.value);
        if constexpr (std::is_same_v<T, MissingField>) return "required field is missing: " + e.field;
        if constexpr (std::is_same_v<T, InvalidEnum>) {
          // The value is signed, so a direction of -3 prints as "-3".
          return "unsupported enum value for " + e.field + ": " + std::to_string(e.value);
        }
      },
      v_);
}

}  // namespace nolt_schema
