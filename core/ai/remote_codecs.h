/*
 * Maps the job records to and from JSON through one field table per type. The tables settle member
 * names and the form of each value; how the values relate to each other is left to
 * RemoteJob::is_valid. The two nested records come before RemoteJob, whose optional members use
 * their codecs.
 */
#pragma once

// The field tables of the default-service job records.

#include <string_view>

#include "core/ai/byte_string_form.h"
#include "core/ai/remote.h"
#include "core/json/forms.h"
#include "core/json/record_codec.h"

namespace nolt_store::json {

template <>
struct EnumSpellings<nolt_ai::remote::RemoteOperationKind> {
  // Position is the sole link to the enumerators, so the order must follow theirs.
  static constexpr std::string_view kNames[] = {"submit", "poll"};
};

template <>
struct RecordCodec<nolt_ai::remote::BoundJob> {
  using T = nolt_ai::remote::BoundJob;
  static constexpr std::string_view kName = "BoundJob";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The form admits what a std::uint8_t holds; the tighter bound kMaxAttempts is applied by
  // is_valid.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::expires_at>("expires_at"),
      field<&T::attempts, StrictUInt<std::uint8_t>>("attempts"),
  };
};

template <>
struct RecordCodec<nolt_ai::remote::InFlight> {
  using T = nolt_ai::remote::InFlight;
  static constexpr std::string_view kName = "InFlight";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::kind>("kind"),
      field<&T::until>("until"),
  };
};

template <>
struct RecordCodec<nolt_ai::remote::RemoteJob> {
  using T = nolt_ai::remote::RemoteJob;
  static constexpr std::string_view kName = "RemoteJob";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The body names its own form, so it is not handled as an ordinary vector of numbers.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::request_id>("request_id"),
      field<&T::body, nolt_ai::ByteStringForm>("body"),
      field<&T::created_at>("created_at"),
      field<&T::source_expires_at>("source_expires_at"),
      field<&T::deadline>("deadline"),
      field<&T::next_at>("next_at"),
      field<&T::submissions, StrictUInt<std::uint8_t>>("submissions"),
      field<&T::polls, StrictUInt<std::uint8_t>>("polls"),
      field<&T::job>("job"),
      field<&T::in_flight>("in_flight"),
      field<&T::terminal>("terminal"),
  };
};

}  // namespace nolt_store::json
