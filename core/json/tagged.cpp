/*
 * Separates the tag of a tagged record from its content. next_adjacent_key serves the header's
 * adjacent reader, stopping at the keys that matter, while the internally tagged functions resolve
 * the tag to a variant index and gather the rest as Content for the caller to decode. The text
 * route moves the Reader forward through key, colon and value in that order; the buffered route
 * moves parts out of an existing Content. Both stop at the first failure.
 */
#include "core/json/tagged.h"

namespace nolt_store::json {
namespace detail {

// Returns 0 or 1 with the colon still unread, so the caller must call expect_colon before the
// value. `first` has to be the same variable for all calls on one object. Given {"x":1,"type":…},
// it skips x with its value and returns 0. Repeated keys are not tracked here; the caller judges
// them.
JsonResult<int> next_adjacent_key(Reader& r, bool& first, const AdjacentTagging& t) {
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return err(std::move(k).error());
    if (!*k) return -1;
    if (**k == t.tag_key) return 0;
    if (**k == t.content_key) return 1;
    if (auto s = r.expect_colon(); !s) return err(std::move(s).error());
    if (auto s = r.skip_value(); !s) return err(std::move(s).error());
  }
}

}  // namespace detail

namespace {

// The tag straight from the text: a string naming a variant.
JsonResult<std::size_t> read_tag(Reader& r, const InternalTagging& t) {
  const auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c != '"') return err(r.invalid_type_here("variant identifier"));
  r.eat();
  auto s = r.parse_string();
  if (!s) return err(std::move(s).error());
  // The index is the spelling's position in t.variants, so the order of that table decides what
  // the caller's variant numbers mean.
  const int i = find_spelling(t.variants, *s);
  if (i < 0) return err(r.fix(unknown_variant(*s, t.variants)));
  return static_cast<std::size_t>(i);
}

// Makes the checks of read_tag on a buffered value. No Reader is at hand, so its errors are
// returned without passing through fix().
JsonResult<std::size_t> tag_from_content(const Content& c, const InternalTagging& t) {
  if (!c.is_string()) return err(invalid_type(c.describe(), "variant identifier"));
  const int i = find_spelling(t.variants, c.as_string());
  if (i < 0) return err(unknown_variant(c.as_string(), t.variants));
  return static_cast<std::size_t>(i);
}

// The tag may stand anywhere: {"a":1,"kind":"x","b":2} yields the variant of "x" and the rest
// {"a":1,"b":2}. Other keys are appended without a duplicate check, which leaves repeats visible
// to whoever decodes the rest.
JsonStatus read_tagged_members(Reader& r, const InternalTagging& t, TaggedRest& out) {
  bool first = true;
  bool have_tag = false;
  Content::Object rest;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return err(std::move(k).error());
    if (!*k) break;
    if (**k == t.tag_key) {
      // Tested before the second value is read, so a repeated tag is reported as a duplicate even
      // if its value is also bad.
      if (have_tag) return err(duplicate_field(t.tag_key));
      if (auto s = r.expect_colon(); !s) return s;
      auto v = read_tag(r, t);
      if (!v) return err(std::move(v).error());
      out.variant = *v;
      have_tag = true;
      continue;
    }
    std::string key(**k);
    if (auto s = r.expect_colon(); !s) return s;
    auto v = r.buffer_value();
    if (!v) return err(std::move(v).error());
    rest.push_back(ContentMember{std::move(key), std::move(*v)});
  }
  if (!have_tag) return err(missing_field(t.tag_key));
  out.rest = Content::object(std::move(rest));
  return {};
}

// Here the tag must be the first element: ["x",1,2] leaves the rest [1,2]. `first` is carried from
// the tag into the loop, so the reader knows that an element has already been read.
JsonStatus read_tagged_elements(Reader& r, const InternalTagging& t, TaggedRest& out) {
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return err(std::move(more).error());
  if (!*more) return err(missing_field(t.tag_key));
  auto v = read_tag(r, t);
  if (!v) return err(std::move(v).error());
  out.variant = *v;
  Content::Array rest;
  for (;;) {
    more = r.next_element(first);
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    auto e = r.buffer_value();
    if (!e) return err(std::move(e).error());
    rest.push_back(std::move(*e));
  }
  out.rest = Content::array(std::move(rest));
  return {};
}

}  // namespace

JsonResult<TaggedRest> read_internally_tagged(Reader& r, const InternalTagging& t) {
  TaggedRest out;
  JsonStatus s = read_object_or_array(
      r, t.expecting, [&] { return read_tagged_members(r, t, out); }, [&] { return read_tagged_elements(r, t, out); });
  if (!s) return err(std::move(s).error());
  return out;
}

// Consumes `c`: members and elements are moved into the result, and a failure midway can leave it
// partly moved from. Callers must not use its contents afterwards.
JsonResult<TaggedRest> internally_tagged_from_content(Content& c, const InternalTagging& t) {
  TaggedRest out;
  if (c.is_object()) {
    bool have_tag = false;
    Content::Object rest;
    for (ContentMember& m : c.as_object()) {
      if (m.key == t.tag_key) {
        if (have_tag) return err(duplicate_field(t.tag_key));
        auto v = tag_from_content(m.value, t);
        if (!v) return err(std::move(v).error());
        out.variant = *v;
        have_tag = true;
        continue;
      }
      rest.push_back(std::move(m));
    }
    if (!have_tag) return err(missing_field(t.tag_key));
    out.rest = Content::object(std::move(rest));
    return out;
  }
  if (c.is_array()) {
    auto& items = c.as_array();
    if (items.empty()) return err(missing_field(t.tag_key));
    auto v = tag_from_content(items[0], t);
    if (!v) return err(std::move(v).error());
    out.variant = *v;
    // Starting at begin() + 1 is valid because an empty array was refused above; an array holding
    // only the tag gives an empty rest.
    out.rest = Content::array(
        Content::Array(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end())));
    return out;
  }
  return err(invalid_type(c.describe(), t.expecting));
}

}  // namespace nolt_store::json
