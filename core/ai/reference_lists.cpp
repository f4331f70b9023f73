/*
 * Answers whether a rule identifier is on the allowlist and whether a country code is known, by
 * parsing embedded texts into static containers. The allowlist text is itself built at compile
 * time from kRuleRows: filter, sort, measure, then fill an array of exactly that length. At run
 * time it goes through the ordinary JSON reader, so the form written here must stay one that
 * reader accepts.
 */
#include "core/ai/reference_lists.h"

#include <algorithm>
#include <array>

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
// Has to come before the first read_stored<CountryData>, which would otherwise instantiate the
// unspecialised template; hence nolt_ai is closed and reopened around it.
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

namespace embedded {
namespace {

using nolt_shared::rules::AiCases;
using nolt_shared::rules::kRuleRows;
using nolt_shared::rules::RuleRow;

constexpr bool allowed(const RuleRow& row) { return row.ai_cases == AiCases::allowed; }

constexpr std::size_t kAllowedRules = std::ranges::count_if(kRuleRows, allowed);

// kAllowedRules was counted with the same predicate, so n ends exactly there and no slot stays
// empty. The order of the rows does not matter, as the sort settles the order of the text.
constexpr std::array<std::string_view, kAllowedRules> allowed_ids() {
  std::array<std::string_view, kAllowedRules> ids{};
  std::size_t n = 0;
  for (const RuleRow& row : kRuleRows) {
    if (allowed(row)) ids[n++] = row.id;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Identifiers are written as they are: nothing in them needs escaping.
constexpr bool plain_identifiers() {
  return std::ranges::all_of(allowed_ids(), [](std::string_view id) {
    return !id.empty() &&
           std::ranges::all_of(id, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
  });
}
static_assert(plain_identifiers());

// "[\n" and "]\n", and each identifier as `  "ID",\n`, the last without its comma.
constexpr std::size_t allowlist_bytes() {
  // The four bytes are the two bracket lines; the six are two spaces, two quotes, a comma and a
  // line feed. For "A-1" and "B-22" that makes 4 + 9 + 10 - 1 = 22.
  std::size_t bytes = 4;
  for (std::string_view id : allowed_ids()) bytes += id.size() + 6;
  return kAllowedRules == 0 ? bytes : bytes - 1;
}

// The measured length must equal what is put: a byte too many would write past the array and fail
// the build, a byte too few would leave a zero after the closing bracket line.
constexpr std::array<char, allowlist_bytes()> kAllowlistText = [] {
  std::array<char, allowlist_bytes()> text{};
  std::size_t at = 0;
  const auto put = [&](std::string_view part) {
    for (const char c : part) text[at++] = c;
  };
  put("[\n");
  const auto ids = allowed_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    put("  \"");
    put(ids[i]);
    put(i + 1 < ids.size() ? "\",\n" : "\"\n");
  }
  put("]\n");
  return text;
}();

}  // namespace

std::string_view rule_allowlist_text() { return {kAllowlistText.data(), kAllowlistText.size()}; }

}  // namespace embedded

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
  // std::less<> lets find take the string_view without building a std::string, so the parsed set
  // is copied into one with that comparator.
  static const std::set<std::string, std::less<>> codes = [] {
    auto parsed = parse_country_codes(embedded::country_codes_text());
    return parsed ? std::set<std::string, std::less<>>(parsed->begin(), parsed->end())
                  : std::set<std::string, std::less<>>{};
  }();
  return codes.find(code) != codes.end();
}
}  // namespace features

}  // namespace nolt_ai
