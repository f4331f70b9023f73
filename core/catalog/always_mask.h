#pragma once

// The user's always-mask list: values that must never leave the machine in
// plain text. Built by the AI configuration (entries trimmed, lower-cased,
// 1 to 253 bytes, at most 1,024); read-only afterwards, safe to share.

#include <set>
#include <string>
#include <string_view>

namespace nolt_catalog {

class AlwaysMask {
 public:
  AlwaysMask() = default;  // matches nothing
  // Takes the entries as given; the builder has already trimmed and
  // lower-cased them.
  explicit AlwaysMask(std::set<std::string> entries) : entries_(std::move(entries)) {}

  // Returns true when some entry occurs anywhere within the lower-cased
  // (full Unicode lower-casing) value. Entries are compared as stored, so an
  // upper-case entry never matches.
  bool matches(std::string_view value) const;

  const std::set<std::string>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::set<std::string> entries_;
};

// Returns `text` with full Unicode lower-casing (ICU root locale).
std::string unicode_lower(std::string_view text);

}  // namespace nolt_catalog
