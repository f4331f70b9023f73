/*
 * Builds the reference catalog of applications and domains from a JSON document and a suffix list,
 * then answers lookups on it. The document is read into a plain struct through the codecs below,
 * its version and rows are checked, and the suffix rules are parsed; a failure in any of these
 * steps fails the whole build. Public domains are instead filtered one by one, which needs the
 * suffix rules and the sensitive lists to be in place first. Lookups are const and work on the
 * finished data. Those that take a host normalise it first, while the label checks compare text as
 * given.
 */
#include "core/catalog/public_catalog.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "core/catalog/embedded_texts.h"
#include "core/catalog/host_name.h"
#include "core/json/record_codec.h"
#include "platform/log/log.h"

namespace nolt_catalog {
namespace {

// The document as the reader sees it, before validation and filtering.
struct CatalogDocument {
  std::string version;
  std::vector<std::string> public_domains;
  std::vector<PublicApp> applications;
  std::vector<std::string> sensitive_domains;
  std::vector<std::string> sensitive_patterns;
  std::map<std::string, std::string> domain_categories;
};

}  // namespace
}  // namespace nolt_catalog

namespace nolt_store::json {

// Maps JSON keys to members for the reader. Fields marked defaulted() may be absent from a row;
// the others may not. The specialisation has to stand in the reader's namespace and before
// read_stored is used for the type, which is why nolt_catalog is closed and reopened around it.
template <>
struct RecordCodec<nolt_catalog::PublicApp> {
  using T = nolt_catalog::PublicApp;
  static constexpr std::string_view kName = "PublicApp";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::bundle_id>("bundle_id"),
      field<&T::team_id>("team_id"),
      field<&T::label>("label"),
      field<&T::sensitive>("sensitive"),
      field<&T::vendor>("vendor").defaulted(),
      field<&T::category>("category").defaulted(),
      field<&T::usual_ports>("usual_ports").defaulted(),
      field<&T::launch_label_prefixes>("launch_label_prefixes").defaulted(),
  };
};

// No field is defaulted here, so a document that lacks one of these lists fails to read even if
// the list would have been empty.
template <>
struct RecordCodec<nolt_catalog::CatalogDocument> {
  using T = nolt_catalog::CatalogDocument;
  static constexpr std::string_view kName = "CatalogData";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::version>("version"),
      field<&T::public_domains>("public_domains"),
      field<&T::applications>("applications"),
      field<&T::sensitive_domains>("sensitive_domains"),
      field<&T::sensitive_patterns>("sensitive_patterns"),
      field<&T::domain_categories>("domain_categories"),
  };
};

}  // namespace nolt_store::json

namespace nolt_catalog {
namespace {

using nolt_shared::err;
using nolt_shared::Result;

constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kTeamIdBytes = 10;
// Within this unnamed namespace the name hides the host label limit of the same name from
// host_name.h. After the namespace closes both would be found, and using the bare name there would
// not compile.
constexpr std::size_t kMaxLabelBytes = 253;
constexpr std::size_t kMaxVendorBytes = 64;
constexpr std::size_t kMaxUsualPorts = 64;
constexpr std::size_t kMaxLaunchLabelPrefixes = 8;
constexpr std::size_t kMaxLaunchLabelPrefixBytes = 128;

// A closed list: a row with any other category fails the build, so a new category has to be added
// here before the document can use it.
constexpr std::array<std::string_view, 7> kApplicationCategories = {
    "office", "unknown", "browser", "utility", "developer", "remote_access", "communication",
};

// Plain range tests keep the answer independent of the locale, unlike std::isalnum.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Empty text passes, because all_of is true for an empty range; callers that need content test for
// it themselves.
bool is_identifier_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; });
}

