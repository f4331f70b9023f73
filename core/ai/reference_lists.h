#pragma once

// The two embedded lists that decide what a case may say: the ISO 3166-1
// country codes and the rule identifiers whose findings may go into a case
// (written at build time from the rule list's rows that allow it). Each is
// parsed from its text on first use, once per process (concurrent first uses
// wait for the one parse); a text that does not read leaves its list empty,
// so every lookup answers no.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_ai {

namespace embedded {
std::string_view country_codes_text();
// A pretty-printed JSON array of the identifiers in ascending byte order, one
// to a line indented by two spaces, with a line feed after the bracket.
std::string_view rule_allowlist_text();
}  // namespace embedded

// Returns the codes of a country text, or none when it does not read: an
// object whose member "codes" (required, once) is an array of strings, every
// other member skipped; or an array of exactly that one array.
std::optional<std::set<std::string>> parse_country_codes(std::string_view text);
// Returns the entries of an allowlist text (an array of strings), or none.
std::optional<std::vector<std::string>> parse_rule_allowlist(std::string_view text);

// True when `identifier` is exactly one entry of the embedded allowlist.
bool rule_allowed(std::string_view identifier);

namespace features {
// True when `code` is exactly one of the embedded country codes ("de" is not "DE").
bool country(std::string_view code);
}  // namespace features

}  // namespace nolt_ai
