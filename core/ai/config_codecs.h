/*
 * Maps each Configuration member to its JSON key, with strict key handling, for the generic reader
 * and writer.
 */
#pragma once

// The field table of the AI configuration on the shared JSON machinery.

#include <string_view>

#include "core/ai/config.h"
#include "core/json/forms.h"
#include "core/json/record_codec.h"

namespace nolt_store::json {

template <>
struct EnumSpellings<nolt_ai::config::Provider> {
  // The names stand in the order of the enumerators, nolt before byos; keep both lists in step.
  static constexpr std::string_view kNames[] = {"nolt", "byos"};
};

template <>
struct RecordCodec<nolt_ai::config::Configuration> {
  using T = nolt_ai::config::Configuration;
  static constexpr std::string_view kName = "Configuration";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // Records are written in this order, and the expected text in config_test.cpp depends on it.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::enabled>("enabled"),
      field<&T::provider>("provider"),
      field<&T::endpoint>("endpoint"),
      field<&T::model_id>("model_id"),
      field<&T::daily_case_limit, StrictUInt<std::uint32_t>>("daily_case_limit"),
      field<&T::always_mask>("always_mask"),
      field<&T::daily_leads_enabled>("daily_leads_enabled"),
  };
};

}  // namespace nolt_store::json