// Exactly ten capital letters or digits, so "ABCDE12345" passes and "abcde12345" does not.
bool is_team_id(std::string_view text) {
  return text.size() == kTeamIdBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// No "<", ">", C0 control, DEL or C1 control (U+0080..U+009F, "\xC2\x80".."\xC2\x9F"
// in the UTF-8 text the reader has already validated).
bool is_label_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxLabelBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
    // C1 controls take two bytes in UTF-8, so the byte after 0xC2 decides: C2 85 is refused, while
    // C2 A0, the no-break space, is allowed. Other bytes from 0x80 up pass.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Checks one row by itself; uniqueness across rows is left to the caller. Vendor, ports and
// prefixes may be empty, since the reader treats them as optional.
bool is_valid_row(const PublicApp& row) {
  if (row.bundle_id.empty() || !is_identifier_text(row.bundle_id)) return false;
  if (!is_team_id(row.team_id)) return false;
  if (!is_label_text(row.label)) return false;
  if (std::find(kApplicationCategories.begin(), kApplicationCategories.end(), row.category) ==
      kApplicationCategories.end()) {
    return false;
  }
  if (row.vendor.size() > kMaxVendorBytes) return false;
  if (row.usual_ports.size() > kMaxUsualPorts) return false;
  // Port 0 is refused, but repeated ports are accepted and kept.
  if (std::find(row.usual_ports.begin(), row.usual_ports.end(), 0) != row.usual_ports.end()) return false;
  if (row.launch_label_prefixes.size() > kMaxLaunchLabelPrefixes) return false;
  // The closing dot makes a prefix end at a part boundary: "com.example." is accepted and
  // "com.example" is not, so a prefix cannot also cover a name such as com.examples.agent.
  for (const std::string& prefix : row.launch_label_prefixes) {
    if (prefix.empty() || prefix.size() > kMaxLaunchLabelPrefixBytes || !is_identifier_text(prefix) ||
        prefix.back() != '.') {
      return false;
    }
  }
  return true;
}

// Calls `visit` with the text and with each part after one of its dots,
// longest first, until `visit` returns true.
template <typename Visit>
bool any_dot_suffix(std::string_view text, Visit visit) {
  // For "a.b.c" the calls are "a.b.c", "b.c" and "c". Text that ends in a dot also leads to a call
  // with an empty view.
  if (visit(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && visit(text.substr(i + 1))) return true;
  }
  return false;
}

// True when r lies one edit from d (d != r, lengths within one byte).
bool one_edit_apart(std::string_view r, std::string_view d) {
  // p becomes the length of the common prefix, so the one allowed edit must lie at p and the rest
  // has to agree. The substr calls below may start exactly at the end of a string, which is valid
  // and gives an empty view.
  const std::size_t shorter = std::min(r.size(), d.size());
  std::size_t p = 0;
  while (p < shorter && r[p] == d[p]) ++p;
  // Equal lengths leave a substitution or a swap of neighbours. For gihtub.com against github.com
  // p is 2, the "ht" and "th" there are crossed, and "ub.com" follows in both. If p reaches the
  // end the names are equal, which is not an edit.
  if (r.size() == d.size()) {
    if (p >= r.size()) return false;
    if (r.substr(p + 1) == d.substr(p + 1)) return true;
    return p + 1 < r.size() && r[p] == d[p + 1] && r[p + 1] == d[p] && r.substr(p + 2) == d.substr(p + 2);
  }
  // One extra byte in r: for aexample.com against example.com p is 0, and r without its first byte
  // equals d. For example.comm p is 11 and both remainders are empty. The next line is the same
  // test with the roles exchanged.
  if (r.size() == d.size() + 1) return r.substr(p + 1) == d.substr(p);
  if (r.size() + 1 == d.size()) return d.substr(p + 1) == r.substr(p);
  return false;
}

// Fixed texts for the log line in build_bundled, so the log names the failed step without quoting
// anything from the document.
std::string_view step_name(CatalogBuildStep step) {
  switch (step) {
    case CatalogBuildStep::kReadDocument: return "reading the catalog document";
    case CatalogBuildStep::kVersion: return "checking the catalog version";
    case CatalogBuildStep::kApplicationRow: return "checking the application rows";
    case CatalogBuildStep::kSuffixList: return "parsing the public suffix list";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new step is not handled.
  return "unknown step";
}

// The failed step goes to the log only; the caller gets a CatalogError that does not say which
// step it was.
Result<PublicCatalog, CatalogError> build_bundled() {
  auto built = PublicCatalog::parse_reporting_step(embedded::catalog_document(), embedded::suffix_list());
  if (built) return std::move(*built);
  nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Catalog",
                     "reference catalog unavailable: failed while " + std::string(step_name(built.error())));
  return err(CatalogError{});
}

}  // namespace

