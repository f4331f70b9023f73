#pragma once

// Value forms: how each kind of field value is written and read. A form F is
// a type with
//
//   using value_type = ...;
//   static void write(RecordWriter&, const value_type&);
//   static JsonStatus read(Reader&, value_type&);         // straight from the text
//   static JsonStatus from_content(Content&, value_type&); // from buffered content
//                                                           // (may move out of it)
//
// and, for optional forms only, `static constexpr bool kOptional = true;`.
// Straight reads return positioned failures; buffered reads return failures
// without position (the enclosing straight reader positions them).
//
// FormOf<T> picks the form of a C++ type, so record fields rarely name one:
//   std::string Text   bool Boolean   uint8/16/32/64_t UInt<>   int64_t Int64
//   float Float32   Uuid UuidText   IpAddress IpText   std::array<uint8_t,32> Digest32
//   std::vector<X> List   std::set<X> Set   std::map<std::string,X> TextMap
//   std::map<E,X> EnumMap (E with EnumSpellings)   std::pair<X,Y> Pair
//   std::optional<X> Optional   enums with EnumSpellings Enum
//   records with a RecordCodec Record (record_codec.h)
// Specialize FormOf<T> (with `using type = MyForm;`) for a hand-written form.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/content.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/record_writer.h"
#include "shared/base/ip_address.h"
#include "shared/base/uuid.h"

namespace nolt_store::json {

// ===== Enumerations =======================================================
//
// Specialize for every stored enumeration E (an enum whose values are 0, 1, …
// in declaration order):
//   template <> struct EnumSpellings<nolt_schema::domain::Severity> {
//     static constexpr std::string_view kNames[] = {"low", "medium", "high", "critical"};
//   };
template <typename E>
struct EnumSpellings;

template <typename E>
concept SpelledEnum = std::is_enum_v<E> && requires {
  EnumSpellings<E>::kNames;
};

template <SpelledEnum E>
constexpr std::span<const std::string_view> spellings() {
  return std::span<const std::string_view>(EnumSpellings<E>::kNames);
}
// The spelling of a value; values outside the table give "" (never stored).
template <SpelledEnum E>
constexpr std::string_view spelling(E v) {
  const auto names = spellings<E>();
  const auto i = static_cast<std::size_t>(v);
  return i < names.size() ? names[i] : std::string_view();
}
// Returns the position whose spelling equals `text` byte for byte, or -1.
int find_spelling(std::span<const std::string_view> names, std::string_view text);

// Reads a unit variant straight from the text: a string spelling, or the
// object form {"spelling":null} (which uses one nesting level). Returns the
// position in `names`; failures: "unknown variant `x`, expected …" (at its
// closing quote), "expected value", "key must be a string", "expected `:`",
// "invalid type: …, expected unit", "EOF while parsing an object".
JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names);
// Reads a unit variant from buffered content: a string, or an object with
// exactly one pair whose key is the spelling and whose value is null or {}.
// Failures: "invalid type: …, expected string or map", "invalid value: map,
// expected map with a single key", "unknown variant …", "invalid type: …,
// expected unit".
JsonResult<std::size_t> unit_variant_from_content(Content& c, std::span<const std::string_view> names);

template <SpelledEnum E>
struct Enum {
  using value_type = E;
  static void write(RecordWriter& w, const E& v) { w.text(spelling(v)); }
  static JsonStatus read(Reader& r, E& out) {
    auto i = read_unit_variant(r, spellings<E>());
    if (!i) return err(std::move(i).error());
    out = static_cast<E>(*i);
    return {};
  }
  static JsonStatus from_content(Content& c, E& out) {
    auto i = unit_variant_from_content(c, spellings<E>());
    if (!i) return err(std::move(i).error());
    out = static_cast<E>(*i);
    return {};
  }
};

// ===== Scalars ============================================================

struct Text {
  using value_type = std::string;
  static void write(RecordWriter& w, const std::string& v) { w.text(v); }
  static JsonStatus read(Reader& r, std::string& out);
  static JsonStatus from_content(Content& c, std::string& out);
};

struct Boolean {
  using value_type = bool;
  static void write(RecordWriter& w, const bool& v) { w.boolean(v); }
  static JsonStatus read(Reader& r, bool& out);
  static JsonStatus from_content(Content& c, bool& out);
};

// Reads an integer from max bits; the expectation names it ("u8" … "u64", "i64").
JsonResult<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view name);
JsonResult<std::uint64_t> unsigned_from_content(const Content& c, std::uint64_t max, std::string_view name);

