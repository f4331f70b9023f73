/*
 * Binds the members of the domain structs to their stored key names by specializing RecordCodec
 * once for each struct. The tables are compile-time data, with no functions and no state that
 * changes at run time. A member is named by pointer and its key by string, so renaming a member
 * leaves the stored form alone, while changing a string changes it. Each specialization has to be
 * declared before code that uses that record's codec.
 */
#pragma once

// Field tables of the stored domain records: each record is its keys in
// declaration order with their sort (required, optional, defaulted for keys
// added after a record's first form) and the writer's leave-out rules. Every
// rule of reading and writing follows from these tables; see
// core/json/record_codec.h.
//
// Include this header to nest a domain record in another stored record (the
// store's enforcement record reads BlockedProgram lists through
// json::List<json::Record<BlockedProgram>>, straight and from buffered content).

#include <string_view>

#include "core/schema/domain.h"
#include "core/json/record_codec.h"
#include "core/records/enum_spellings.h"

namespace nolt_store::json {

// ---- Trust and rule settings.

template <>
struct RecordCodec<nolt_schema::domain::TrustSubject> {
  using T = nolt_schema::domain::TrustSubject;
  static constexpr std::string_view kName = "TrustSubject";
  // An entry without a mark gives only a member and a key, so whether it is required or optional
  // has to come from the member's type. Changing that type can therefore change which stored
  // records are readable.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::executable_path>("executable_path"),
      field<&T::signer>("signer"),
  };
};

// Has no defaulted entry, so all three keys belong to the record's first form.
template <>
struct RecordCodec<nolt_schema::domain::TrustedBehavior> {
  using T = nolt_schema::domain::TrustedBehavior;
  static constexpr std::string_view kName = "TrustedBehavior";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::rule_id>("rule_id"),
      field<&T::subject>("subject"),
      field<&T::trusted_at_unix_ms>("trusted_at_unix_ms"),
  };
};

