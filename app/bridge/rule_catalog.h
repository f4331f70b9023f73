#pragma once

// What the screens show about a detection rule, from the rule identifier the
// core sends: a title, a one-sentence summary and one piece of advice. An
// identifier not in the table gets neutral texts. Any thread.

#include <string>
#include <string_view>

namespace nolt_app {

struct RuleCatalogEntry {
  std::string title;
  std::string summary;
  std::string advice;

  friend bool operator==(const RuleCatalogEntry&, const RuleCatalogEntry&) = default;
};

// Returns the looked-up entry of the identifier, matched exactly.
RuleCatalogEntry ruleCatalogEntry(std::string_view ruleID);

}  // namespace nolt_app
