#include "core/ai/reference_lists.h"

#include "core/json/forms.h"
#include "core/json/record_codec.h"
#include "shared/rules/rule_table.h"

namespace nolt_ai {
namespace {

struct CountryData {
  std::set<std::string> codes;
};

}  // namespace
}  // namespace nolt_ai

namespace nolt_store::json {
template <>
struct RecordCodec<nolt_ai::CountryData> {
  using T = nolt_ai::CountryData;
  static constexpr std::string_view kName = "Data";
  static constexpr KeyRule kKeys = KeyRule::kLenient;  // provenance members are skipped
  static constexpr FieldDef<T> kFields[] = {field<&T::codes>("codes")};
};
}  // namespace nolt_store::json

namespace nolt_ai {
namespace json = nolt_store::json;

std::optional<std::set<std::string>> parse_country_codes(std::string_view text) {
  auto data = json::read_stored<CountryData>(text);
  if (!data) return std::nullopt;
  return std::move(data->codes);
}

bool rule_allowed(std::string_view identifier) {
  const nolt_shared::rules::RuleRow* row = nolt_shared::rules::find_rule(identifier);
  return row != nullptr && row->ai_cases == nolt_shared::rules::AiCases::allowed;
}

namespace features {
bool country(std::string_view code) {
  static const std::set<std::string, std::less<>> codes = [] {
    auto parsed = parse_country_codes(embedded::country_codes_text());
    return parsed ? std::set<std::string, std::less<>>(parsed->begin(), parsed->end())
                  : std::set<std::string, std::less<>>{};
  }();
  return codes.find(code) != codes.end();
}
}  // namespace features

}  // namespace nolt_ai
