#pragma once

// Declarative record codecs. A record type becomes a table of its fields in
// declaration order; writing, reading straight from the text (object or array
// form), reading from buffered content, key matching, repeated, unknown and
// missing keys, defaults and every message of the record rule follow from it.
//
//   template <>
//   struct nolt_store::json::RecordCodec<nolt_schema::domain::RuleSetting> {
//     using T = nolt_schema::domain::RuleSetting;
//     static constexpr std::string_view kName = "RuleSetting";     // "struct RuleSetting"
//     static constexpr KeyRule kKeys = KeyRule::kLenient;           // or kStrict
//     static constexpr FieldDef<T> kFields[] = {
//         field<&T::enabled>("enabled"),                            // required
//         field<&T::severity_override>("severity_override").defaulted(),  // optional; may be left off
//         field<&T::auto_block>("auto_block").defaulted(),          // missing -> false
//     };
//   };
//   // then: write_stored(setting), read_stored<RuleSetting>(text),
//   //       Record<RuleSetting> / form_t<RuleSetting> as a nested field's form.
//
// Field sorts: required (the default), optional (automatic for a form with
// kOptional, i.e. std::optional members: null or a missing key is absent, the
// array form still needs its element), defaulted (.defaulted(): a missing key,
// or a missing trailing array element, gives the default). Writers write every
// field, null for absent optionals, except fields marked .left_out_when_*().

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/content.h"
#include "core/json/forms.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/record_writer.h"

namespace nolt_store::json {

// What an unknown key does: lenient records read its value over and drop it;
// strict records fail "unknown field `k`, expected …" at the key.
enum class KeyRule : std::uint8_t { kLenient, kStrict };

enum class Presence : std::uint8_t { kRequired, kOptional, kDefaulted };

// One field of record T, type-erased. Build with field<&T::member>(key).
template <typename T>
struct FieldDef {
  std::string_view key;
  Presence presence = Presence::kRequired;
  void (*write)(RecordWriter&, const T&) = nullptr;
  bool (*left_out)(const T&) = nullptr;  // nullptr: always written
  JsonStatus (*read)(Reader&, T&) = nullptr;
  JsonStatus (*from_content)(Content&, T&) = nullptr;
  void (*settle)(T&) = nullptr;  // sets the absent or default value
};

template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using class_type = C;
  using value_type = V;
};
template <auto Member>
using member_class_t = typename MemberTraits<decltype(Member)>::class_type;
template <auto Member>
using member_value_t = typename MemberTraits<decltype(Member)>::value_type;

// The builder returned by field<>(); converts to FieldDef<Record>, where
// Record is the member's class or one that derives from it.
template <auto Member, typename Form, typename Record = member_class_t<Member>>
class Field : public FieldDef<Record> {
  using T = Record;
  using V = member_value_t<Member>;
  static_assert(std::is_same_v<typename Form::value_type, V>, "the form's value_type must be the member's type");
  static_assert(std::is_base_of_v<member_class_t<Member>, Record>, "the member must be the record's");

 public:
  constexpr explicit Field(std::string_view key) {
    this->key = key;
    this->presence = is_optional_form<Form>() ? Presence::kOptional : Presence::kRequired;
    this->write = [](RecordWriter& w, const T& t) { Form::write(w, t.*Member); };
    this->read = [](Reader& r, T& t) { return Form::read(r, t.*Member); };
    this->from_content = [](Content& c, T& t) { return Form::from_content(c, t.*Member); };
    this->settle = [](T& t) { t.*Member = V{}; };
  }

  // A missing key (or missing trailing array element) reads as V{}: the
  // empty list or map, 0, false, an absent optional.
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::kDefaulted;
    return f;
  }
  // … reads as the constant `Value` (e.g. an enumeration value).
  template <auto Value>
  constexpr Field defaulted_to() const {
    Field f = defaulted();
    f.settle = [](T& t) { t.*Member = Value; };
    return f;
  }
  // … reads as Make() (a function returning V).
  template <auto Make>
  constexpr Field defaulted_by() const {
    Field f = defaulted();
    f.settle = [](T& t) { t.*Member = Make(); };
    return f;
  }
  // The writer leaves the key out when the optional value is absent.
  constexpr Field left_out_when_absent() const {
    Field f = *this;
    f.left_out = [](const T& t) { return !(t.*Member).has_value(); };
    return f;
  }
  // The writer leaves the key out when the container is empty.
  constexpr Field left_out_when_empty() const {
    Field f = *this;
    f.left_out = [](const T& t) { return (t.*Member).empty(); };
    return f;
  }
  // The writer leaves the key out when Pred(value) (a bool(const V&) function).
  template <auto Pred>
  constexpr Field left_out_when() const {
    Field f = *this;
    f.left_out = [](const T& t) { return static_cast<bool>(Pred(t.*Member)); };
    return f;
  }
};