template <typename T>
struct UInt {
  static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
  using value_type = T;
  static constexpr std::string_view kName = sizeof(T) == 1   ? "u8"
                                            : sizeof(T) == 2 ? "u16"
                                            : sizeof(T) == 4 ? "u32"
                                                             : "u64";
  static void write(RecordWriter& w, const T& v) { w.u64(v); }
  static JsonStatus read(Reader& r, T& out) {
    auto v = read_unsigned(r, std::numeric_limits<T>::max(), kName);
    if (!v) return err(std::move(v).error());
    out = static_cast<T>(*v);
    return {};
  }
  static JsonStatus from_content(Content& c, T& out) {
    auto v = unsigned_from_content(c, std::numeric_limits<T>::max(), kName);
    if (!v) return err(std::move(v).error());
    out = static_cast<T>(*v);
    return {};
  }
};

// Unsigned integers of the AI records: as UInt<T>, but a literal with a
// minus sign is refused, minus zero included (UInt<T> reads "-0" as 0).
// Buffered content cannot tell "-0" from "0"; read these records straight.
JsonResult<std::uint64_t> read_unsigned_without_sign(Reader& r, std::uint64_t max, std::string_view name);

template <typename T>
struct StrictUInt : UInt<T> {
  static JsonStatus read(Reader& r, T& out) {
    auto v = read_unsigned_without_sign(r, std::numeric_limits<T>::max(), UInt<T>::kName);
    if (!v) return err(std::move(v).error());
    out = static_cast<T>(*v);
    return {};
  }
};

struct Int64 {
  using value_type = std::int64_t;
  static void write(RecordWriter& w, const std::int64_t& v) { w.i64(v); }
  static JsonStatus read(Reader& r, std::int64_t& out);
  static JsonStatus from_content(Content& c, std::int64_t& out);
};

// Any JSON number, integers included, to the nearest 32-bit float.
struct Float32 {
  using value_type = float;
  static void write(RecordWriter& w, const float& v) { w.f32(v); }
  static JsonStatus read(Reader& r, float& out);
  static JsonStatus from_content(Content& c, float& out);
};

// The four UUID text forms on reading; "UUID parsing failed: <reason>".
struct UuidText {
  using value_type = nolt_shared::Uuid;
  static void write(RecordWriter& w, const nolt_shared::Uuid& v) { w.uuid(v); }
  static JsonStatus read(Reader& r, nolt_shared::Uuid& out);
  static JsonStatus from_content(Content& c, nolt_shared::Uuid& out);
};

// Strict IPv4/IPv6 text; "invalid IP address syntax".
struct IpText {
  using value_type = nolt_shared::IpAddress;
  static void write(RecordWriter& w, const nolt_shared::IpAddress& v) { w.ip(v); }
  static JsonStatus read(Reader& r, nolt_shared::IpAddress& out);
  static JsonStatus from_content(Content& c, nolt_shared::IpAddress& out);
};

// Exactly 32 numbers 0..255 ("an array of length 32").
struct Digest32 {
  using value_type = std::array<std::uint8_t, 32>;
  static void write(RecordWriter& w, const value_type& v) { w.bytes(v); }
  static JsonStatus read(Reader& r, value_type& out);
  static JsonStatus from_content(Content& c, value_type& out);
};

// ===== Containers =========================================================

// Shared streaming loop of arrays: checks "[", uses one nesting level, calls
// `each(r)` per element and closes the array. `expected` names the form for a
// value that is no array.
template <typename Each>
JsonStatus read_array(Reader& r, std::string_view expected, Each&& each) {
  auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '[') return err(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    if (JsonStatus s = each(r); !s) {
      r.settle_array_after_error();
      return err(r.fix(std::move(s).error()));
    }
  }
  auto closed = r.end_array();
  r.leave();
  return closed;
}

// Accepts every key.
struct AnyKey {
  JsonStatus operator()(std::string_view) const { return {}; }
};

// Shared streaming loop of objects: checks "{", uses one nesting level, calls
// `check_key(key)` right after the key (a failure is positioned at its closing
// quote) and `each(r, key)` with the colon consumed.
template <typename Each, typename CheckKey = AnyKey>
JsonStatus read_object(Reader& r, std::string_view expected, Each&& each, CheckKey&& check_key = CheckKey{}) {
  auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '{') return err(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  bool first = true;
  std::string key;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return err(std::move(k).error());
    if (!*k) break;
    key.assign(**k);
    if (JsonStatus s = check_key(std::string_view(key)); !s) {
      r.settle_object_after_error();
      return err(r.fix(std::move(s).error()));
    }
    if (auto colon = r.expect_colon(); !colon) return colon;
    if (JsonStatus s = each(r, std::string_view(key)); !s) {
      r.settle_object_after_error();
      return err(r.fix(std::move(s).error()));
    }
  }
  auto closed = r.end_object();
  r.leave();
  return closed;
}

