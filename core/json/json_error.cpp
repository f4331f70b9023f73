/*
 * Builds the messages for JSON read failures. The found_* functions phrase what the input held,
 * and the error builders set such a phrase, a count or a name beside what was expected. Errors
 * leave here with a message but no position; a straight reader supplies that later, and text()
 * joins the two for display.
 */
#include "core/json/json_error.h"

#include <cstdio>

#include "core/json/record_writer.h"

namespace nolt_store::json {

std::string JsonError::text() const {
  if (!has_position()) return message_;
  return message_ + " at line " + std::to_string(at_.line) + " column " + std::to_string(at_.column);
}

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string found_float(double v) {
  std::string s = "floating point `";
  append_f64(s, v);
  s += '`';
  return s;
}

// Quotes the text the way the messages name strings: quote, backslash and
// control characters escaped with a backslash.
std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test below,
    // so UTF-8 text would be escaped as control characters.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

JsonError invalid_type(std::string_view found, std::string_view expected) {
  return JsonError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  return JsonError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// A buffered Pair given three elements yields "invalid length 3, expected 2 elements in sequence".
JsonError invalid_length(std::size_t n, std::string_view expected) {
  return JsonError("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

JsonError missing_field(std::string_view key) { return JsonError("missing field `" + std::string(key) + "`"); }

JsonError duplicate_field(std::string_view key) { return JsonError("duplicate field `" + std::string(key) + "`"); }

JsonError unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  // Handled before expected_list, which would return a dangling "one of " for an empty list.
  if (fields.empty()) return JsonError("unknown field `" + std::string(key) + "`, there are no fields");
  return JsonError("unknown field `" + std::string(key) + "`, expected " + expected_list(fields));
}

JsonError unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  if (variants.empty()) {
    return JsonError("unknown variant `" + std::string(text) + "`, there are no variants");
  }
  return JsonError("unknown variant `" + std::string(text) + "`, expected " + expected_list(variants));
}

std::string expected_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  // Three names give "one of `a`, `b`, `c`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace nolt_store::json