// field<&T::member>("key") with the member type's form, or
// field<&T::member, MyForm>("key") with an explicit one.
template <auto Member, typename Form = form_t<member_value_t<Member>>>
constexpr Field<Member, Form> field(std::string_view key) {
  return Field<Member, Form>(key);
}

// field_in<T, &T::member>("key"): as field<>, for a member that T has from a
// base it shares with another record.
template <typename Record, auto Member, typename Form = form_t<member_value_t<Member>>>
constexpr Field<Member, Form, Record> field_in(std::string_view key) {
  return Field<Member, Form, Record>(key);
}

// Specialize for each record type (see the example at the top):
//   kName: the type name without module ("struct " kName in messages);
//   kKeys: the key rule (KeyRule::kLenient when left out);
//   kFields: the FieldDef array in declaration order (at most 64 fields);
//   optional kExpecting: replaces "struct " kName in messages (for struct
//   variants: "struct variant Profile::Domain").
template <typename T>
struct RecordCodec;

template <typename T>
concept HasRecordCodec = requires {
  RecordCodec<T>::kName;
  RecordCodec<T>::kFields;
};

namespace detail {

template <typename T>
struct RecordInfo {
  std::string expecting;  // "struct RuleSetting"
  KeyRule keys = KeyRule::kLenient;
  std::span<const FieldDef<T>> fields;
  std::vector<std::string> member_heads;  // per field, RecordWriter::member_head(key)
};

template <typename T>
const RecordInfo<T>& record_info() {
  static const RecordInfo<T> info = [] {
    RecordInfo<T> i;
    if constexpr (requires { RecordCodec<T>::kExpecting; }) {
      i.expecting = std::string(RecordCodec<T>::kExpecting);
    } else {
      i.expecting = "struct " + std::string(RecordCodec<T>::kName);
    }
    if constexpr (requires { RecordCodec<T>::kKeys; }) i.keys = RecordCodec<T>::kKeys;
    i.fields = std::span<const FieldDef<T>>(RecordCodec<T>::kFields);
    for (const auto& f : i.fields) i.member_heads.push_back(RecordWriter::member_head(f.key));
    return i;
  }();
  return info;
}

template <typename T>
std::vector<std::string_view> field_names(std::span<const FieldDef<T>> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.key);
  return names;
}

template <typename T>
int find_field(std::span<const FieldDef<T>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// After the object closed: absent optionals, defaults, the first missing
// required field.
template <typename T>
JsonStatus settle_unseen(const RecordInfo<T>& info, std::uint64_t seen, T& out) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    const auto& f = info.fields[i];
    if (f.presence == Presence::kRequired) return err(missing_field(f.key));
    f.settle(out);
  }
  return {};
}

// Object form straight from the text, "{" consumed; stops before "}".
template <typename T>
JsonStatus read_members(Reader& r, const RecordInfo<T>& info, T& out) {
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return err(std::move(k).error());
    if (!*k) break;
    const int i = find_field(info.fields, **k);
    if (i < 0) {
      if (info.keys == KeyRule::kStrict) {
        return err(unknown_field(**k, field_names(info.fields)));
      }
      if (auto s = r.expect_colon(); !s) return s;
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return err(duplicate_field(info.fields[i].key));
    seen |= bit;
    if (auto s = r.expect_colon(); !s) return s;
    if (auto s = info.fields[i].read(r, out); !s) return s;
  }
  return settle_unseen(info, seen, out);
}

// Array form straight from the text, "[" consumed; stops before "]".
template <typename T>
JsonStatus read_elements(Reader& r, const RecordInfo<T>& info, T& out) {
  bool first = true;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const auto& f = info.fields[i];
    auto more = r.next_element(first);
    if (!more) return err(std::move(more).error());
    if (!*more) {
      if (f.presence != Presence::kDefaulted) {
        return err(invalid_length(i, info.expecting + " with " + std::to_string(info.fields.size()) + " elements"));
      }
      f.settle(out);
      continue;
    }
    if (auto s = f.read(r, out); !s) return s;
  }
  return {};
}

