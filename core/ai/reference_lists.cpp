#include "core/ai/reference_lists.h"

#include <algorithm>

#include "core/json/forms.h"
#include "core/json/record_codec.h"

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

std::optional<std::vector<std::string>> parse_rule_allowlist(std::string_view text) {
  auto list = json::read_stored<std::vector<std::string>>(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

bool rule_allowed(std::string_view identifier) {
  static const std::vector<std::string> allowlist =
      parse_rule_allowlist(embedded::rule_allowlist_text()).value_or(std::vector<std::string>{});
  return std::find(allowlist.begin(), allowlist.end(), identifier) != allowlist.end();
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
