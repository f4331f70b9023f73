/*
 * Converts single JSON values into C++ values by two routes: straight from a Reader's text, or
 * from a Content that was buffered earlier. The text route peeks first, so that end of input and a
 * wrong type are reported before anything is consumed, and then parses and checks the range. It
 * makes or adjusts its errors through the reader, while the buffered route returns them as built.
 * In both routes `out` is assigned only after the checks have passed, so a failed read leaves the
 * caller's value as it was.
 */
#include "core/json/forms.h"

#include <cmath>
#include <limits>

namespace nolt_store::json {
namespace {

// Looks only at the first character; parse_number judges the rest, so a lone minus is a number
// error and not a type error.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The nearest float of a buffered double, infinity beyond the float range
// (a plain conversion would be undefined there).
float narrow_to_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // The largest finite float with the sign of `d`, for doubles just above the range:
    // 3.4028235e38 lies below the limit and gives this value, while 3.5e38 becomes infinity.
    const float f = static_cast<float>(std::copysign(static_cast<double>(std::numeric_limits<float>::max()), d));
    // Values that still round to the largest float stay finite.
    const double limit = 340282356779733661637539395458142568448.0;  // FLT_MAX + half an ulp
    // Strictly less, because the exact midpoint rounds to infinity under round-half-to-even.
    if (std::fabs(d) < limit) return f;
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

}  // namespace

// Compares exactly, case included, and returns the position of the first match. Callers must test
// for -1 before converting to an unsigned index.
int find_spelling(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// Accepts a name either as a string or as the only key of an object whose value is null. With the
// names "a" and "b", both "b" and {"b":null} give 1.
JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names) {
  auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c == '"') {
    r.eat();
    auto s = r.parse_string();
    if (!s) return err(std::move(s).error());
    const int i = find_spelling(names, *s);
    if (i < 0) return err(r.fix(unknown_variant(*s, names)));
    return static_cast<std::size_t>(i);
  }
  if (*c != '{') return err(r.peek_error("expected value"));
  // Paired with leave() after the closing brace; enter() comes before the brace is consumed and
  // can itself refuse.
  if (auto s = r.enter(); !s) return err(std::move(s).error());
  r.eat();
  c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing an object"));
  if (*c == '}') return err(r.peek_error("expected value"));
  if (*c != '"') return err(r.peek_error("key must be a string"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return err(std::move(s).error());
  const int i = find_spelling(names, *s);
  if (i < 0) return err(r.fix(unknown_variant(*s, names)));
  if (auto colon = r.expect_colon(); !colon) return err(std::move(colon).error());
  c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != 'n') return err(r.invalid_type_here("unit"));
  r.eat();
  // The n has already been consumed, so only the remaining letters of null are matched.
  if (auto ident = r.parse_ident("ull"); !ident) return err(std::move(ident).error());
  c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing an object"));
  // A comma is refused here too, which is what limits the object to one key.
  if (*c != '}') return err(r.peek_error("expected value"));
  r.eat();
  r.leave();
  return static_cast<std::size_t>(i);
}

JsonResult<std::size_t> unit_variant_from_content(Content& c, std::span<const std::string_view> names) {
  if (c.is_string()) {
    const int i = find_spelling(names, c.as_string());
    if (i < 0) return err(unknown_variant(c.as_string(), names));
    return static_cast<std::size_t>(i);
  }
  if (!c.is_object()) return err(invalid_type(c.describe(), "string or map"));
  auto& members = c.as_object();
  // Content keeps repeated keys, so {"a":null,"a":null} counts as two members and is refused.
  if (members.size() != 1) return err(invalid_value(found_map(), "map with a single key"));
  const int i = find_spelling(names, members[0].key);
  if (i < 0) return err(unknown_variant(members[0].key, names));
  const Content& value = members[0].value;
  // An empty object also counts as unit here, whereas read_unit_variant takes only null.
  const bool unit = value.is_null() || (value.is_object() && value.as_object().empty());
  if (!unit) return err(invalid_type(value.describe(), "unit"));
  return static_cast<std::size_t>(i);
}

JsonStatus Text::read(Reader& r, std::string& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '"') return err(r.invalid_type_here("a string"));
  // The opening quote is consumed first, since parse_string starts after it.
  r.eat();
  auto s = r.parse_string();
  if (!s) return err(std::move(s).error());
  out.assign(*s);
  return {};
}