// The subject comes first here but second in TrustedBehavior. Keep each order as it is, because a
// record read in array form is matched by position.
template <>
struct RecordCodec<nolt_schema::domain::TrustedBinary> {
  using T = nolt_schema::domain::TrustedBinary;
  static constexpr std::string_view kName = "TrustedBinary";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::subject>("subject"),
      field<&T::sha256>("sha256"),
      field<&T::trusted_at_unix_ms>("trusted_at_unix_ms"),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::TrustState> {
  using T = nolt_schema::domain::TrustState;
  static constexpr std::string_view kName = "TrustState";
  // Both lists are defaulted, so a record with neither key still reads and gives a state with
  // default lists.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::behaviors>("behaviors").defaulted(),
      field<&T::binaries>("binaries").defaulted(),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::RuleSetting> {
  using T = nolt_schema::domain::RuleSetting;
  // For example, an array holding just true gives an enabled rule, with severity_override and
  // auto_block at their defaults.
  static constexpr std::string_view kName = "RuleSetting";
  // Only `enabled` is required: the array form may stop after it.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::enabled>("enabled"),
      field<&T::severity_override>("severity_override").defaulted(),
      field<&T::auto_block>("auto_block").defaulted(),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::RuleSettings> {
  using T = nolt_schema::domain::RuleSettings;
  static constexpr std::string_view kName = "RuleSettings";
  // With its only key defaulted, a record without any keys is valid and yields the default rules.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::rules>("rules").defaulted(),
  };
};

// ---- Findings.

template <>
struct RecordCodec<nolt_schema::domain::FindingEvidence> {
  using T = nolt_schema::domain::FindingEvidence;
  static constexpr std::string_view kName = "FindingEvidence";
  // A key added here later needs defaulted(), or evidence stored before it could no longer be
  // read.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::key>("key"),
      field<&T::value>("value"),
      field<&T::quality>("quality"),
      field<&T::source>("source"),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::SecurityFinding> {
  using T = nolt_schema::domain::SecurityFinding;
  static constexpr std::string_view kName = "SecurityFinding";
  // The three defaulted groups were added at different places, not only at the end. In array form
  // just the last two entries can be missing, since related_flow_count has required or optional
  // entries after it. When that count is missing it takes its default; nothing in this table
  // derives it from related_flow_ids.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::rule_id>("rule_id"),
      field<&T::severity>("severity"),
      field<&T::title_key>("title_key"),
      field<&T::summary_key>("summary_key"),
      field<&T::remediation_key>("remediation_key"),
      field<&T::application_id>("application_id"),
      field<&T::related_flow_ids>("related_flow_ids"),
      field<&T::related_flow_count>("related_flow_count").defaulted(),
      field<&T::evidence>("evidence"),
      field<&T::confidence>("confidence"),
      field<&T::detected_at_unix_ms>("detected_at_unix_ms"),
      field<&T::blockable_executable_path>("blockable_executable_path").defaulted(),
      field<&T::trust_subject>("trust_subject").defaulted(),
  };
};

// ---- File activity and correlation.

template <>
struct RecordCodec<nolt_schema::domain::FileActivityRecord> {
  using T = nolt_schema::domain::FileActivityRecord;
  static constexpr std::string_view kName = "FileActivityRecord";
  // field_in is given T along with the member pointer. This matters for inherited members: there
  // &T::name has the base class's pointer type, from which the record type cannot be deduced. Use
  // the same form when adding such a member.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::timestamp_unix_ms>("timestamp_unix_ms"),
      field_in<T, &T::process_instance_id>("process_instance_id"),
      field_in<T, &T::process_id>("process_id"),
      field_in<T, &T::event_kind>("event_kind"),
      field_in<T, &T::path>("path"),
      field_in<T, &T::destination_path>("destination_path"),
      field_in<T, &T::file_size>("file_size"),
      field_in<T, &T::process_quality>("process_quality"),
      field_in<T, &T::executable_path>("executable_path"),
      field_in<T, &T::signing_identifier>("signing_identifier"),
      field_in<T, &T::team_identifier>("team_identifier"),
      field_in<T, &T::is_platform_binary>("is_platform_binary"),
      field_in<T, &T::path_was_truncated>("path_was_truncated"),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::FileFlowCorrelation> {
  using T = nolt_schema::domain::FileFlowCorrelation;
  static constexpr std::string_view kName = "FileFlowCorrelation";
  // A record may have file_event_ids but lack file_event_kinds, which then takes its default. Code
  // that reads both must not expect a kind for each id. The time of the earliest read can be
  // missing in the same way.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::flow_id>("flow_id"),
      field<&T::file_event_ids>("file_event_ids"),
      field<&T::file_event_kinds>("file_event_kinds").defaulted(),
      field<&T::paths>("paths"),
      field<&T::process_instance_id>("process_instance_id"),
      field<&T::quality>("quality"),
      field<&T::confidence>("confidence"),
      field<&T::explanation_key>("explanation_key"),
      field<&T::earliest_read_unix_ms>("earliest_read_unix_ms").defaulted(),
  };
};

// ---- Flows, destinations, identities, capabilities.

template <>
struct RecordCodec<nolt_schema::domain::Destination> {
  using T = nolt_schema::domain::Destination;
  static constexpr std::string_view kName = "Destination";
  // An observation that passed the normalizer may have no hostname, country_code or
  // autonomous_system_number, so a destination without them is ordinary data and not a damaged
  // record.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::hostname>("hostname"),
      field<&T::ip_address>("ip_address"),
      field<&T::port>("port"),
      field<&T::country_code>("country_code"),
      field<&T::autonomous_system_number>("autonomous_system_number"),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::ApplicationIdentity> {
  using T = nolt_schema::domain::ApplicationIdentity;
  static constexpr std::string_view kName = "ApplicationIdentity";
  // Position 0 of SignatureKind is "unknown".
  static constexpr auto kUnknownKind = static_cast<nolt_schema::domain::SignatureKind>(0);
  // signature_kind names its fallback explicitly, so an identity stored without the key reads as
  // unknown. The constant comes from the enum's position and not its name, so putting another
  // value first in SignatureKind would silently change that fallback. It must also stay above the
  // table, which uses it as a template argument.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::stable_id>("stable_id"),
      field<&T::display_name>("display_name"),
      field<&T::bundle_id>("bundle_id"),
      field<&T::process_id>("process_id"),
      field<&T::process_instance_id>("process_instance_id"),
      field<&T::executable_path>("executable_path"),
      field<&T::signing_status>("signing_status"),
      field<&T::signature_kind>("signature_kind").defaulted_to<kUnknownKind>(),
      field<&T::signing_identifier>("signing_identifier"),
      field<&T::team_identifier>("team_identifier"),
      field<&T::binary_identifier>("binary_identifier"),
      field<&T::version>("version"),
      field<&T::signer_name>("signer_name").defaulted(),
      field<&T::windows_package_family_name>("windows_package_family_name").defaulted(),
      field<&T::windows_app_user_model_id>("windows_app_user_model_id").defaulted(),
  };
};

// The ten flags without a mark come first and the ten defaulted ones follow. In array form ten
// values are therefore enough, and the remaining flags read as false. Add a new flag at the end
// and mark it defaulted, so that existing records keep both their positions and their meaning.
template <>
struct RecordCodec<nolt_schema::domain::CollectorCapabilities> {
  using T = nolt_schema::domain::CollectorCapabilities;
  static constexpr std::string_view kName = "CollectorCapabilities";
  // The last ten flags came after the record's first form: missing means false.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::network_metadata>("network_metadata"),
      field<&T::application_attribution>("application_attribution"),
      field<&T::exact_byte_counters>("exact_byte_counters"),
      field<&T::domain_attribution>("domain_attribution"),
      field<&T::application_signature>("application_signature"),
      field<&T::executable_path>("executable_path"),
      field<&T::process_events>("process_events"),
      field<&T::file_events>("file_events"),
      field<&T::inbound_flows>("inbound_flows"),
      field<&T::enforcement>("enforcement"),
      field<&T::destination_enrichment>("destination_enrichment").defaulted(),
      field<&T::launch_item_inventory>("launch_item_inventory").defaulted(),
      field<&T::application_inventory>("application_inventory").defaulted(),
      field<&T::process_inventory>("process_inventory").defaulted(),
      field<&T::listening_socket_inventory>("listening_socket_inventory").defaulted(),
      field<&T::process_traffic_counters>("process_traffic_counters").defaulted(),
      field<&T::network_configuration>("network_configuration").defaulted(),
      field<&T::security_posture>("security_posture").defaulted(),
      field<&T::system_extension_inventory>("system_extension_inventory").defaulted(),
      field<&T::device_management>("device_management").defaulted(),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::NetworkFlow> {
  using T = nolt_schema::domain::NetworkFlow;
  static constexpr std::string_view kName = "NetworkFlow";
  // Mixes both entry forms: field_in for the members that need the record type spelled out, field
  // for the rest. establishment_unconfirmed is defaulted although it stands between older keys, so
  // a flow stored without it still reads; the two bytes_sent times at the end behave alike.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::first_seen_unix_ms>("first_seen_unix_ms"),
      field<&T::last_seen_unix_ms>("last_seen_unix_ms"),
      field_in<T, &T::application>("application"),
      field_in<T, &T::destination>("destination"),
      field_in<T, &T::transport_protocol>("transport_protocol"),
      field_in<T, &T::direction>("direction"),
      field_in<T, &T::bytes_sent>("bytes_sent"),
      field_in<T, &T::bytes_received>("bytes_received"),
      field<&T::state>("state"),
      field<&T::establishment_unconfirmed>("establishment_unconfirmed").defaulted(),
      field<&T::platform>("platform"),
      field<&T::collector_version>("collector_version"),
      field<&T::capabilities>("capabilities"),
      field_in<T, &T::application_quality>("application_quality"),
      field_in<T, &T::hostname_quality>("hostname_quality"),
      field<&T::bytes_sent_changed_unix_ms>("bytes_sent_changed_unix_ms").defaulted(),
      field<&T::bytes_sent_increased_after_unix_ms>("bytes_sent_increased_after_unix_ms").defaulted(),
  };
};

// ---- Blocks. The scope is the one strict domain record, and leaves absent
// parts out instead of writing null.

template <>
struct RecordCodec<nolt_schema::domain::BlockScope> {
  using T = nolt_schema::domain::BlockScope;
  static constexpr std::string_view kName = "BlockScope";
  // No other record in this header sets kKeys; the others take the codec's own default rule.
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // Every entry is defaulted, so a scope may arrive with any of its keys missing. include_children
  // is the one entry without a leave-out rule and is written each time: a scope with no other part
  // set is stored as that single key. A new optional part needs both marks, or it would be written
  // as null when absent.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::host>("host").defaulted().left_out_when_absent(),
      field<&T::port>("port").defaulted().left_out_when_absent(),
      field<&T::transport>("transport").defaulted().left_out_when_absent(),
      field<&T::expires_at_unix_ms>("expires_at_unix_ms").defaulted().left_out_when_absent(),
      field<&T::include_children>("include_children").defaulted(),
      field<&T::signing_id>("signing_id").defaulted().left_out_when_absent(),
      field<&T::team_id>("team_id").defaulted().left_out_when_absent(),
      field<&T::code_hash>("code_hash").defaulted().left_out_when_absent(),
      field<&T::sha256>("sha256").defaulted().left_out_when_absent(),
  };
};

template <>
struct RecordCodec<nolt_schema::domain::BlockedProgram> {
  using T = nolt_schema::domain::BlockedProgram;
  static constexpr std::string_view kName = "BlockedProgram";
  // An absent scope writes no key at all, so a block without a scope looks the same as one stored
  // before the key existed, and both read back as having none. The other four keys have no
  // default.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::executable_path>("executable_path"),
      field<&T::source>("source"),
      field<&T::rule_id>("rule_id"),
      field<&T::blocked_at_unix_ms>("blocked_at_unix_ms"),
      field<&T::scope>("scope").defaulted().left_out_when_absent(),
  };
};

}  // namespace nolt_store::json
