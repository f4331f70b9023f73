#pragma once

// Buffered content: one JSON value read whole before the reader knows which
// type it must become (tagged variants, keys that may come after the value
// they decide). Objects keep their pairs in text order, repeated keys kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nolt_store::json {

struct ContentMember;

class Content {
 public:
  using Array = std::vector<Content>;
  using Object = std::vector<ContentMember>;  // pairs in text order, repeats kept

  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,  // integer literal >= 0 that fits 64 bits
    kNegative,  // integer literal < 0 that fits a signed 64-bit integer
    kFloat,     // every other number (fraction, exponent, too large)
    kString,    // after unescaping
    kArray,
    kObject,
  };

  Content() = default;  // null
  static Content null();
  static Content boolean(bool v);
  static Content unsigned_int(std::uint64_t v);
  static Content negative_int(std::int64_t v);
  static Content floating(double v);
  static Content string(std::string v);
  static Content array(Array v);
  static Content object(Object v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind().
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_unsigned() const { return std::get<2>(v_); }
  std::int64_t as_negative() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Object& as_object() { return std::get<7>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }

  // What this value is called in "invalid type"/"invalid value" messages:
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence" or "map".
  std::string describe() const;

  friend bool operator==(const Content&, const Content&);

 private:
  using V = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  explicit Content(V v);
  V v_;
};

struct ContentMember {
  std::string key;
  Content value;
  friend bool operator==(const ContentMember&, const ContentMember&) = default;
};

inline bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

// Defined here, where ContentMember is complete.
inline Content::Content(V v) : v_(std::move(v)) {}
inline Content Content::null() { return Content(); }
inline Content Content::boolean(bool v) { return Content(V(std::in_place_index<1>, v)); }
inline Content Content::unsigned_int(std::uint64_t v) { return Content(V(std::in_place_index<2>, v)); }
inline Content Content::negative_int(std::int64_t v) { return Content(V(std::in_place_index<3>, v)); }
inline Content Content::floating(double v) { return Content(V(std::in_place_index<4>, v)); }
inline Content Content::string(std::string v) { return Content(V(std::in_place_index<5>, std::move(v))); }
inline Content Content::array(Array v) { return Content(V(std::in_place_index<6>, std::move(v))); }
inline Content Content::object(Object v) { return Content(V(std::in_place_index<7>, std::move(v))); }

}  // namespace nolt_store::json