// Built on the first call; C++ makes concurrent first callers wait for that one build. A failure
// is kept as well, so it is logged once and returned on every later call without another attempt.
const Result<PublicCatalog, CatalogError>& PublicCatalog::bundled() {
  static const Result<PublicCatalog, CatalogError> outcome = build_bundled();
  return outcome;
}

Result<PublicCatalog, CatalogError> PublicCatalog::parse(std::string_view document, std::string_view suffix_list) {
  auto built = parse_reporting_step(document, suffix_list);
  if (!built) return err(CatalogError{});
  return std::move(*built);
}

// Does the work for both parse() and build_bundled(). Everything that can fail comes before the
// catalog object is created, so no half-filled catalog is ever returned.
Result<PublicCatalog, CatalogBuildStep> PublicCatalog::parse_reporting_step(std::string_view document,
                                                                            std::string_view suffix_list) {
  auto read = nolt_store::json::read_stored<CatalogDocument>(document);
  if (!read) return err(CatalogBuildStep::kReadDocument);
  CatalogDocument& doc = *read;

  if (doc.version.empty() || doc.version.size() > kMaxVersionBytes) return err(CatalogBuildStep::kVersion);

  // The set holds views into the strings of doc.applications, so the rows must stay where they are
  // while it is in use; they are moved out only further down.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const PublicApp& row : doc.applications) {
    if (!is_valid_row(row)) return err(CatalogBuildStep::kApplicationRow);
    // The key is the pair, not the bundle id alone: one bundle id may occur under several teams,
    // but a repeated pair fails the build.
    if (!pairs.emplace(row.bundle_id, row.team_id).second) return err(CatalogBuildStep::kApplicationRow);
  }

  auto rules = SuffixRules::parse(suffix_list);
  if (!rules) return err(CatalogBuildStep::kSuffixList);

  PublicCatalog catalog;
  // From here the order matters. The filter on public domains calls rules_ and is_sensitive(),
  // which read the suffix rules and the sensitive lists from this object; filled later, they would
  // let sensitive domains through.
  catalog.rules_ = std::move(*rules);
  CatalogData& data = catalog.data_;
  data.version = std::move(doc.version);
  data.sensitive_domains.insert(doc.sensitive_domains.begin(), doc.sensitive_domains.end());
  data.sensitive_patterns = std::move(doc.sensitive_patterns);
  // Map keys are const, so the domain is copied and only the category is moved.
  for (auto& [domain, category] : doc.domain_categories) data.domain_categories.emplace(domain, std::move(category));

  // Counted before the filter, so it can differ from the number of domains that are kept.
  catalog.public_domains_read_ = doc.public_domains.size();
  for (std::string& domain : doc.public_domains) {
    const std::optional<std::string> registrable = catalog.rules_.registrable_domain(domain);
    if (!registrable || *registrable != domain || catalog.is_sensitive(domain)) continue;
    data.public_domains.insert(std::move(domain));
  }
  // Groups the kept domains by byte length for resembles_public_domain: example.com goes into
  // bucket 11. The vector grows to length + 1 so that the length itself is a valid index, and
  // lengths that do not occur leave empty buckets.
  for (const std::string& domain : data.public_domains) {
    if (catalog.public_domains_by_length_.size() <= domain.size()) {
      catalog.public_domains_by_length_.resize(domain.size() + 1);
    }
    catalog.public_domains_by_length_[domain.size()].push_back(domain);
  }

  data.applications = std::move(doc.applications);
  catalog.public_app_count_ = static_cast<std::uint64_t>(std::count_if(
      data.applications.begin(), data.applications.end(), [](const PublicApp& a) { return !a.sensitive; }));
  return catalog;
}

std::optional<std::string> PublicCatalog::normalized_host(std::string_view text) { return normalize_host_name(text); }

bool PublicCatalog::is_sensitive(std::string_view text) const {
  if (any_dot_suffix(text, [this](std::string_view s) { return data_.sensitive_domains.contains(s); })) return true;
  return std::any_of(data_.sensitive_patterns.begin(), data_.sensitive_patterns.end(),
                     [text](const std::string& pattern) { return text.find(pattern) != std::string_view::npos; });
}