template <typename F>
struct Optional {
  using value_type = std::optional<typename F::value_type>;
  static constexpr bool kOptional = true;
  static void write(RecordWriter& w, const value_type& v) {
    if (v) {
      F::write(w, *v);
    } else {
      w.null();
    }
  }
  static JsonStatus read(Reader& r, value_type& out) {
    auto c = r.peek();
    if (c && *c == 'n') {
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return s;
      out.reset();
      return {};
    }
    typename F::value_type v{};
    if (auto s = F::read(r, v); !s) return s;
    out = std::move(v);
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    if (c.is_null()) {
      out.reset();
      return {};
    }
    typename F::value_type v{};
    if (auto s = F::from_content(c, v); !s) return s;
    out = std::move(v);
    return {};
  }
};

// A JSON array of F values kept in `Container`: a vector keeps the stored
// order; a std::set is written ascending and read in any order, repeats counted
// once.
template <typename F, typename Container>
struct Sequence {
  using value_type = Container;
  static void write(RecordWriter& w, const value_type& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      F::write(w, e);
    }
    w.end_array();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    value_type items;
    auto s = read_array(r, "a sequence", [&](Reader& rr) -> JsonStatus {
      typename F::value_type e{};
      if (auto es = F::read(rr, e); !es) return es;
      add(items, std::move(e));
      return {};
    });
    if (!s) return s;
    out = std::move(items);
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    if (!c.is_array()) return err(invalid_type(c.describe(), "a sequence"));
    value_type items;
    for (Content& e : c.as_array()) {
      typename F::value_type v{};
      if (auto s = F::from_content(e, v); !s) return s;
      add(items, std::move(v));
    }
    out = std::move(items);
    return {};
  }

 private:
  static void add(value_type& items, typename F::value_type&& e) {
    if constexpr (requires { items.push_back(std::move(e)); }) {
      items.push_back(std::move(e));
    } else {
      items.insert(std::move(e));
    }
  }
};

template <typename F>
struct List : Sequence<F, std::vector<typename F::value_type>> {};

template <typename F>
struct Set : Sequence<F, std::set<typename F::value_type>> {};

// Map keyed by text: written in ascending byte order of the keys; on reading
// a repeated key replaces the earlier value.
template <typename F>
struct TextMap {
  using value_type = std::map<std::string, typename F::value_type>;
  static void write(RecordWriter& w, const value_type& v) {
    w.begin_record();
    for (const auto& [k, e] : v) {
      w.key(k);
      F::write(w, e);
    }
    w.end_record();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    value_type items;
    auto s = read_object(r, "a map", [&](Reader& rr, std::string_view key) -> JsonStatus {
      typename F::value_type e{};
      if (auto es = F::read(rr, e); !es) return es;
      items.insert_or_assign(std::string(key), std::move(e));
      return {};
    });
    if (!s) return s;
    out = std::move(items);
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    if (!c.is_object()) return err(invalid_type(c.describe(), "a map"));
    value_type items;
    for (ContentMember& m : c.as_object()) {
      typename F::value_type e{};
      if (auto s = F::from_content(m.value, e); !s) return s;
      items.insert_or_assign(std::move(m.key), std::move(e));
    }
    out = std::move(items);
    return {};
  }
};

// Map keyed by an enumeration: keys are spellings, written in declaration
// order; an unknown key fails with the unknown-variant message.
template <SpelledEnum E, typename F>
struct EnumMap {
  using value_type = std::map<E, typename F::value_type>;
  static void write(RecordWriter& w, const value_type& v) {
    w.begin_record();
    for (const auto& [k, e] : v) {
      w.key(spelling(k));
      F::write(w, e);
    }
    w.end_record();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    value_type items;
    auto s = read_object(
        r, "a map",
        [&](Reader& rr, std::string_view key) -> JsonStatus {
          typename F::value_type e{};
          if (auto es = F::read(rr, e); !es) return es;
          items.insert_or_assign(static_cast<E>(find_spelling(spellings<E>(), key)), std::move(e));
          return {};
        },
        [](std::string_view key) -> JsonStatus {
          if (find_spelling(spellings<E>(), key) < 0) return err(unknown_variant(key, spellings<E>()));
          return {};
        });
    if (!s) return s;
    out = std::move(items);
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    if (!c.is_object()) return err(invalid_type(c.describe(), "a map"));
    value_type items;
    for (ContentMember& m : c.as_object()) {
      const int i = find_spelling(spellings<E>(), m.key);
      if (i < 0) return err(unknown_variant(m.key, spellings<E>()));
      typename F::value_type e{};
      if (auto s = F::from_content(m.value, e); !s) return s;
      items.insert_or_assign(static_cast<E>(i), std::move(e));
    }
    out = std::move(items);
    return {};
  }
};

