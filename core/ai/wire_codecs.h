/*
 * Ties the case types to the shared JSON record machinery through template specialisations:
 * spelling lists for the enumerations, a form for the attribute variant and a field table for each
 * record. A table sets the member names and their order, which is both the written order and the
 * position of each value in the array form. The specialisations must be visible wherever these
 * types are read or written, or the generic templates would be chosen instead.
 */
#pragma once

// The field tables of the case records on the shared JSON machinery; included
// by the AI readers and writers only.

#include <string_view>

#include "core/ai/wire.h"
#include "core/json/forms.h"
#include "core/json/record_codec.h"
#include "core/records/enum_spellings.h"

namespace nolt_store::json {

template <>
struct EnumSpellings<nolt_ai::wire::CaseKind> {
  // The names stand in the order of the enumerators in wire.h, as in the lists below; a change to
  // one side needs the same change to the other.
  static constexpr std::string_view kNames[] = {"explain", "clues"};
};
template <>
struct EnumSpellings<nolt_ai::wire::EntityKind> {
  static constexpr std::string_view kNames[] = {"app", "host", "ip", "path", "process", "team", "launch_item"};
};
template <>
struct EnumSpellings<nolt_ai::wire::EventKind> {
  static constexpr std::string_view kNames[] = {"connect",
                                                "file_read",
                                                "spawn",
                                                "launch_item_added",
                                                "launch_item_changed",
                                                "dns_config_changed",
                                                "proxy_config_changed"};
};
template <>
struct EnumSpellings<nolt_ai::wire::Quality> {
  static constexpr std::string_view kNames[] = {"exact", "correlated", "inferred", "unavailable"};
};

// An attribute is told apart by its JSON value alone: a string is text, a
// non-negative integer literal is an integer, true or false a flag.
struct AttributeForm {
  using value_type = nolt_ai::wire::Attribute;
  // The message for values that fit no alternative, such as 7.0, -7, null or an array.
  static constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Attribute";
  static void write(RecordWriter& w, const value_type& v);
  static JsonStatus read(Reader& r, value_type& out);
  static JsonStatus from_content(Content& c, value_type& out);
};
// Makes this the default form of the variant, so the attrs entry in the table below names no form
// of its own.
template <>
struct FormOf<nolt_ai::wire::Attribute> {
  using type = AttributeForm;
};

template <>
struct RecordCodec<nolt_ai::wire::Entity> {
  using T = nolt_ai::wire::Entity;
  static constexpr std::string_view kName = "Entity";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::type>("type"),
      field<&T::label>("label"),
      field<&T::attrs>("attrs"),
  };
};

template <>
struct RecordCodec<nolt_ai::wire::Event> {
  using T = nolt_ai::wire::Event;
  static constexpr std::string_view kName = "Event";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The widths bound the values: a bytes_bucket of 256 or a port of 65536 is refused, and so is a
  // port written as 80.0. The optional members are written as null when they are empty.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::kind>("kind"),
      field<&T::subject>("subject"),
      field<&T::object>("object"),
      field<&T::t_rel_s, StrictUInt<std::uint64_t>>("t_rel_s"),
      field<&T::bytes_bucket, Optional<StrictUInt<std::uint8_t>>>("bytes_bucket"),
      field<&T::port, Optional<StrictUInt<std::uint16_t>>>("port"),
      field<&T::protocol>("protocol"),
      field<&T::quality>("quality"),
  };
};

template <>
struct RecordCodec<nolt_ai::wire::Finding> {
  using T = nolt_ai::wire::Finding;
  static constexpr std::string_view kName = "Finding";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // In array form a finding is exactly three values, such as ["r1","NET-PORT-001",["e1"]].
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::rule_id>("rule_id"),
      field<&T::event_ids>("event_ids"),
  };
};

template <>
struct RecordCodec<nolt_ai::wire::Payload> {
  using T = nolt_ai::wire::Payload;
  static constexpr std::string_view kName = "Payload";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // For schema_version the table asks only for an integer of 32 bits; it does not compare it with
  // kSchemaVersion.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::schema_version, StrictUInt<std::uint32_t>>("schema_version"),
      field<&T::contains_payload>("contains_payload"),
      field<&T::contains_credentials>("contains_credentials"),
      field<&T::allowlist_version>("allowlist_version"),
      field<&T::mode>("mode"),
      field<&T::entities>("entities"),
      field<&T::events>("events"),
      field<&T::findings>("findings"),
  };
};

}  // namespace nolt_store::json
