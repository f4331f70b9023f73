#pragma once

// The reference catalog: public domains, well-known applications with their
// signing teams, sensitive domains and name patterns, domain categories and
// the Public Suffix List, all compiled into the library. Built once per
// process on first use; afterwards immutable, so any thread reads it without
// locking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/always_mask.h"
#include "core/catalog/suffix_rules.h"
#include "core/catalog/text_set.h"
#include "shared/base/result.h"

namespace nolt_catalog {

// The one failure of building the catalog: no kind, no message.
struct CatalogError {
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

// One application row, as read and validated.
struct PublicApp {
  std::string bundle_id;
  std::string team_id;
  std::string label;
  bool sensitive = false;
  std::string vendor;
  std::string category;
  std::vector<std::uint16_t> usual_ports;
  std::vector<std::string> launch_label_prefixes;

  friend bool operator==(const PublicApp&, const PublicApp&) = default;
};

// The six fields of the catalog document, after validation and filtering.
struct CatalogData {
  std::string version;
  TextSet public_domains;
  std::vector<PublicApp> applications;
  TextSet sensitive_domains;
  std::vector<std::string> sensitive_patterns;
  TextMap domain_categories;
};

// The matched `domain_categories` entry of a host; views into the catalog.
struct DomainClassification {
  std::string_view domain;
  std::string_view category;
};

// Which construction step refused the texts; only the build log sees it.
enum class CatalogBuildStep : std::uint8_t {
  kReadDocument,
  kVersion,
  kApplicationRow,
  kSuffixList,
};

class PublicCatalog {
 public:
  // Returns the process-wide catalog, built from the embedded texts by the
  // first call, or the failure of that build; every call returns the same
  // stored outcome by reference. Callers arriving during the build wait.
  static const nolt_shared::Result<PublicCatalog, CatalogError>& bundled();

  // Returns the catalog built from `document` (the JSON catalog document) and
  // `suffix_list` (the Public Suffix List text), or CatalogError.
  static nolt_shared::Result<PublicCatalog, CatalogError> parse(std::string_view document,
                                                                std::string_view suffix_list);

  // As parse(), naming the step that failed (for the build log and tests).
  static nolt_shared::Result<PublicCatalog, CatalogBuildStep> parse_reporting_step(std::string_view document,
                                                                                   std::string_view suffix_list);

  // ---- Model.
  const std::string& version() const { return data_.version; }
  const std::vector<PublicApp>& applications() const { return data_.applications; }
  const CatalogData& data() const { return data_; }
  const SuffixRules& suffix_rules() const { return rules_; }
  // How many `public_domains` entries the document held and how many the
  // of them did not survive (repeated, not their own registrable domain, or
  // sensitive).
  std::size_t public_domains_read() const { return public_domains_read_; }
  std::size_t public_domains_dropped() const { return public_domains_read_ - data_.public_domains.size(); }

  // ---- Host names and suffix rules.
  static std::optional<std::string> normalized_host(std::string_view text);
  std::optional<std::string> registrable_domain(std::string_view text) const { return rules_.registrable_domain(text); }
  std::optional<std::string> tld(std::string_view text) const { return rules_.tld(text); }

  // ---- Lookups. None fails; no answer is none or false.

  // True when `text` equals a sensitive domain or lies below one, or holds a
  // sensitive pattern anywhere. Byte for byte; pass normalised host names.
  bool is_sensitive(std::string_view text) const;

  // Returns the label of the first non-sensitive row with this bundle and
  // team identifier, unless the mask covers the bundle identifier, the team
  // identifier or the label; none without a team identifier.
  std::optional<std::string> public_app(std::string_view bundle_id, std::optional<std::string_view> team_id,
                                        const AlwaysMask& mask) const;

  // Returns the registrable domain of `host` when it is a public domain, not
  // sensitive, and the mask covers neither it nor the normalised host.
  std::optional<std::string> public_host(std::string_view host, const AlwaysMask& mask) const;

  // Returns the number of rows that are not sensitive.
  std::uint64_t public_app_count() const { return public_app_count_; }

  // Returns the row with this bundle and team identifier (sensitive rows
  // included), or nullptr. The row lives as long as the catalog.
  const PublicApp* known_app(std::string_view bundle_id, std::string_view team_id) const;

  // True when a non-sensitive row has exactly this label.
  bool permits_app_label(std::string_view label) const;

  // True when `name`, unchanged, is a public domain and not sensitive.
  bool permits_host_label(std::string_view name) const;

  // Returns the longest `domain_categories` key that equals the normalised
  // host or that it lies below, with its category; none without one.
  std::optional<DomainClassification> classified_domain(std::string_view host) const;

  // Returns a copy of the category of classified_domain(host).
  std::optional<std::string> category(std::string_view host) const;

  // True when the registrable domain of `host` is not public but lies one
  // edit (substitution, insertion, deletion or swap of neighbouring bytes)
  // from a public domain that is not sensitive.
  bool resembles_public_domain(std::string_view host) const;

 private:
  PublicCatalog() = default;

  CatalogData data_;
  SuffixRules rules_;
  std::size_t public_domains_read_ = 0;
  std::uint64_t public_app_count_ = 0;
  // Public domains grouped by length, for the look-alike test.
  std::vector<std::vector<std::string>> public_domains_by_length_;
};

}  // namespace nolt_catalog
