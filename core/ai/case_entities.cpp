// The entity builders of a case: applications, processes, destinations and
// launch items, with their public labels or placeholders and attributes.

#include <array>
#include <cmath>

#include "core/ai/pseudonymizer.h"
#include "core/ai/reference_lists.h"
#include "core/ai/validate.h"
#include "core/json/record_codec.h"
#include "core/records/host_codecs.h"

namespace nolt_ai::pseudonymizer {
namespace {

using nolt_schema::domain::ApplicationIdentity;
using nolt_schema::domain::SignatureKind;
using nolt_schema::domain::SigningStatus;
using wire::EntityKind;

// app_key indexes both name tables by the enum's numeric value. The entries must follow the order
// of the enum and cover each of its values, since an index past the end is undefined behaviour.
constexpr std::array<std::string_view, 4> kStatusNames = {"Unknown", "Trusted", "Unsigned", "Invalid"};
constexpr std::array<std::string_view, 6> kKindNames = {"Unknown",     "AdHoc",    "ApplePlatform",
                                                        "DeveloperId", "AppStore", "WindowsAuthenticode"};

// Values the gate accepts for the two category attributes; anything else
// from a profile would make the whole case unsendable, so it is left out.
// clang-format off
constexpr std::array<std::string_view, 7> kAppCategories = {
    "browser", "communication", "developer", "office", "remote_access", "utility", "unknown"};
constexpr std::array<std::string_view, 7> kDomainCategories = {
    "cdn", "cloud_storage", "file_transfer", "other", "paste", "tunnel", "webhook"};
// clang-format on

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view v) {
  for (auto w : words) {
    if (w == v) return true;
  }
  return false;
}

// The view points into the argument's string, so it must not outlive that optional. An absent
// value and an empty one look the same to the caller.
std::string_view text_or_empty(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

void join(std::string& out, std::string_view part, char sep) {
  out += part;
  out += sep;
}

// The NUL after each field keeps neighbouring fields from running together. The display name is
// not part of the key, so identities that differ only in that name get the same key, while a
// different path or signing status gives another one.
std::string app_key(const ApplicationIdentity& id) {
  std::string key;
  join(key, id.stable_id, '\0');
  join(key, text_or_empty(id.bundle_id), '\0');
  join(key, text_or_empty(id.team_identifier), '\0');
  join(key, text_or_empty(id.signing_identifier), '\0');
  join(key, text_or_empty(id.executable_path), '\0');
  join(key, kStatusNames[static_cast<std::size_t>(id.signing_status)], '\0');
  key += kKindNames[static_cast<std::size_t>(id.signature_kind)];
  return key;
}

// Shannon entropy in bits over the byte frequencies.
double entropy(std::string_view text) {
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : text) ++counts[c];
  double bits = 0;
  for (std::size_t n : counts) {
    // A count of zero must be skipped: log2(0) is minus infinity, and zero times that would turn
    // the whole sum into NaN.
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(text.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// The bounds belong to the upper bucket. "aabb" has 1 bit and is low, "abcd" has exactly 2 bits
// and is medium. A label of n bytes holds at most log2(n) bits, so 11 bytes reach about 3.46 and
// cannot be high; 12 distinct bytes reach about 3.58 and are.
std::string_view entropy_bucket(std::string_view label) {
  if (label.empty()) return "low";
  const double bits = entropy(label);
  if (bits < 2.0) return "low";
  if (bits < 3.5) return "medium";
  return "high";
}

// A raw byte above 127 counts as well as the encoded form. The search covers the whole host
// because the encoded label need not come first, and lower-casing lets "XN--" match.
bool looks_punycode(std::string_view host) {
  for (unsigned char c : host) {
    if (c > 127) return true;
  }
  return nolt_catalog::unicode_lower(host).find("xn--") != std::string::npos;
}

}  // namespace

// A value stays readable only if the caller found a public label, the mask does not match the
// value, and a catalog application not marked sensitive carries it. If one of these fails, the
// value is replaced by its alias. Absent values get no attribute at all.
wire::Attributes Pseudonymizer::identity_attributes(const std::optional<std::string>& bundle,
                                                    const std::optional<std::string>& team,
                                                    const std::optional<std::string>& signing_id, bool is_public) {
  struct Item {
    const std::optional<std::string>& value;
    std::string_view name;
    std::string_view kind;
    bool by_team;
  };
  const Item items[] = {
      {bundle, "bundle_id", "BUNDLE", false},
      {team, "team_identifier", "TEAM", true},
      {signing_id, "signing_identifier", "SIGN_ID", false},
  };
  wire::Attributes attrs;
  for (const auto& item : items) {
    if (!item.value) continue;
    const std::string& v = *item.value;
    bool plain = is_public && !mask_.matches(v);
    if (plain) {
      // Starts again from false, so the catalog has to confirm the value; a public label alone is
      // not enough.
      plain = false;
      for (const auto& app : catalog_.applications()) {
        // The signing identifier has no catalog field of its own here and is compared with the
        // bundle ids, like the bundle id itself.
        if (!app.sensitive && (item.by_team ? app.team_id : app.bundle_id) == v) plain = true;
      }
    }
    attrs[std::string(item.name)] = plain ? v : alias(item.kind, v);
  }
  return attrs;
}

// Any status other than trusted ends the search at once, so a bundle id alone never earns a public
// name. The catalog is asked first and the platform tool list only when it has no answer.
std::optional<std::string> Pseudonymizer::public_label(SigningStatus status, SignatureKind kind,
                                                       const std::optional<std::string>& bundle,
                                                       const std::optional<std::string>& team,
                                                       const std::optional<std::string>& path,
                                                       std::string_view display) const {
  if (status != SigningStatus::trusted) return std::nullopt;
  std::optional<std::string> label;
  if (bundle) {
    label = catalog_.public_app(*bundle, team ? std::optional<std::string_view>(*team) : std::nullopt, mask_);
  }
  if (!label) label = platform_tool_label(kind, path, bundle, team, mask_);
  // The mask has the last word: a display name it matches removes the label whichever list
  // supplied it.
  if (label && mask_.matches(display)) return std::nullopt;
  return label;
}

nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::app_entity(const ApplicationIdentity* identity) {
  if (identity == nullptr) return entity(EntityKind::app, "unknown application", std::nullopt, {});
  const ApplicationIdentity& id = *identity;
  // Falls back from display name to bundle id to stable id, so there is a name for both the mask
  // check and remember_original.
  const std::string display = id.display_name ? *id.display_name : id.bundle_id ? *id.bundle_id : id.stable_id;
  auto label =
      public_label(id.signing_status, id.signature_kind, id.bundle_id, id.team_identifier, id.executable_path, display);
  wire::Attributes attrs;
  attrs["signing_status"] = std::string(signing_class(id.signing_status, id.signature_kind));
  if (id.executable_path) {
    // A map's merge keeps names that are already present, so the signing_status set above is not
    // replaced by one from the path attributes.
    attrs.merge(path_attributes(*id.executable_path));
    if (auto t = path_template(*id.executable_path)) attrs["path_template"] = std::move(*t);
  }
  attrs.merge(identity_attributes(id.bundle_id, id.team_identifier, id.signing_identifier, label.has_value()));
  // The category is looked up only for an application that received a public label.
  if (label && profiles_ != nullptr) {
    auto category = profiles_->app_category(id, catalog_);
    if (category && in(kAppCategories, *category)) attrs["app_category"] = std::move(*category);
  }
  auto made = entity(EntityKind::app, app_key(id), std::move(label), std::move(attrs));
  if (!made) return made;
  remember_original(*made, display);
  return made;
}

nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::parent_entity(
    const nolt_schema::host::ProcessRecord& record) {
  ApplicationIdentity id;
  // The start time joins the process id so that a reused id gives a different key, for example
  // "412:1000" and "412:9000".
  id.stable_id = std::to_string(record.process_id) + ":" + std::to_string(record.start_unix_ms);
  id.display_name = record.name;
  id.bundle_id = record.bundle_id;
  if (record.executable) {
    id.executable_path = record.executable->path;
    // Without a signature the status and kind keep the defaults of ApplicationIdentity.
    if (const auto& sig = record.executable->signature) {
      id.signing_status = sig->status;
      id.signature_kind = sig->signature_kind;
      id.signing_identifier = sig->signing_identifier;
      id.team_identifier = sig->team_identifier;
    }
  }
  auto made = app_entity(&id);
  if (!made || !record.executable) return made;
  // The id was returned by app_entity just above, and the loop below relies on the lookup finding
  // that entity.
  wire::Entity* e = find_entity(*made);
  for (auto& [name, value] : executable_attributes(*record.executable)) {
    // Unlike merge, this overwrites, so the executable's own attributes win over those app_entity
    // derived from the path.
    e->attrs.insert_or_assign(name, std::move(value));
  }
  return made;
}

// A process gets a label only when its executable has a signature record, because public_label
// needs a status to judge.
nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::child_entity(
    const nolt_schema::host::ProcessRecord& record) {
  wire::Attributes attrs;
  std::optional<std::string> label;
  std::optional<std::string> team;
  std::optional<std::string> signing_id;
  if (record.executable) {
    attrs = executable_attributes(*record.executable);
    if (auto t = path_template(record.executable->path)) attrs["path_template"] = std::move(*t);
    if (const auto& sig = record.executable->signature) {
      team = sig->team_identifier;
      signing_id = sig->signing_identifier;
      label =
          public_label(sig->status, sig->signature_kind, record.bundle_id, team, record.executable->path, record.name);
    }
  }
  attrs.merge(identity_attributes(record.bundle_id, team, signing_id, label.has_value()));
  std::string key = std::to_string(record.process_id) + ":" + std::to_string(record.start_unix_ms) + ":" + record.name +
                    ":" + std::string(text_or_empty(record.bundle_id)) + ":";
  // The stored form of the executable is part of the key, so the same process seen with different
  // executable details gets a different key.
  if (record.executable) key += nolt_store::json::write_stored(*record.executable);
  auto made = entity(EntityKind::process, std::move(key), std::move(label), std::move(attrs));
  if (!made) return made;
  remember_original(*made, record.name);
  return made;
}

// The address class is set for any address, while country and ASN need a public one. The country
// also needs the collector's enrichment capability and a known code; the ASN does not depend on
// that capability.
nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::ip_entity(
    const nolt_schema::domain::Destination& destination,
    const nolt_schema::domain::CollectorCapabilities& capabilities) {
  wire::Attributes attrs;
  const std::string_view cls = address_class(destination.ip_address);
  attrs["address_class"] = std::string(cls);
  const bool is_public = cls == "public";
  if (is_public && capabilities.destination_enrichment && destination.country_code &&
      features::country(*destination.country_code)) {
    attrs["country"] = *destination.country_code;
  }
  // Only a public address carries its ASN: the gate refuses it elsewhere.
  if (is_public && destination.autonomous_system_number && validate::asn_valid(*destination.autonomous_system_number)) {
    const std::uint64_t asn = *destination.autonomous_system_number;
    attrs["asn"] = asn;
    if (const auto op = validate::asn_operator(asn)) {
      attrs["asn_operator"] = std::string(op->name);
      attrs["asn_operator_class"] = std::string(op->operator_class);
    }
  }
  return entity(EntityKind::ip, destination.ip_address.to_string(), std::nullopt, std::move(attrs));
}

// The IP entity's id is part of the key as well as an attribute, so one host name reached at two
// addresses gives two keys, each tied to its own address.
nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::host_entity(std::string_view host,
                                                                           std::string_view ip_entity_id) {
  wire::Attributes attrs;
  attrs["ip_entity"] = std::string(ip_entity_id);
  if (auto tld = catalog_.tld(host)) attrs["tld"] = std::move(*tld);
  attrs["punycode"] = looks_punycode(host);
  if (const auto domain = catalog_.registrable_domain(host)) {
    // Only the first label of the registrable domain is measured: for "shop.example.com" with
    // domain "example.com" that is "example". The temporary string lives to the end of the
    // statement, and the bucket is a view of a literal.
    attrs["label_entropy_bucket"] = std::string(entropy_bucket(domain->substr(0, domain->find('.'))));
    attrs["imitates_popular_domain"] = catalog_.resembles_public_domain(host);
  }
  attrs["label_length"] = std::uint64_t{std::min(host.size(), kMaxHostLabelBytes)};
  const auto public_domain = catalog_.public_host(host, mask_);
  std::optional<std::string> category;
  if (public_domain && profiles_ != nullptr) category = profiles_->domain_purpose(*public_domain, catalog_);
  // The catalog is a fallback for a missing purpose only. A purpose outside the accepted list
  // leaves the attribute out and does not lead to a catalog lookup.
  if (!category) category = catalog_.category(host);
  if (category && in(kDomainCategories, *category)) attrs["domain_category"] = std::move(*category);

  std::optional<std::string> label;
  if (public_domain) {
    // prefix is a view into this string, so the string must stay alive until the aliases are made.
    // If the host cannot be normalized, the prefix stays empty and the label is the bare public
    // domain.
    const std::string normalized = nolt_catalog::PublicCatalog::normalized_host(host).value_or("");
    std::string_view prefix;
    if (std::string_view(normalized).ends_with(*public_domain)) {
      // For "a.b.example.com" and "example.com" this takes 15 - 11 = 4 bytes, "a.b.", and the loop
      // below trims it to "a.b".
      prefix = std::string_view(normalized).substr(0, normalized.size() - public_domain->size());
    }
    while (prefix.ends_with('.')) prefix.remove_suffix(1);
    if (prefix.empty()) {
      label = *public_domain;
    } else {
      std::string joined;
      for (const auto& a : tenant_label_aliases(*this, prefix)) {
        joined += a;
        joined += '.';
      }
      joined += *public_domain;
      // An overlong name gets no label instead of a cut one, since cutting the end would remove
      // the public domain.
      if (joined.size() <= kMaxHostLabelBytes) label = std::move(joined);
    }
  }
  std::string key(host);
  key += '\0';
  key += ip_entity_id;
  auto made = entity(EntityKind::host, std::move(key), std::move(label), std::move(attrs));
  if (!made) return made;
  remember_original(*made, std::string(host));
  return made;
}

// The second id is absent when the item has no program, and add_candidate then records an event
// without an object. Errors are wrapped again because the inner Result holds a different value
// type.
nolt_shared::Result<std::pair<std::string, std::optional<std::string>>, AnalysisError>
Pseudonymizer::launch_item_entities(const nolt_schema::host::LaunchItem& item) {
  auto made = entity(EntityKind::launch_item, item.label ? *item.label : item.identifier, std::nullopt, {});
  if (!made) return nolt_shared::err(made.error());
  std::optional<std::string> path_id;
  if (item.program) {
    auto path = entity(EntityKind::path, item.program->path, path_template(item.program->path),
                       executable_attributes(*item.program));
    if (!path) return nolt_shared::err(path.error());
    path_id = *path;
  }
  return std::make_pair(*made, path_id);
}

}  // namespace nolt_ai::pseudonymizer