template <typename T>
JsonStatus read_record(Reader& r, const RecordInfo<T>& info, T& out) {
  return read_object_or_array(
      r, info.expecting, [&] { return read_members(r, info, out); }, [&] { return read_elements(r, info, out); });
}

template <typename T>
JsonStatus record_from_content(Content& c, const RecordInfo<T>& info, T& out) {
  if (c.is_object()) {
    std::uint64_t seen = 0;
    for (ContentMember& m : c.as_object()) {
      const int i = find_field(info.fields, m.key);
      if (i < 0) {
        if (info.keys == KeyRule::kStrict) {
          return err(unknown_field(m.key, field_names(info.fields)));
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return err(duplicate_field(info.fields[i].key));
      seen |= bit;
      if (auto s = info.fields[i].from_content(m.value, out); !s) return s;
    }
    return settle_unseen(info, seen, out);
  }
  if (c.is_array()) {
    auto& items = c.as_array();
    const std::size_t n = info.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = info.fields[i];
      if (i >= items.size()) {
        if (f.presence != Presence::kDefaulted) {
          return err(invalid_length(i, info.expecting + " with " + std::to_string(n) + " elements"));
        }
        f.settle(out);
        continue;
      }
      if (auto s = f.from_content(items[i], out); !s) return s;
    }
    if (items.size() > n) return err(invalid_length(items.size(), elements_in_sequence(n)));
    return {};
  }
  return err(invalid_type(c.describe(), info.expecting));
}

template <typename T>
void write_record(RecordWriter& w, const RecordInfo<T>& info, const T& v) {
  w.begin_record();
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const auto& f = info.fields[i];
    if (f.left_out && f.left_out(v)) continue;
    w.member(info.member_heads[i]);
    f.write(w, v);
  }
  w.end_record();
}

}  // namespace detail

// The form of a record type with a RecordCodec.
template <HasRecordCodec T>
struct Record {
  using value_type = T;
  static_assert(std::size(RecordCodec<T>::kFields) <= 64, "at most 64 fields per record");
  static void write(RecordWriter& w, const T& v) { detail::write_record(w, detail::record_info<T>(), v); }
  static JsonStatus read(Reader& r, T& out) {
    T v{};
    if (auto s = detail::read_record(r, detail::record_info<T>(), v); !s) return s;
    out = std::move(v);
    return {};
  }
  static JsonStatus from_content(Content& c, T& out) {
    T v{};
    if (auto s = detail::record_from_content(c, detail::record_info<T>(), v); !s) return s;
    out = std::move(v);
    return {};
  }
};

template <HasRecordCodec T>
struct FormOf<T> {
  using type = Record<T>;
};

// ===== Entry points =======================================================

// Returns the compact text of one value (normally a record), written into a
// fresh buffer that starts at 128 bytes. Writing cannot fail.
template <typename T, typename F = form_t<T>>
std::string write_stored(const T& v) {
  std::string out;
  out.reserve(128);
  RecordWriter w(out);
  F::write(w, v);
  return out;
}

// Appends one value's text to `out` ("serialize").
template <typename T, typename F = form_t<T>>
void append_stored(std::string& out, const T& v) {
  RecordWriter w(out);
  F::write(w, v);
}

// Reads one whole stored text as T: valid UTF-8, one value, nothing but white
// space after it ("trailing characters"). Returns T or the first failure.
template <typename T, typename F = form_t<T>>
JsonResult<T> read_stored(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return err(std::move(r).error());
  T v{};
  if (auto s = F::read(*r, v); !s) return err(std::move(s).error());
  if (auto s = r->finish(); !s) return err(std::move(s).error());
  return v;
}

// Reads one value of T at the reader and leaves it just after ("deserialize").
template <typename T, typename F = form_t<T>>
JsonResult<T> read_value(Reader& r) {
  T v{};
  if (auto s = F::read(r, v); !s) return err(std::move(s).error());
  return v;
}

// Reads T from one buffered value, consuming it ("from_content").
template <typename T, typename F = form_t<T>>
JsonResult<T> value_from_content(Content& c) {
  T v{};
  if (auto s = F::from_content(c, v); !s) return err(std::move(s).error());
  return v;
}
template <typename T, typename F = form_t<T>>
JsonResult<T> value_from_content(Content&& c) {
  return value_from_content<T, F>(c);
}

}  // namespace nolt_store::json