// A mask hit on the bundle id, the team id or the label gives none, as does a missing team id. The
// result is the same as for an unknown app, so callers cannot tell the reasons apart.
std::optional<std::string> PublicCatalog::public_app(std::string_view bundle_id,
                                                     std::optional<std::string_view> team_id,
                                                     const AlwaysMask& mask) const {
  if (mask.matches(bundle_id)) return std::nullopt;
  if (!team_id) return std::nullopt;
  if (mask.matches(*team_id)) return std::nullopt;
  // The build refuses repeated pairs, so at most one row can match and the order of rows does not
  // affect the result.
  for (const PublicApp& row : data_.applications) {
    if (!row.sensitive && row.bundle_id == bundle_id && row.team_id == *team_id && !mask.matches(row.label)) {
      return row.label;
    }
  }
  return std::nullopt;
}

std::optional<std::string> PublicCatalog::public_host(std::string_view host, const AlwaysMask& mask) const {
  const std::optional<std::string> name = normalize_host_name(host);
  if (!name) return std::nullopt;
  const std::optional<std::string_view> domain = rules_.registrable_domain_of_normalized(*name);
  if (!domain) return std::nullopt;
  // The full name is tested too, so a mask entry that matches only the subdomain part also
  // withholds the domain. With the entry "api.example", api.example.com gives none although
  // example.com is public.
  if (mask.matches(*name) || mask.matches(*domain)) return std::nullopt;
  if (is_sensitive(*domain)) return std::nullopt;
  if (!data_.public_domains.contains(*domain)) return std::nullopt;
  // The domain is only a view and name is a local, so the result is copied into a string of its
  // own.
  return std::string(*domain);
}

// Returns sensitive rows too, so the caller has to look at the flag before showing the label. The
// pointer refers into the catalog's own rows and must not outlive them.
const PublicApp* PublicCatalog::known_app(std::string_view bundle_id, std::string_view team_id) const {
  for (const PublicApp& row : data_.applications) {
    if (row.bundle_id == bundle_id && row.team_id == team_id) return &row;
  }
  return nullptr;
}

// One non-sensitive row with the label is enough, even when a sensitive row carries the same one.
bool PublicCatalog::permits_app_label(std::string_view label) const {
  return std::any_of(data_.applications.begin(), data_.applications.end(),
                     [label](const PublicApp& row) { return !row.sensitive && row.label == label; });
}

bool PublicCatalog::permits_host_label(std::string_view name) const {
  return data_.public_domains.contains(name) && !is_sensitive(name);
}

std::optional<DomainClassification> PublicCatalog::classified_domain(std::string_view host) const {
  const std::optional<std::string> name = normalize_host_name(host);
  if (!name) return std::nullopt;
  // A key matches when it is the whole name or the part after one of its
  // dots; the first match, longest first, is the longest key.
  std::optional<DomainClassification> found;
  // The visitor reports through found, so the return value of any_dot_suffix is not needed.
  // Returning true ends the walk at the longest key: a.eu.pastebin.com stops at eu.pastebin.com
  // and never reaches pastebin.com.
  any_dot_suffix(*name, [this, &found](std::string_view s) {
    const auto it = data_.domain_categories.find(s);
    if (it == data_.domain_categories.end()) return false;
    found = DomainClassification{it->first, it->second};
    return true;
  });
  return found;
}

std::optional<std::string> PublicCatalog::category(std::string_view host) const {
  const std::optional<DomainClassification> found = classified_domain(host);
  if (!found) return std::nullopt;
  return std::string(found->category);
}

bool PublicCatalog::resembles_public_domain(std::string_view host) const {
  const std::optional<std::string> r = registrable_domain(host);
  // A listed domain is never its own look-alike, nor that of another listed domain one edit away.
  if (!r || data_.public_domains.contains(*r)) return false;
  // Because r is never empty, subtracting one cannot wrap around.
  const std::size_t lo = r->size() - 1;  // a registrable domain has at least three bytes
  // One edit changes the length by at most one byte, so three buckets are enough: gihtub.com, with
  // 10 bytes, is compared only with domains of 9, 10 and 11 bytes.
  for (std::size_t length = lo; length <= r->size() + 1; ++length) {
    // Buckets end at the longest public domain, so once a length is past the end the longer ones
    // are too.
    if (length >= public_domains_by_length_.size()) break;
    for (const std::string& d : public_domains_by_length_[length]) {
      if (one_edit_apart(*r, d) && !is_sensitive(d)) return true;
    }
  }
  return false;
}

}  // namespace nolt_catalog
