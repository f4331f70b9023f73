#pragma once

// What decides what a case may say: the embedded ISO 3166-1 country codes,
// parsed from their text on first use, once per process (concurrent first
// uses wait for the one parse; a text that does not read leaves the list
// empty, so every lookup answers no), and the rules whose findings the rule
// list lets into a case.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nolt_ai {

namespace embedded {
std::string_view country_codes_text();
}  // namespace embedded

// Returns the codes of a country text, or none when it does not read: an
// object whose member "codes" (required, once) is an array of strings, every
// other member skipped; or an array of exactly that one array.
std::optional<std::set<std::string>> parse_country_codes(std::string_view text);

// True when `identifier` is exactly a rule whose findings may go into a case.
bool rule_allowed(std::string_view identifier);

namespace features {
// True when `code` is exactly one of the embedded country codes ("de" is not "DE").
bool country(std::string_view code);
}  // namespace features

}  // namespace nolt_ai
