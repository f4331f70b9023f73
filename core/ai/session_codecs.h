/*
 * Ties each persisted session struct to a table of its JSON keys, which the shared JSON code
 * follows in both directions. A struct nested in another, such as the prepared request inside a
 * pending one, goes through its own table. Every record here uses the strict key rule, so an
 * unknown, missing or repeated record key makes the read fail. The tables are therefore the stored
 * format itself: after a renamed or added key, state saved earlier no longer reads unless the
 * field tolerates absence.
 */
#pragma once

// The field tables of the AI session records on the shared JSON machinery.

#include <string_view>

#include "core/ai/byte_string_form.h"
#include "core/ai/config_codecs.h"
#include "core/ai/novelty_codecs.h"
#include "core/ai/remote_codecs.h"
#include "core/ai/response_codecs.h"
#include "core/ai/session.h"
#include "core/ai/wire_codecs.h"

namespace nolt_store::json {

// The names stand in the order of the enumerators: explanation is 0, leads 1, connection_test 2. A
// new purpose needs its name at the matching place. Reading is exact, so "Explanation" and
// "connection-test" are refused.
template <>
struct EnumSpellings<nolt_ai::session::Purpose> {
  static constexpr std::string_view kNames[] = {"explanation", "leads", "connection_test"};
};

template <>
struct RecordCodec<nolt_ai::session::PreparedRequest> {
  using T = nolt_ai::session::PreparedRequest;
  static constexpr std::string_view kName = "PreparedRequest";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The body is written as an array of byte values, so the bytes 123, 125, 10 become [123,125,10],
  // and 256 or -1 is refused on reading. The case count must fit 32 bits: 4294967295 reads,
  // 4294967296 does not.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::body, nolt_ai::ByteStringForm>("body"),
      field<&T::recipient>("recipient"),
      field<&T::model_id>("model_id"),
      field<&T::expires_at>("expires_at"),
      field<&T::case_count, StrictUInt<std::uint32_t>>("case_count"),
  };
};

template <>
struct RecordCodec<nolt_ai::session::PendingRequest> {
  using T = nolt_ai::session::PendingRequest;
  static constexpr std::string_view kName = "PendingRequest";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // Absent optionals take two forms. An empty finding_id or lead_batch_id is written as null,
  // while an empty source_expires_at or remote_job leaves its key out, so text without these two
  // keys still reads.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::prepared>("prepared"),
      field<&T::purpose>("purpose"),
      field<&T::finding_id>("finding_id"),
      field<&T::payload>("payload"),
      field<&T::originals>("originals"),
      field<&T::sent>("sent"),
      field<&T::candidate_keys>("candidate_keys"),
      field<&T::lead_batch_id>("lead_batch_id"),
      field<&T::source_expires_at>("source_expires_at").left_out_when_absent(),
      field<&T::remote_job>("remote_job").left_out_when_absent(),
  };
};

template <>
struct RecordCodec<nolt_ai::session::LeadBatch> {
  using T = nolt_ai::session::LeadBatch;
  static constexpr std::string_view kName = "LeadBatch";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::day>("day"),
  };
};

template <>
struct RecordCodec<nolt_ai::session::AuditRecord> {
  using T = nolt_ai::session::AuditRecord;
  static constexpr std::string_view kName = "AuditRecord";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::body, nolt_ai::ByteStringForm>("body"),
      field<&T::recipient>("recipient"),
      field<&T::sent_at>("sent_at"),
      field<&T::status>("status"),
      field<&T::error_code>("error_code"),
  };
};

template <>
struct RecordCodec<nolt_ai::session::StoredAssessment> {
  using T = nolt_ai::session::StoredAssessment;
  static constexpr std::string_view kName = "StoredAssessment";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // An unrated answer is written with "feedback":null, but a missing actual_model leaves no key at
  // all.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::finding_id>("finding_id"),
      field<&T::purpose>("purpose"),
      field<&T::assessment>("assessment"),
      field<&T::model_id>("model_id"),
      field<&T::actual_model>("actual_model").left_out_when_absent(),
      field<&T::created_at>("created_at"),
      field<&T::expires_at>("expires_at"),
      field<&T::feedback>("feedback"),
      field<&T::prompt_version>("prompt_version"),
      field<&T::redacted_request, nolt_ai::ByteStringForm>("redacted_request"),
      field<&T::redacted_assessment>("redacted_assessment"),
  };
};

namespace ai_detail {
// Has to be a named function, because its address is a template argument in the Metadata table.
inline bool baseline_empty(const nolt_ai::novelty::NoveltyBaseline& b) { return b.empty(); }
inline nolt_ai::config::Configuration default_configuration() { return nolt_ai::config::Configuration::defaults(); }
}  // namespace ai_detail

// A missing "novelty" is the empty baseline; null is refused (the record
// form, not Optional, reads it).
template <>
struct RecordCodec<nolt_ai::session::Metadata> {
  using T = nolt_ai::session::Metadata;
  static constexpr std::string_view kName = "Metadata";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The novelty field needs both of its modifiers: an empty baseline is not written, and the
  // missing key then reads back as the empty baseline, so default metadata survives a round trip.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::configuration>("configuration"),
      field<&T::budget_day>("budget_day"),
      field<&T::used_cases, StrictUInt<std::uint32_t>>("used_cases"),
      field<&T::last_leads_day>("last_leads_day"),
      field<&T::lead_batch>("lead_batch"),
      field<&T::seen_pairs>("seen_pairs"),
      field<&T::novelty>("novelty").defaulted().left_out_when<&ai_detail::baseline_empty>(),
      field<&T::network_observations_after>("network_observations_after").left_out_when_absent(),
  };
};

}  // namespace nolt_store::json
