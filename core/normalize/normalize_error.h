#pragma once

// Why the normalizer refused an observation. A value: the core turns it into
// its own error with code() and message().

#include <cstdint>
#include <string>
#include <string_view>

namespace nolt_normalize {

class NormalizeError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedSchemaVersion,
    EmptyCollectorVersion,
    InvalidTimestamp,
    InvalidDestinationPort,
    EmptyField,
  };

  static NormalizeError unsupported_schema_version(std::uint32_t found, std::uint32_t expected);
  static NormalizeError empty_collector_version();
  static NormalizeError invalid_timestamp();
  static NormalizeError invalid_destination_port();
  // `field` must be one of the static field names the normalizer checks.
  static NormalizeError empty_field(std::string_view field);

  Kind kind() const { return kind_; }
  std::uint32_t found() const { return found_; }
  std::uint32_t expected() const { return expected_; }
  std::string_view field() const { return field_; }

  // Returns the dotted code, e.g. "normalize.empty_field:file.path".
  std::string code() const;
  // Returns the English message, e.g. "file.path must not be empty".
  std::string message() const;

  friend bool operator==(const NormalizeError&, const NormalizeError&) = default;

 private:
  explicit NormalizeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint32_t found_ = 0;
  std::uint32_t expected_ = 0;
  std::string_view field_;
};

}  // namespace nolt_normalize
