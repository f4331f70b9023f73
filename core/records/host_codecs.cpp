/*
 * Converts a host inventory section between its variant in memory and the stored pair of type and
 * value. The position of a spelling in the InventoryKind table is also the index of the variant
 * alternative and of its reader in two function tables, one for text and one for buffered content.
 * Objects go to the shared adjacent-tagging functions; arrays are handled here, where the tag has
 * to be a plain string.
 */
#include "core/records/host_codecs.h"

#include <array>
#include <utility>
#include <variant>

namespace nolt_store::json {

namespace {

using nolt_schema::host::HostInventoryData;
using nolt_schema::host::InventoryKind;

// The section alternatives, one per inventory kind, in kind order.
using Sections = std::remove_cvref_t<decltype(sections_of(std::declval<HostInventoryData&>()))>;
// Compares the counts only. This keeps a spelling's index inside both reader tables, but the
// alternatives must also stand in the order of the spellings.
static_assert(std::variant_size_v<Sections> == std::size(EnumSpellings<InventoryKind>::kNames));

const AdjacentTagging kTagging{
    "adjacently tagged enum HostInventoryData",
    "type",
    "value",
    spellings<InventoryKind>(),
};

constexpr std::string_view kVariantIdentifier = "variant identifier";

// Fills a local value and moves it into the variant only on success, so a failure in the items
// leaves the previous section in out.
template <std::size_t I>
JsonStatus read_section(Reader& r, HostInventoryData& out) {
  using X = std::variant_alternative_t<I, Sections>;
  X items{};
  if (auto s = form_t<X>::read(r, items); !s) return s;
  sections_of(out).template emplace<I>(std::move(items));
  return {};
}

template <std::size_t I>
JsonStatus section_from_content(Content& c, HostInventoryData& out) {
  using X = std::variant_alternative_t<I, Sections>;
  X items{};
  if (auto s = form_t<X>::from_content(c, items); !s) return s;
  sections_of(out).template emplace<I>(std::move(items));
  return {};
}

using ReadFn = JsonStatus (*)(Reader&, HostInventoryData&);
using ContentFn = JsonStatus (*)(Content&, HostInventoryData&);

template <std::size_t... I>
constexpr std::array<ReadFn, sizeof...(I)> read_table(std::index_sequence<I...>) {
  return {&read_section<I>...};
}
template <std::size_t... I>
constexpr std::array<ContentFn, sizeof...(I)> content_table(std::index_sequence<I...>) {
  return {&section_from_content<I>...};
}

constexpr auto kReaders = read_table(std::make_index_sequence<std::variant_size_v<Sections>>());
constexpr auto kContentReaders = content_table(std::make_index_sequence<std::variant_size_v<Sections>>());

// The array form [spelling, value] straight from the text, "[" consumed.
JsonStatus read_section_elements(Reader& r, HostInventoryData& out) {
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return err(std::move(more).error());
  if (!*more) return err(invalid_length(0, kTagging.expecting));
  auto c = r.peek();
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  // Refuses {"processes":null} as a tag, though the type key of the object form accepts it.
  if (*c != '"') return err(r.invalid_type_here(kVariantIdentifier));
  r.eat();
  auto tag = r.parse_string();
  if (!tag) return err(std::move(tag).error());
  const int variant = find_spelling(kTagging.variants, *tag);
  // Has to precede the cast to size_t below, which would turn a negative index into a huge one.
  if (variant < 0) return err(r.error(unknown_variant(*tag, kTagging.variants).message()));
  more = r.next_element(first);
  if (!more) return err(std::move(more).error());
  if (!*more) return err(invalid_length(1, kTagging.expecting));
  return kReaders[static_cast<std::size_t>(variant)](r, out);
}

JsonStatus read_section_array(Reader& r, HostInventoryData& out) {
  if (auto s = r.enter(); !s) return s;
  r.eat();
  if (JsonStatus s = read_section_elements(r, out); !s) {
    r.settle_array_after_error();
    return err(r.fix(std::move(s).error()));
  }
  // A third element, as in ["processes",[],1], is noticed only here, after out has taken the new
  // section; out counts only when the status is ok.
  JsonStatus closed = r.end_array();
  r.leave();
  return closed;
}

JsonStatus section_array_from_content(Content& c, HostInventoryData& out) {
  auto& items = c.as_array();
  if (items.empty()) return err(invalid_length(0, kTagging.expecting));
  if (!items[0].is_string()) return err(invalid_type(items[0].describe(), kVariantIdentifier));
  const int variant = find_spelling(kTagging.variants, items[0].as_string());
  if (variant < 0) return err(unknown_variant(items[0].as_string(), kTagging.variants));
  if (items.size() < 2) return err(invalid_length(1, kTagging.expecting));
  if (auto s = kContentReaders[static_cast<std::size_t>(variant)](items[1], out); !s) return s;
  // The size is known here, so three elements give "invalid length 3" where the text reader says
  // "trailing characters".
  if (items.size() > 2) return err(invalid_length(items.size(), elements_in_sequence(2)));
  return {};
}

}  // namespace

void HostInventoryDataForm::write(RecordWriter& w, const value_type& v) {
  const auto& sections = sections_of(v);
  write_adjacently_tagged(w, kTagging, sections.index(), [&](RecordWriter& ww) {
    std::visit([&](const auto& items) { form_t<std::decay_t<decltype(items)>>::write(ww, items); }, sections);
  });
}

JsonStatus HostInventoryDataForm::read(Reader& r, value_type& out) {
  auto c = r.peek();
  if (c && *c == '[') return read_section_array(r, out);
  // The first callback reads the value straight from the text once the type is known; the second
  // takes a value that preceded its type and was buffered.
  return read_adjacently_tagged(
      r, kTagging, [&](std::size_t variant, Reader& rr) { return kReaders[variant](rr, out); },
      [&](std::size_t variant, Content& content) { return kContentReaders[variant](content, out); });
}

JsonStatus HostInventoryDataForm::from_content(Content& c, value_type& out) {
  if (c.is_array()) return section_array_from_content(c, out);
  return adjacently_tagged_from_content(
      c, kTagging, [&](std::size_t variant, Content& content) { return kContentReaders[variant](content, out); });
}

}  // namespace nolt_store::json