JsonStatus Text::from_content(Content& c, std::string& out) {
  if (!c.is_string()) return err(invalid_type(c.describe(), "a string"));
  // Moves the text out, so the buffered value must not be read for its string afterwards.
  out = std::move(c.as_string());
  return {};
}

JsonStatus Boolean::read(Reader& r, bool& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c == 't' || *c == 'f') {
    r.eat();
    // The first letter decides which word must follow; `c` still holds it after eat().
    if (auto s = r.parse_ident(*c == 't' ? "rue" : "alse"); !s) return s;
    out = *c == 't';
    return {};
  }
  return err(r.invalid_type_here("a boolean"));
}

JsonStatus Boolean::from_content(Content& c, bool& out) {
  if (c.kind() != Content::Kind::kBool) return err(invalid_type(c.describe(), "a boolean"));
  out = c.as_bool();
  return {};
}

// `max` is the largest value of the target type and `name` is how messages call it. With max 255,
// both 300 and -1 are invalid values, while a number of kind kFloat is an invalid type whatever
// its value.
JsonResult<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view name) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return err(r.invalid_type_here(name));
  auto n = r.parse_number();
  if (!n) return err(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      if (n->u > max) return err(r.fix(invalid_value(found_unsigned(n->u), name)));
      return n->u;
    case Number::Kind::kNegative: return err(r.fix(invalid_value(found_signed(n->i), name)));
    case Number::Kind::kFloat: break;
  }
  return err(r.fix(invalid_type(found_float(n->f), name)));
}

// Refuses every number written with a leading minus, -0 included. The number is still parsed
// first, so a malformed one reports its own error, and the message quotes the digits as they were
// written. Everything else, end of input included, goes to read_unsigned.
JsonResult<std::uint64_t> read_unsigned_without_sign(Reader& r, std::uint64_t max, std::string_view name) {
  const auto c = r.peek();
  if (c && *c == '-') {
    auto n = r.parse_number();
    if (!n) return err(std::move(n).error());
    if (n->kind == Number::Kind::kFloat) return err(r.fix(invalid_type(found_float(n->f), name)));
    return err(r.fix(invalid_value("integer `" + std::string(n->text) + "`", name)));
  }
  return read_unsigned(r, max, name);
}

// Separates the same cases as read_unsigned: a negative or too large integer is an invalid value,
// any other kind an invalid type.
JsonResult<std::uint64_t> unsigned_from_content(const Content& c, std::uint64_t max, std::string_view name) {
  switch (c.kind()) {
    case Content::Kind::kUnsigned:
      if (c.as_unsigned() > max) return err(invalid_value(c.describe(), name));
      return c.as_unsigned();
    case Content::Kind::kNegative: return err(invalid_value(c.describe(), name));
    default: return err(invalid_type(c.describe(), name));
  }
}

JsonStatus Int64::read(Reader& r, std::int64_t& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return err(r.invalid_type_here("i64"));
  auto n = r.parse_number();
  if (!n) return err(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      // Non-negative literals arrive unsigned, so the bound must be checked before the cast:
      // 9223372036854775807 passes and 9223372036854775808 is refused.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return err(r.fix(invalid_value(found_unsigned(n->u), "i64")));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Kind::kNegative: out = n->i; return {};
    case Number::Kind::kFloat: break;
  }
  return err(r.fix(invalid_type(found_float(n->f), "i64")));
}

JsonStatus Int64::from_content(Content& c, std::int64_t& out) {
  switch (c.kind()) {
    case Content::Kind::kUnsigned:
      if (c.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return err(invalid_value(c.describe(), "i64"));
      }
      out = static_cast<std::int64_t>(c.as_unsigned());
      return {};
    // No range check is needed, because the buffered negative is already a signed 64-bit integer.
    case Content::Kind::kNegative: out = c.as_negative(); return {};
    default: return err(invalid_type(c.describe(), "i64"));
  }
}