// Fixed-size array read element by element ("a tuple of size 2", "an array of
// length 32"): fewer elements fail with the count read, more with "trailing
// characters" (straight) or "N elements in sequence" (buffered).
template <std::size_t N, typename Each>
JsonStatus read_fixed_array(Reader& r, std::string_view expected, Each&& each) {
  auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '[') return err(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  bool first = true;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.next_element(first);
    if (!more) return err(std::move(more).error());
    JsonStatus s = *more ? each(r, i) : JsonStatus(err(invalid_length(i, expected)));
    if (!s) {
      r.settle_array_after_error();
      return err(r.fix(std::move(s).error()));
    }
  }
  auto closed = r.end_array();
  r.leave();
  return closed;
}
// The buffered twin: `c` must be an array of exactly N elements.
JsonStatus check_fixed_content(const Content& c, std::size_t n, std::string_view expected);

template <typename A, typename B>
struct Pair {
  using value_type = std::pair<typename A::value_type, typename B::value_type>;
  static void write(RecordWriter& w, const value_type& v) {
    w.begin_array();
    w.element();
    A::write(w, v.first);
    w.element();
    B::write(w, v.second);
    w.end_array();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    value_type v{};
    auto s = read_fixed_array<2>(r, "a tuple of size 2", [&](Reader& rr, std::size_t i) {
      return i == 0 ? A::read(rr, v.first) : B::read(rr, v.second);
    });
    if (!s) return s;
    out = std::move(v);
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    // Elements are read before the count beyond two is judged.
    if (!c.is_array()) return err(invalid_type(c.describe(), "a tuple of size 2"));
    auto& items = c.as_array();
    value_type v{};
    if (items.size() < 1) return err(invalid_length(0, "a tuple of size 2"));
    if (auto s = A::from_content(items[0], v.first); !s) return s;
    if (items.size() < 2) return err(invalid_length(1, "a tuple of size 2"));
    if (auto s = B::from_content(items[1], v.second); !s) return s;
    if (items.size() > 2) return err(invalid_length(items.size(), elements_in_sequence(2)));
    out = std::move(v);
    return {};
  }
};

// ===== Form selection =====================================================

template <typename T>
struct FormOf;  // no form: the type needs a RecordCodec, EnumSpellings or a FormOf
template <typename T>
using form_t = typename FormOf<T>::type;

// clang-format off
template <> struct FormOf<std::string> { using type = Text; };
template <> struct FormOf<bool> { using type = Boolean; };
template <> struct FormOf<std::uint8_t> { using type = UInt<std::uint8_t>; };
template <> struct FormOf<std::uint16_t> { using type = UInt<std::uint16_t>; };
template <> struct FormOf<std::uint32_t> { using type = UInt<std::uint32_t>; };
template <> struct FormOf<std::uint64_t> { using type = UInt<std::uint64_t>; };
template <> struct FormOf<std::int64_t> { using type = Int64; };
template <> struct FormOf<float> { using type = Float32; };
template <> struct FormOf<nolt_shared::Uuid> { using type = UuidText; };
template <> struct FormOf<nolt_shared::IpAddress> { using type = IpText; };
template <> struct FormOf<std::array<std::uint8_t, 32>> { using type = Digest32; };
template <typename X> struct FormOf<std::optional<X>> { using type = Optional<form_t<X>>; };
template <typename X> struct FormOf<std::vector<X>> { using type = List<form_t<X>>; };
template <typename X> struct FormOf<std::set<X>> { using type = Set<form_t<X>>; };
template <typename X> struct FormOf<std::map<std::string, X>> { using type = TextMap<form_t<X>>; };
template <SpelledEnum E, typename X> struct FormOf<std::map<E, X>> { using type = EnumMap<E, form_t<X>>; };
template <typename X, typename Y> struct FormOf<std::pair<X, Y>> { using type = Pair<form_t<X>, form_t<Y>>; };
template <SpelledEnum E> struct FormOf<E> { using type = Enum<E>; };
// clang-format on

template <typename F>
constexpr bool is_optional_form() {
  if constexpr (requires { F::kOptional; }) {
    return F::kOptional;
  } else {
    return false;
  }
}

}  // namespace nolt_store::json
