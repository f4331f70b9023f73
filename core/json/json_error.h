#pragma once

// The one error of the stored-record JSON reader and the builders of its
// message texts. Messages are fixed byte for byte: the store shows them inside
// its encoding error, so every reader and record codec composes them here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_store::json {

// A place in the text: line counted from 1; column counts the bytes of that
// line up to and including the byte at which reading stopped. {0, 0} means
// "no position" (failures raised inside buffered content carry none).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure: the message and, when raised straight from the text, the
// reader's position.
class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  JsonError(std::string message, Position at) : message_(std::move(message)), at_(at) {}

  // The message without position, e.g. "missing field `enabled`".
  const std::string& message() const { return message_; }
  bool has_position() const { return at_.line != 0; }
  Position position() const { return at_; }
  // Attaches `at` unless the error already carries a position.
  void set_position_if_none(Position at) {
    if (!has_position()) at_ = at;
  }

  // Returns the message followed by " at line L column C" when positioned:
  // the text the store puts after "stored data could not be encoded or decoded: ".
  std::string text() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  Position at_;
};

template <typename T>
using JsonResult = nolt_shared::Result<T, JsonError>;
using JsonStatus = nolt_shared::Result<void, JsonError>;
using nolt_shared::err;

// ---- Descriptions of the value found, for "invalid type" and "invalid value".
std::string found_null();                      // "null"
std::string found_bool(bool v);                // "boolean `true`"
std::string found_unsigned(std::uint64_t v);   // "integer `7`"
std::string found_signed(std::int64_t v);      // "integer `-7`"
std::string found_float(double v);             // "floating point `1.0`" (layout of the float writer)
std::string found_string(std::string_view s);  // "string \"a\\\"b\"" (quote, backslash, controls escaped)
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

// ---- Message builders (no position; the reader attaches it).
// "invalid type: FOUND, expected WHAT"
JsonError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: FOUND, expected WHAT"
JsonError invalid_value(std::string_view found, std::string_view expected);
// "invalid length N, expected WHAT"
JsonError invalid_length(std::size_t n, std::string_view expected);
// "missing field `KEY`"
JsonError missing_field(std::string_view key);
// "duplicate field `KEY`"
JsonError duplicate_field(std::string_view key);
// "unknown field `KEY`, expected ALTERNATIVES"
JsonError unknown_field(std::string_view key, std::span<const std::string_view> fields);
// "unknown variant `TEXT`, expected ALTERNATIVES"
JsonError unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// ALTERNATIVES: "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

// "N elements in sequence" ("1 element in sequence"): the expectation of a
// buffered array that holds more elements than its reader takes.
std::string elements_in_sequence(std::size_t n);

}  // namespace nolt_store::json
