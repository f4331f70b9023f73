#pragma once

// The three rule sets of the Public Suffix List and the two questions answered
// from them alone: the registrable domain and the top-level domain of a host.
// Filled once while the catalog is built, read-only afterwards.

#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/text_set.h"
#include "shared/base/result.h"

namespace nolt_catalog {

// Why the suffix list could not be read; only the catalog's build log sees it.
struct SuffixListError {
  std::size_t line = 0;  // 1-based; 0 for a text that is not UTF-8
};

struct SuffixRules {
  TextSet suffix_rules;     // normal rules: each a public suffix
  TextSet wildcard_rules;   // "*.s" stored as "s": one more label below s is a suffix
  TextSet exception_rules;  // "!s" stored as "s": registrable despite a wildcard

  // Returns the rule sets of the list in its published text form (ICANN and
  // private sections alike), or the first line whose rule has no normalised
  // host-name form.
  static nolt_shared::Result<SuffixRules, SuffixListError> parse(std::string_view text);

  // Returns the registrable domain of the normalised form of `host`, or none
  // (no normalised form, fewer than two labels, no rule matched, or the name is
  // itself a public suffix). No implicit rule for unlisted top-level labels.
  std::optional<std::string> registrable_domain(std::string_view host) const;

  // Same, for a name already in normalised form.
  std::optional<std::string_view> registrable_domain_of_normalized(std::string_view name) const;

  // Returns the last label of the normalised form of `host` when it is a
  // normal rule, or none.
  std::optional<std::string> tld(std::string_view host) const;
};

}  // namespace nolt_catalog