JsonStatus Float32::read(Reader& r, float& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return err(r.invalid_type_here("f32"));
  auto n = r.parse_number();
  if (!n) return err(std::move(n).error());
  out = n->to_f32();
  return {};
}

JsonStatus Float32::from_content(Content& c, float& out) {
  switch (c.kind()) {
    // Integers are accepted as floats and may lose precision: 16777217 becomes 16777216. No 64-bit
    // integer exceeds the float range, so only the double below needs narrow_to_f32.
    case Content::Kind::kUnsigned: out = static_cast<float>(c.as_unsigned()); return {};
    case Content::Kind::kNegative: out = static_cast<float>(c.as_negative()); return {};
    case Content::Kind::kFloat: out = narrow_to_f32(c.as_float()); return {};
    default: return err(invalid_type(c.describe(), "f32"));
  }
}

JsonStatus UuidText::read(Reader& r, nolt_shared::Uuid& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '"') return err(r.invalid_type_here("a formatted UUID string"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return err(std::move(s).error());
  auto u = nolt_shared::Uuid::parse(*s);
  // A well-formed JSON string can still fail here, and the UUID parser's reason is then appended
  // to the message.
  if (!u) return err(r.error("UUID parsing failed: " + u.error()));
  out = *u;
  return {};
}

JsonStatus UuidText::from_content(Content& c, nolt_shared::Uuid& out) {
  if (!c.is_string()) return err(invalid_type(c.describe(), "a formatted UUID string"));
  auto u = nolt_shared::Uuid::parse(c.as_string());
  if (!u) return err(JsonError("UUID parsing failed: " + u.error()));
  out = *u;
  return {};
}

JsonStatus IpText::read(Reader& r, nolt_shared::IpAddress& out) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '"') return err(r.invalid_type_here("IP address"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return err(std::move(s).error());
  auto ip = nolt_shared::IpAddress::parse(*s);
  // Unlike the UUID case, the message is fixed and the address parser's reason is not passed on.
  if (!ip) return err(r.error("invalid IP address syntax"));
  out = *ip;
  return {};
}

JsonStatus IpText::from_content(Content& c, nolt_shared::IpAddress& out) {
  if (!c.is_string()) return err(invalid_type(c.describe(), "IP address"));
  auto ip = nolt_shared::IpAddress::parse(c.as_string());
  if (!ip) return err(JsonError("invalid IP address syntax"));
  out = *ip;
  return {};
}

JsonStatus Digest32::read(Reader& r, value_type& out) {
  // Elements are collected in a local array, so a bad element at index 20 does not leave `out`
  // half overwritten.
  value_type v{};
  auto s = read_fixed_array<32>(r, "an array of length 32",
                                [&](Reader& rr, std::size_t i) { return UInt<std::uint8_t>::read(rr, v[i]); });
  if (!s) return s;
  out = v;
  return {};
}

JsonStatus Digest32::from_content(Content& c, value_type& out) {
  if (!c.is_array()) return err(invalid_type(c.describe(), "an array of length 32"));
  auto& items = c.as_array();
  value_type v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Elements are converted before the total length is known to be right. Three good items report
    // length 3, but a bad second item in the same short array is reported first. An array that is
    // too long is refused only after its first 32 items have converted.
    if (i >= items.size()) return err(invalid_length(i, "an array of length 32"));
    if (auto s = UInt<std::uint8_t>::from_content(items[i], v[i]); !s) return s;
  }
  if (items.size() > v.size()) return err(invalid_length(items.size(), elements_in_sequence(32)));
  out = v;
  return {};
}

// Checks the length before any element is looked at, unlike Digest32::from_content. Success means
// that indexes 0 to n-1 exist. With n = 4, three items are reported against `expected` and five
// against the text from elements_in_sequence.
JsonStatus check_fixed_content(const Content& c, std::size_t n, std::string_view expected) {
  if (!c.is_array()) return err(invalid_type(c.describe(), expected));
  const std::size_t size = c.as_array().size();
  if (size < n) return err(invalid_length(size, expected));
  if (size > n) return err(invalid_length(size, elements_in_sequence(n)));
  return {};
}

}  // namespace nolt_store::json
