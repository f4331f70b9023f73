#pragma once

// A generic JSON value for documents that are assembled rather than mapped to
// a record (request bodies, exported samples): objects keep their members
// sorted by name, byte-wise, and a repeated name keeps its last value. The
// compact writer therefore always gives members in ascending byte order.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_error.h"

namespace nolt_store::json {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;  // null
  static JsonValue boolean(bool v) { return JsonValue(V(std::in_place_index<1>, v)); }
  static JsonValue unsigned_int(std::uint64_t v) { return JsonValue(V(std::in_place_index<2>, v)); }
  static JsonValue negative_int(std::int64_t v) { return JsonValue(V(std::in_place_index<3>, v)); }
  static JsonValue number(double v) { return JsonValue(V(std::in_place_index<4>, v)); }
  static JsonValue string(std::string v) { return JsonValue(V(std::in_place_index<5>, std::move(v))); }
  static JsonValue array(Array v = {}) { return JsonValue(V(std::in_place_index<6>, std::move(v))); }
  static JsonValue object(Object v = {}) { return JsonValue(V(std::in_place_index<7>, std::move(v))); }

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_unsigned() const { return v_.index() == 2; }
  bool is_negative() const { return v_.index() == 3; }
  bool is_double() const { return v_.index() == 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_unsigned() const { return std::get<2>(v_); }
  std::int64_t as_negative() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Sets member `key` of an object value, replacing an earlier one.
  void set(std::string key, JsonValue v) { as_object().insert_or_assign(std::move(key), std::move(v)); }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  using V = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  explicit JsonValue(V v) : v_(std::move(v)) {}
  V v_;
};

// Returns the one value of `text` (valid UTF-8, strict JSON, nesting at most
// 127 levels, only white space after it), or the first reading failure.
JsonResult<JsonValue> json_value_from_text(std::string_view text);

// Appends the compact text of `v`: no white space, members in byte order,
// integers in decimal, other numbers in the shortest round-trip digits.
void append_json_value(std::string& out, const JsonValue& v);
std::string write_json_value(const JsonValue& v);

}  // namespace nolt_store::json
