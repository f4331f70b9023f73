/*
 * Holds one failure as a variant of small structs that own their data. The private constructor
 * makes the static factories the way to build one from scratch, and callers then read it through
 * kind(), or as text through code() and message().
 */
#pragma once

// The error of observation decoding and validation: one variant per code,
// with a stable code text ("schema.invalid_uuid:flow_id" is a complete code)
// and an English message.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace nolt_schema {

class SchemaError {
 public:
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct DecodeFailed {
    std::string description;
    friend bool operator==(const DecodeFailed&, const DecodeFailed&) = default;
  };
  // Only field goes into the code; the rejected text appears in the message alone, which keeps
  // codes independent of input.
  struct InvalidUuid {
    std::string field;
    std::string text;
    friend bool operator==(const InvalidUuid&, const InvalidUuid&) = default;
  };
  struct InvalidIp {
    std::string text;
    friend bool operator==(const InvalidIp&, const InvalidIp&) = default;
  };
  // Keeps the full 32-bit number, so an out-of-range port such as 65536 is reported unchanged.
  struct InvalidPort {
    std::uint32_t value = 0;
    friend bool operator==(const InvalidPort&, const InvalidPort&) = default;
  };
  struct MissingField {
    std::string field;
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct InvalidEnum {
    std::string field;
    std::int32_t value = 0;
    friend bool operator==(const InvalidEnum&, const InvalidEnum&) = default;
  };
  using Variant = std::variant<TooLarge, DecodeFailed, InvalidUuid, InvalidIp, InvalidPort, MissingField, InvalidEnum>;

  static SchemaError too_large() { return SchemaError(TooLarge{}); }
  static SchemaError decode_failed(std::string description) {
    return SchemaError(DecodeFailed{std::move(description)});
  }
  // Copies both views, so the error may outlive the buffer they point into.
  static SchemaError invalid_uuid(std::string_view field, std::string_view text) {
    return SchemaError(InvalidUuid{std::string(field), std::string(text)});
  }
  static SchemaError invalid_ip(std::string_view text) { return SchemaError(InvalidIp{std::string(text)}); }
  static SchemaError invalid_port(std::uint32_t value) { return SchemaError(InvalidPort{value}); }
  static SchemaError missing_field(std::string_view field) { return SchemaError(MissingField{std::string(field)}); }
  static SchemaError invalid_enum(std::string_view field, std::int32_t value) {
    return SchemaError(InvalidEnum{std::string(field), value});
  }

  // Returns the code, e.g. "schema.invalid_enum:platform".
  std::string code() const;
  // Returns the English message, e.g. "unsupported enum value for platform: 0".
  std::string message() const;

  // The reference is valid only as long as this error object.
  const Variant& kind() const { return v_; }

  // Compares the alternative and its contents, so two invalid_ip errors with different texts are
  // unequal although their codes match.
  friend bool operator==(const SchemaError&, const SchemaError&) = default;

 private:
  explicit SchemaError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace nolt_schema
