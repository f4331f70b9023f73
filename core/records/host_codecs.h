/*
 * Declares, for the stored host records, which member goes under which key and in what order. Each
 * RecordCodec names its struct for error texts and lists its fields; the same order governs
 * writing, the array form and which missing field is reported first. The records nest: HostState
 * holds StoredInventory, which holds HostInventory, whose data field takes the tagged form
 * declared here. Renaming a key or moving a field therefore changes how existing stored text
 * reads.
 */
#pragma once

// Field tables of the stored host records, down to the inventory items, and
// the adjacently tagged form of an inventory's section. The item records
// (launch items, processes, …) are also read from buffered content: when a
// section's "value" precedes its "type", and inside the AI subsystem's stored
// host-change events (json::value_from_content<LaunchItem>(content)).

#include <cstddef>
#include <string_view>

#include "core/schema/host.h"
#include "core/json/record_codec.h"
#include "core/json/tagged.h"
#include "core/records/domain_codecs.h"
#include "core/records/enum_spellings.h"

namespace nolt_store::json {

// ---- Signatures and executables.

template <>
struct RecordCodec<nolt_schema::host::CodeSignature> {
  using T = nolt_schema::host::CodeSignature;
  static constexpr std::string_view kName = "CodeSignature";
  // Value 0 is the spelling "unknown". It is used only when the key is missing; an explicit null
  // is still an error.
  static constexpr auto kUnknownKind = static_cast<nolt_schema::domain::SignatureKind>(0);
  // The one defaulted field is the last, so an array of five values still reads and gets the
  // unknown kind, while an array of four is refused.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::status>("status"),
      field<&T::signing_identifier>("signing_identifier"),
      field<&T::team_identifier>("team_identifier"),
      field<&T::is_platform_binary>("is_platform_binary"),
      field<&T::entitlement_keys>("entitlement_keys"),
      field<&T::signature_kind>("signature_kind").defaulted_to<kUnknownKind>(),
  };
};

template <>
struct RecordCodec<nolt_schema::host::ExecutableFacts> {
  using T = nolt_schema::host::ExecutableFacts;
  // Appears in messages such as "invalid length 3, expected struct ExecutableFacts with 4
  // elements".
  static constexpr std::string_view kName = "ExecutableFacts";
  // In the object form path alone is enough, and the other three read as null when their keys are
  // missing. The array form needs all four places filled, with null where there is no value.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::path>("path"),
      field<&T::signature>("signature"),
      field<&T::quarantined>("quarantined"),
      field<&T::set_user_id>("set_user_id"),
  };
};

// ---- Inventory items.

