/*
 * Sorts the lines of the Public Suffix List into three sets and answers host questions by looking
 * up ever shorter suffixes of a name. Rules and hosts pass through the same normalize_host_name,
 * which is what makes plain set lookups match. registrable_domain_of_normalized skips that step
 * and returns a view into its argument, so registrable_domain copies the result before its local
 * name goes away.
 */
#include "core/catalog/suffix_rules.h"

#include <algorithm>
#include <vector>

#include "core/catalog/host_name.h"
#include "shared/base/utf8.h"

namespace nolt_catalog {

nolt_shared::Result<SuffixRules, SuffixListError> SuffixRules::parse(std::string_view text) {
  if (!nolt_shared::is_valid_utf8(text)) return nolt_shared::err(SuffixListError{0});
  SuffixRules rules;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // `<=` lets a last line without a line break through; when the text ends in one, the extra round
  // sees an empty line and skips it.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = nolt_shared::trim_white_space(line);
    if (line.empty() || line.starts_with("//")) continue;

    TextSet* target = &rules.suffix_rules;
    if (line.starts_with("!")) {
      target = &rules.exception_rules;
      line.remove_prefix(1);
    } else if (line.starts_with("*.")) {
      target = &rules.wildcard_rules;
      line.remove_prefix(2);
    }
    std::optional<std::string> rule = normalize_host_name(line);
    if (!rule) return nolt_shared::err(SuffixListError{line_number});
    target->insert(std::move(*rule));
  }
  return rules;
}

std::optional<std::string_view> SuffixRules::registrable_domain_of_normalized(std::string_view name) const {
  // Start offsets of each label; the suffix without its first i labels is
  // name.substr(starts[i]).
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') starts.push_back(i + 1);
  }
  const std::size_t n = starts.size();
  if (n < 2) return std::nullopt;

  // `c` counts the labels of the public suffix. For "y.x.wild" with "*.wild", n is 3 and the match
  // at i = 2 gives c = 2, so the result starts at label 0: the whole name.
  std::size_t c = 0;
  if (exception_rules.contains(name)) {
    c = n - 1;
  } else {
    if (suffix_rules.contains(name)) c = n;
    for (std::size_t i = 1; i < n; ++i) {
      const std::string_view s = name.substr(starts[i]);
      if (exception_rules.contains(s)) {
        // An exception beats every other rule, so it overwrites `c` and ends the search.
        c = n - i - 1;
        break;
      }
      if (suffix_rules.contains(s)) c = std::max(c, n - i);
      if (wildcard_rules.contains(s)) c = std::max(c, n - i + 1);
    }
  }
  if (c == 0 || c >= n) return std::nullopt;
  return name.substr(starts[n - c - 1]);
}

std::optional<std::string> SuffixRules::registrable_domain(std::string_view host) const {
  const std::optional<std::string> name = normalize_host_name(host);
  if (!name) return std::nullopt;
  const std::optional<std::string_view> domain = registrable_domain_of_normalized(*name);
  if (!domain) return std::nullopt;
  return std::string(*domain);
}

std::optional<std::string> SuffixRules::tld(std::string_view host) const {
  const std::optional<std::string> name = normalize_host_name(host);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  std::string last = dot == std::string::npos ? *name : name->substr(dot + 1);
  if (!suffix_rules.contains(last)) return std::nullopt;
  return last;
}

}  // namespace nolt_catalog
