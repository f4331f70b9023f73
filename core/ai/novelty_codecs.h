#pragma once

// The field table of the novelty baseline on the shared JSON machinery.

#include <string_view>

#include "core/ai/novelty.h"
#include "core/json/forms.h"
#include "core/json/record_codec.h"

namespace nolt_store::json {

template <>
struct RecordCodec<nolt_ai::novelty::NoveltyBaseline> {
  using T = nolt_ai::novelty::NoveltyBaseline;
  static constexpr std::string_view kName = "NoveltyBaseline";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::salt>("salt"),
      field<&T::entries>("entries"),
      field<&T::candidates>("candidates"),
  };
};

}  // namespace nolt_store::json
