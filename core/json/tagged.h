#pragma once

// Tagged variants of the stored records: the adjacently tagged form
// ({"type": spelling, "value": content}) and the internally tagged form
// ({"kind": spelling, …fields}). The variant's content itself is read by the
// caller, so one helper serves every tagged record.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/json/content.h"
#include "core/json/forms.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/record_writer.h"

namespace nolt_store::json {

// ===== Adjacently tagged ==================================================

struct AdjacentTagging {
  std::string_view expecting;                  // "adjacently tagged enum HostInventoryData"
  std::string_view tag_key;                    // "type"
  std::string_view content_key;                // "value"
  std::span<const std::string_view> variants;  // spellings in declaration order
};

// Callbacks of the adjacent reader:
//   from_text(std::size_t variant, Reader&) -> JsonStatus   reads the content straight
//   from_content(std::size_t variant, Content&) -> JsonStatus  reads it from buffered content
// Object form: other keys are read over and dropped; "type" first reads the
// content straight from the text, "value" first buffers it. Array form
// [tag, content]. Messages: "missing field `type`", "missing field `value`",
// "duplicate field `type`", "duplicate field `value`", "invalid length N,
// expected adjacently tagged enum …", "invalid type: …, expected
// adjacently tagged enum …"; the tag is read as a unit variant (string or
// {"spelling":null}).
template <typename FromText, typename FromContent>
JsonStatus read_adjacently_tagged(Reader& r, const AdjacentTagging& t, FromText&& from_text,
                                  FromContent&& from_content);

// The buffered twin: reads the tagged value from one buffered object or array.
template <typename FromContent>
JsonStatus adjacently_tagged_from_content(Content& c, const AdjacentTagging& t, FromContent&& from_content);

// Writes {"<tag_key>":"<spelling>","<content_key>":<write_content(w)>}.
template <typename WriteContent>
void write_adjacently_tagged(RecordWriter& w, const AdjacentTagging& t, std::size_t variant,
                             WriteContent&& write_content) {
  w.begin_record();
  w.key(t.tag_key);
  w.text(t.variants[variant]);
  w.key(t.content_key);
  write_content(w);
  w.end_record();
}

// ===== Internally tagged ==================================================

struct InternalTagging {
  std::string_view expecting;  // "internally tagged enum Profile"
  std::string_view tag_key;    // "kind"
  std::span<const std::string_view> variants;
};

// The tag and the rest of an internally tagged value: for the object form an
// object of every other pair in text order, for the array form an array of
// the elements after the tag. Read the variant from `rest` with
// value_from_content<VariantRecord>(rest) (a strict RecordCodec whose
// kExpecting is "struct variant Profile::Domain").
struct TaggedRest {
  std::size_t variant = 0;
  Content rest;
};

// Reads straight from the text: the tag's value is read at once as a string
// ("invalid type: …, expected variant identifier"; "unknown variant …"), a
// second tag fails "duplicate field `kind`", no tag "missing field `kind`".
JsonResult<TaggedRest> read_internally_tagged(Reader& r, const InternalTagging& t);
// The buffered twin.
JsonResult<TaggedRest> internally_tagged_from_content(Content& c, const InternalTagging& t);

// Writes the tag member first; the caller then writes the variant's fields
// with w.key()/value and closes with w.end_record().
inline void begin_internally_tagged(RecordWriter& w, const InternalTagging& t, std::size_t variant) {
  w.begin_record();
  w.key(t.tag_key);
  w.text(t.variants[variant]);
}

// ===== Implementation =====================================================

namespace detail {

// Reads over keys that are neither tag nor content; returns 0 for the tag,
// 1 for the content, or -1 at the end of the object ("}" not consumed).
JsonResult<int> next_adjacent_key(Reader& r, bool& first, const AdjacentTagging& t);

template <typename FromText, typename FromContent>
JsonStatus read_adjacent_members(Reader& r, const AdjacentTagging& t, FromText& from_text, FromContent& from_content) {
  bool first = true;
  auto k = next_adjacent_key(r, first, t);
  if (!k) return err(std::move(k).error());
  if (*k < 0) return err(missing_field(t.tag_key));
  std::size_t variant = 0;
  if (*k == 0) {
    if (auto s = r.expect_colon(); !s) return s;
    auto v = read_unit_variant(r, t.variants);
    if (!v) return err(std::move(v).error());
    variant = *v;
    auto k2 = next_adjacent_key(r, first, t);
    if (!k2) return err(std::move(k2).error());
    if (*k2 < 0) return err(missing_field(t.content_key));
    if (*k2 == 0) return err(duplicate_field(t.tag_key));
    if (auto s = r.expect_colon(); !s) return s;
    if (JsonStatus s = from_text(variant, r); !s) return s;
  } else {
    if (auto s = r.expect_colon(); !s) return s;
    auto content = r.buffer_value();
    if (!content) return err(std::move(content).error());
    auto k2 = next_adjacent_key(r, first, t);
    if (!k2) return err(std::move(k2).error());
    if (*k2 < 0) return err(missing_field(t.tag_key));
    if (*k2 == 1) return err(duplicate_field(t.content_key));
    if (auto s = r.expect_colon(); !s) return s;
    auto v = read_unit_variant(r, t.variants);
    if (!v) return err(std::move(v).error());
    variant = *v;
    if (JsonStatus s = from_content(variant, *content); !s) return err(r.fix(std::move(s).error()));
  }
  auto k3 = next_adjacent_key(r, first, t);
  if (!k3) return err(std::move(k3).error());
  if (*k3 == 0) return err(duplicate_field(t.tag_key));
  if (*k3 == 1) return err(duplicate_field(t.content_key));
  return {};
}

template <typename FromText>
JsonStatus read_adjacent_elements(Reader& r, const AdjacentTagging& t, FromText& from_text) {
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return err(std::move(more).error());
  if (!*more) return err(invalid_length(0, t.expecting));
  auto v = read_unit_variant(r, t.variants);
  if (!v) return err(std::move(v).error());
  more = r.next_element(first);
  if (!more) return err(std::move(more).error());
  if (!*more) return err(invalid_length(1, t.expecting));
  return from_text(*v, r);
}

}  // namespace detail

template <typename FromText, typename FromContent>
JsonStatus read_adjacently_tagged(Reader& r, const AdjacentTagging& t, FromText&& from_text,
                                  FromContent&& from_content) {
  return read_object_or_array(
      r, t.expecting, [&] { return detail::read_adjacent_members(r, t, from_text, from_content); },
      [&] { return detail::read_adjacent_elements(r, t, from_text); });
}

template <typename FromContent>
JsonStatus adjacently_tagged_from_content(Content& c, const AdjacentTagging& t, FromContent&& from_content) {
  if (c.is_array()) {
    auto& items = c.as_array();
    if (items.empty()) return err(invalid_length(0, t.expecting));
    auto v = unit_variant_from_content(items[0], t.variants);
    if (!v) return err(std::move(v).error());
    if (items.size() < 2) return err(invalid_length(1, t.expecting));
    if (auto s = from_content(*v, items[1]); !s) return s;
    if (items.size() > 2) return err(invalid_length(items.size(), elements_in_sequence(2)));
    return {};
  }
  if (!c.is_object()) return err(invalid_type(c.describe(), t.expecting));
  // The members are judged in text order, as the straight reader meets them,
  // so both report the same first failure.
  std::optional<std::size_t> variant;
  Content* pending = nullptr;  // "value" met before "type"
  bool done = false;
  for (ContentMember& m : c.as_object()) {
    const bool is_tag = m.key == t.tag_key;
    if (!is_tag && m.key != t.content_key) continue;
    if (done) return err(duplicate_field(is_tag ? t.tag_key : t.content_key));
    if (is_tag) {
      if (variant) return err(duplicate_field(t.tag_key));
      auto v = unit_variant_from_content(m.value, t.variants);
      if (!v) return err(std::move(v).error());
      variant = *v;
      if (pending == nullptr) continue;
      if (auto s = from_content(*variant, *pending); !s) return s;
      done = true;
      continue;
    }
    if (pending) return err(duplicate_field(t.content_key));
    if (!variant) {
      pending = &m.value;
      continue;
    }
    if (auto s = from_content(*variant, m.value); !s) return s;
    done = true;
  }
  if (done) return {};
  return err(missing_field(variant ? t.content_key : t.tag_key));
}

}  // namespace nolt_store::json