template <>
struct RecordCodec<nolt_schema::host::LaunchItem> {
  using T = nolt_schema::host::LaunchItem;
  static constexpr std::string_view kName = "LaunchItem";
  // label, program and start_interval_seconds may be missing and are written back as null. The
  // flags are plain booleans: a missing disabled or a 1 for run_at_load is an error.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::kind>("kind"),
      field<&T::identifier>("identifier"),
      field<&T::label>("label"),
      field<&T::program>("program"),
      field<&T::run_at_load>("run_at_load"),
      field<&T::keep_alive>("keep_alive"),
      field<&T::disabled>("disabled"),
      field<&T::start_interval_seconds>("start_interval_seconds"),
      field<&T::has_calendar_schedule>("has_calendar_schedule"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::InstalledApplication> {
  using T = nolt_schema::host::InstalledApplication;
  static constexpr std::string_view kName = "InstalledApplication";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::bundle_path>("bundle_path"),
      field<&T::bundle_id>("bundle_id"),
      field<&T::signature>("signature"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::ProcessRecord> {
  using T = nolt_schema::host::ProcessRecord;
  static constexpr std::string_view kName = "ProcessRecord";
  // Process ids are unsigned 32-bit numbers, up to 4294967295. start_unix_ms is signed 64-bit, so
  // -1 reads. Neither takes a number written with a fraction, not even 42.0.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::process_id>("process_id"),
      field<&T::parent_process_id>("parent_process_id"),
      field<&T::effective_user_id>("effective_user_id"),
      field<&T::real_user_id>("real_user_id"),
      field<&T::name>("name"),
      field<&T::executable>("executable"),
      field<&T::bundle_id>("bundle_id"),
      field<&T::start_unix_ms>("start_unix_ms"),
  };
};

// local_address is parsed as an IP address and not kept as text: FE80:0:0:0:0:0:0:1 is written
// back as fe80::1, and a host name or an attached port is refused. local_port ends at 65535.
template <>
struct RecordCodec<nolt_schema::host::ListeningSocket> {
  using T = nolt_schema::host::ListeningSocket;
  static constexpr std::string_view kName = "ListeningSocket";
  // clang-format off
  static constexpr FieldDef<T> kFields[] = {
      field<&T::process_id>("process_id"),
      field<&T::transport_protocol>("transport_protocol"),
      field<&T::local_address>("local_address"),
      field<&T::local_port>("local_port"),
      field<&T::executable>("executable"),
  };
  // clang-format on
};

// bytes_sent and bytes_received span the unsigned 64-bit range; 18446744073709551616 is one too
// many and is reported as a floating point number.
template <>
struct RecordCodec<nolt_schema::host::ProcessTraffic> {
  using T = nolt_schema::host::ProcessTraffic;
  static constexpr std::string_view kName = "ProcessTraffic";
  // clang-format off
  static constexpr FieldDef<T> kFields[] = {
      field<&T::process_id>("process_id"),
      field<&T::process_start_unix_ms>("process_start_unix_ms"),
      field<&T::bytes_received>("bytes_received"),
      field<&T::bytes_sent>("bytes_sent"),
      field<&T::executable>("executable"),
  };
  // clang-format on
};

template <>
struct RecordCodec<nolt_schema::host::NetworkConfiguration> {
  using T = nolt_schema::host::NetworkConfiguration;
  static constexpr std::string_view kName = "NetworkConfiguration";
  // A section of this kind holds one record, not a list. A value of [] is therefore taken as this
  // record's array form and fails with length 0.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::primary_interface>("primary_interface"),
      field<&T::dns_servers>("dns_servers"),
      field<&T::router>("router"),
      field<&T::proxy_auto_config_enabled>("proxy_auto_config_enabled"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::SecurityControl> {
  using T = nolt_schema::host::SecurityControl;
  static constexpr std::string_view kName = "SecurityControl";
  // Keys are matched with their case: "State" counts as an unknown key and leaves state missing.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::kind>("kind"),
      field<&T::state>("state"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::SystemExtension> {
  using T = nolt_schema::host::SystemExtension;
  static constexpr std::string_view kName = "SystemExtension";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::identifier>("identifier"),
      field<&T::team_identifier>("team_identifier"),
      field<&T::state>("state"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::DeviceManagement> {
  using T = nolt_schema::host::DeviceManagement;
  static constexpr std::string_view kName = "DeviceManagement";
  // mdm_enrolled can be true, false or null, and a missing key reads as null, not as false.
  // profile_identifiers must be present even when empty, and null does not pass for an empty list.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::mdm_enrolled>("mdm_enrolled"),
      field<&T::profile_identifiers>("profile_identifiers"),
  };
};

// ---- The inventory section: {"type": section spelling, "value": items}.

// Reads and writes nolt_schema::host::HostInventoryData in its adjacently
// tagged form. In the array form [spelling, value] the spelling must be a
// plain string: the object form of a spelling names no variant identifier there.
struct HostInventoryDataForm {
  using value_type = nolt_schema::host::HostInventoryData;
  static void write(RecordWriter& w, const value_type& v);
  // Takes the object with its keys in either order, and the array form.
  static JsonStatus read(Reader& r, value_type& out);
  // Counterpart of read for a section that lies inside content buffered earlier.
  static JsonStatus from_content(Content& c, value_type& out);
};

// Makes form_t pick the tagged form for this type, which gives the data field of HostInventory its
// "type" and "value" keys.
template <>
struct FormOf<nolt_schema::host::HostInventoryData> {
  using type = HostInventoryDataForm;
};

// ---- Host state.

template <>
struct RecordCodec<nolt_schema::host::HostInventory> {
  using T = nolt_schema::host::HostInventory;
  static constexpr std::string_view kName = "HostInventory";
  // rejected_items defaults to 0 and stands last, so text without it still reads, also as an array
  // of three. status and data have no default.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::status>("status"),
      field<&T::status_detail>("status_detail"),
      field<&T::data>("data"),
      field<&T::rejected_items>("rejected_items").defaulted(),
  };
};

template <>
struct RecordCodec<nolt_schema::host::StoredInventory> {
  using T = nolt_schema::host::StoredInventory;
  static constexpr std::string_view kName = "StoredInventory";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::observed_at_unix_ms>("observed_at_unix_ms"),
      field<&T::inventory>("inventory"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::HostFindingRecord> {
  using T = nolt_schema::host::HostFindingRecord;
  static constexpr std::string_view kName = "HostFindingRecord";
  // The nested finding is read before the length is checked: [{}] fails on the finding's missing
  // id, not on the two absent times.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::finding>("finding"),
      field<&T::first_observed_unix_ms>("first_observed_unix_ms"),
      field<&T::last_observed_unix_ms>("last_observed_unix_ms"),
  };
};

template <>
struct RecordCodec<nolt_schema::host::HostState> {
  using T = nolt_schema::host::HostState;
  static constexpr std::string_view kName = "HostState";
  // With all four fields defaulted, {} and [] both read as an empty state. The default covers a
  // missing key only: null for findings is an error. Writing puts out all four keys even when they
  // are empty.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::inventories>("inventories").defaulted(),
      field<&T::unavailable>("unavailable").defaulted(),
      field<&T::known_dns_servers>("known_dns_servers").defaulted(),
      field<&T::findings>("findings").defaulted(),
  };
};

}  // namespace nolt_store::json
