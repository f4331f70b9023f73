#pragma once

// The field tables of the assessment records on the shared JSON machinery,
// for the readers and writers of the records that nest an assessment.

#include <string_view>

#include "core/ai/response.h"
#include "core/json/forms.h"
#include "core/json/record_codec.h"

namespace nolt_store::json {

template <>
struct EnumSpellings<nolt_ai::response::Verdict> {
  static constexpr std::string_view kNames[] = {"benign", "suspicious", "unknown"};
};

template <>
struct RecordCodec<nolt_ai::response::Concern> {
  using T = nolt_ai::response::Concern;
  static constexpr std::string_view kName = "Concern";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::text>("text"),
      field<&T::evidence_refs>("evidence_refs"),
  };
};

template <>
struct RecordCodec<nolt_ai::response::Assessment> {
  using T = nolt_ai::response::Assessment;
  static constexpr std::string_view kName = "Assessment";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::verdict>("verdict"),
      field<&T::confidence>("confidence"),
      field<&T::benign_explanations>("benign_explanations"),
      field<&T::concerns>("concerns"),
      field<&T::verification_steps>("verification_steps"),
  };
};

}  // namespace nolt_store::json
