/*
 * Decides whether a case payload passes the closed vocabularies of the gate, as one yes or no.
 * validate_entities runs four stages in a fixed order: header, entities, events, findings. The
 * entity stage gathers the ids that events may name, and the event stage gathers the ids that
 * findings may cite, so the stages cannot be reordered. Those id sets hold views into the payload,
 * which must stay unchanged during the call. Labels are judged by entity kind, while attributes go
 * through a table that pairs a key with the kinds it may sit on and a check of its value.
 */
#include "core/ai/validate.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "core/ai/reference_lists.h"

namespace nolt_ai::validate {
namespace {

using wire::Attribute;
using wire::EntityKind;

// Compared whole and case-sensitively. Keep the array size equal to the number of words: a larger
// size would add empty views at the end, and an empty path segment, as in "/usr//bin", would then
// match.
constexpr std::array<std::string_view, 33> kPublicDirectoryTokens = {
    "Applications",  "Library",    "LaunchAgents",
    "LaunchDaemons", "Downloads",  "Documents",
    "Desktop",       "Caches",     "Application Support",
    "Preferences",   ".ssh",       "node_modules",
    "Contents",      "MacOS",      "Resources",
    "System",        "usr",        "bin",
    "sbin",          "lib",        "libexec",
    "etc",           "private",    "var",
    "tmp",           "folders",    "opt",
    "home",          "Users",      ".env",
    "id_rsa",        "id_ed25519", "credentials"};

// Accepted as app or process labels only beside "signing_status" "apple_platform".
constexpr std::array<std::string_view, 14> kPlatformPrograms = {
    "/usr/bin/curl", "curl", "/usr/bin/python3", "python3", "/usr/bin/osascript", "osascript", "/bin/sh", "sh",
    "/bin/bash",     "bash", "/bin/zsh",         "zsh",     "/sbin/launchd",      "launchd"};

struct AsnRow {
  std::uint64_t asn;
  AsnOperator op;
};
// An operator may own several rows, as amazon does, but a number should appear once, since the
// first match wins.
constexpr std::array<AsnRow, 10> kAsnOperators = {{
    {8075, {"microsoft", "cloud"}},
    {13335, {"cloudflare", "cdn"}},
    {14061, {"digitalocean", "cloud"}},
    {14618, {"amazon", "cloud"}},
    {15169, {"google", "cdn"}},
    {16276, {"ovh", "cloud"}},
    {16509, {"amazon", "cloud"}},
    {20940, {"akamai", "cdn"}},
    {24940, {"hetzner", "cloud"}},
    {54113, {"fastly", "cdn"}},
}};

constexpr std::uint64_t kMaxAsn = 4199999999;
constexpr std::uint64_t kAsTrans = 23456;
// Both ends are inside the refused range: 64495 and 131072 pass, 64496 and 131071 do not.
constexpr std::uint64_t kReservedAsnFirst = 64496;
constexpr std::uint64_t kReservedAsnLast = 131071;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view v) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Compares with ASCII digits directly, so the result does not depend on the locale and is defined
// for negative char values too.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 4 digits without a leading zero.
std::optional<std::uint32_t> case_number(std::string_view digits) {
  // The length cap keeps the sum below at 9999 or less, so it cannot overflow. Refusing a leading
  // zero gives each number one spelling and also rules out 0: "7" passes, "07" and "0" do not.
  if (digits.empty() || digits.size() > 4 || digits[0] == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

bool alias_of_kind(std::string_view text, std::string_view kind) {
  const auto a = is_alias(text);
  return a && a->kind == kind;
}

// The alias kind that a label of this entity kind must carry. Kinds match exactly, so a new entity
// kind needs its own word here before its aliases can pass.
std::string_view alias_kind_of(EntityKind k) {
  switch (k) {
    case EntityKind::app: return "APP";
    case EntityKind::host: return "HOST";
    case EntityKind::ip: return "IP";
    case EntityKind::path: return "PATH";
    case EntityKind::process: return "PROC";
    case EntityKind::team: return "TEAM";
    case EntityKind::launch_item: return "LABEL";
  }
  // Reached only by a value outside the enumerators. The empty result matches no alias, because
  // is_alias refuses an empty kind.
  return {};
}

// Returns null both when the key is absent and when its value is not text. The pointer leads into
// `attrs` and lasts only as long as that entry.
const std::string* text_attr(const wire::Attributes& attrs, std::string_view name) {
  const auto it = attrs.find(std::string(name));
  if (it == attrs.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

bool is_apple_platform(const wire::Entity& e) {
  const std::string* s = text_attr(e.attrs, "signing_status");
  return s != nullptr && *s == "apple_platform";
}

// A missing "address_class" counts as not public, so an ip entity that carries "asn" or "country"
// must also carry "address_class" "public".
bool is_public_address(const wire::Entity& e) {
  const std::string* s = text_attr(e.attrs, "address_class");
  return s != nullptr && *s == "public";
}

// The platform list counts only together with the entity's own signing status: "curl" marked
// "developer_id" passes only if the catalog permits that label.
bool rule_a(const wire::Entity& e, const nolt_catalog::PublicCatalog& catalog) {
  if (catalog.permits_app_label(e.label)) return true;
  return is_apple_platform(e) && in(kPlatformPrograms, e.label);
}

bool label_ok(const wire::Entity& e, const nolt_catalog::PublicCatalog& catalog) {
  const std::size_t cap = e.type == EntityKind::path ? kMaxPathLabelBytes : kMaxLabelBytes;
  if (e.label.size() > cap) return false;
  // Text with the form of an alias is decided here by its kind alone and never reaches the
  // catalog. "<HOST_3>" on an app fails, while an ip may be either "<IP_1>" or "<LAN_IP_1>".
  if (const auto a = is_alias(e.label)) {
    if (a->kind == alias_kind_of(e.type)) return true;
    return e.type == EntityKind::ip && a->kind == "LAN_IP";
  }
  switch (e.type) {
    case EntityKind::app:
    case EntityKind::process: return rule_a(e, catalog);
    case EntityKind::host: return is_public_host_label(e.label, catalog);
    case EntityKind::path: return is_path_template(e.label);
    // Ip, team and launch item labels have no literal form, so a written-out address is refused
    // even when it is public.
    default: return false;
  }
}

// Which entity kinds an attribute may appear on.
enum class On : std::uint8_t { kAny, kIp, kHost, kAppOrProcess };

bool kind_allowed(On on, EntityKind k) {
  switch (on) {
    case On::kAny: return true;
    case On::kIp: return k == EntityKind::ip;
    case On::kHost: return k == EntityKind::host;
    case On::kAppOrProcess: return k == EntityKind::app || k == EntityKind::process;
  }
  return false;
}

// Holds references only, so it must not outlive the call to entities_ok that builds it. The ip id
// set has to be complete before the first check runs.
struct Context {
  const wire::Payload& payload;
  const nolt_catalog::PublicCatalog& catalog;
  const std::set<std::string_view>& ip_entity_ids;
};

using Check = bool (*)(const Context&, const wire::Entity&, const Attribute&);

// A value of another type, such as a number or a flag, is refused rather than converted.
template <std::size_t N>
bool text_in(const Attribute& a, const std::array<std::string_view, N>& words) {
  const auto* s = std::get_if<std::string>(&a);
  return s != nullptr && in(words, *s);
}
bool is_flag(const Attribute& a) { return std::holds_alternative<bool>(a); }

// A catalog value of a non-sensitive application row.
bool catalog_bundle(const Context& c, std::string_view v) {
  // A sensitive row is skipped, not treated as a refusal: the scan goes on, and a value found only
  // on sensitive rows ends as false.
  for (const auto& app : c.catalog.applications()) {
    if (!app.sensitive && app.bundle_id == v) return true;
  }
  return false;
}
bool catalog_team(const Context& c, std::string_view v) {
  for (const auto& app : c.catalog.applications()) {
    if (!app.sensitive && app.team_id == v) return true;
  }
  return false;
}

// clang-format off
constexpr std::array<std::string_view, 5> kAddressClasses = {"public", "private", "loopback", "link_local",
                                                             "unknown"};
constexpr std::array<std::string_view, 7> kAppCategories = {
    "browser", "communication", "developer", "office", "remote_access", "utility", "unknown"};
constexpr std::array<std::string_view, 4> kOperatorClasses = {"cdn", "cloud", "hosting", "unknown"};
constexpr std::array<std::string_view, 7> kDomainCategories = {
    "cdn", "cloud_storage", "file_transfer", "other", "paste", "tunnel", "webhook"};
constexpr std::array<std::string_view, 9> kExtensions = {"app", "js", "json", "pdf",    "plist",
                                                         "py",  "sh", "txt",  "unknown"};
constexpr std::array<std::string_view, 3> kEntropyBuckets = {"low", "medium", "high"};
constexpr std::array<std::string_view, 4> kPathClasses = {"system", "temp", "user_writable", "unknown"};
// "apple_platform" is also the word that is_apple_platform looks for. Without it here, platform
// program labels would pass label_ok and then fail on their "signing_status".
constexpr std::array<std::string_view, 8> kSigningClasses = {
    "valid", "invalid", "adhoc", "unsigned", "app_store", "developer_id", "apple_platform", "unknown"};
// clang-format on

// ---- Attribute checks: (context, entity, value) -> accepted.

template <const auto& Words>
bool one_of(const Context&, const wire::Entity&, const Attribute& a) {
  // The word list is a template argument, so each list yields a plain function that fits the Check
  // pointer in the rule table.
  return text_in(a, Words);
}

bool any_flag(const Context&, const wire::Entity&, const Attribute& a) { return is_flag(a); }

bool check_asn(const Context&, const wire::Entity& e, const Attribute& a) {
  const auto* n = std::get_if<std::uint64_t>(&a);
  return n != nullptr && is_public_address(e) && asn_valid(*n);
}

// The operator word of the entity's own ASN.
bool check_asn_operator(const Context&, const wire::Entity& e, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  // Looks up the sibling "asn" attribute, so the result does not depend on which of the two is
  // visited first. With 13335 only "cloudflare" passes; with a number that has no row in
  // kAsnOperators, no operator word does.
  const auto it = e.attrs.find("asn");
  if (s == nullptr || it == e.attrs.end()) return false;
  const auto* n = std::get_if<std::uint64_t>(&it->second);
  if (n == nullptr) return false;
  const auto op = asn_operator(*n);
  return op && op->name == *s;
}

bool check_country(const Context&, const wire::Entity& e, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  return s != nullptr && is_public_address(e) && features::country(*s);
}

bool check_ip_entity(const Context& c, const wire::Entity&, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  // The id must belong to an entity of kind ip in the same payload; naming a host or an app fails.
  // The ip entity may stand before or after the host.
  return s != nullptr && c.ip_entity_ids.count(*s) > 0;
}

bool check_label_length(const Context&, const wire::Entity&, const Attribute& a) {
  const auto* n = std::get_if<std::uint64_t>(&a);
  // An upper bound only, with 253 itself allowed. The number is not compared with the label's
  // present size, which can differ once parts of a name are replaced by aliases.
  return n != nullptr && *n <= kMaxLabelLength;
}

bool check_path_template(const Context&, const wire::Entity&, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  return s != nullptr && is_path_template(*s);
}

// An alias of `Kind`, or an identifier of a non-sensitive catalog row.
template <const std::string_view& Kind, bool kByTeam>
bool alias_or_catalog(const Context& c, const wire::Entity&, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  if (s == nullptr) return false;
  // An alias of another kind is not refused at once; it still has to match a catalog identifier to
  // pass. kByTeam chooses which catalog column is searched.
  if (alias_of_kind(*s, Kind)) return true;
  return kByTeam ? catalog_team(c, *s) : catalog_bundle(c, *s);
}

// A single top-level label that the catalog's suffix data knows, as written.
bool check_tld(const Context& c, const wire::Entity&, const Attribute& a) {
  const auto* s = std::get_if<std::string>(&a);
  if (s == nullptr) return false;
  // The prefix turns the value into a whole host name for the lookup. The comparison after it
  // refuses a value that the catalog gives back in a different form.
  const auto tld = c.catalog.tld("example." + *s);
  return tld && *tld == *s;
}

// These are named constants because alias_or_catalog takes its kind as a reference template
// argument, which needs an object with static storage and cannot be a string literal.
constexpr std::string_view kBundleKind = "BUNDLE";
constexpr std::string_view kSignIdKind = "SIGN_ID";
constexpr std::string_view kTeamKind = "TEAM";

// One row of the attribute table. Both the kind test and the value check must accept, and a key
// without a row is refused.
struct AttributeRule {
  std::string_view key;
  On on;
  Check check;
};

// Every key an entity's "attrs" may hold, in byte order.
constexpr std::array<AttributeRule, 24> kAttributeRules = {{
    {"address_class", On::kAny, one_of<kAddressClasses>},
    {"app_category", On::kAny, one_of<kAppCategories>},
    {"asn", On::kIp, check_asn},
    {"asn_operator", On::kIp, check_asn_operator},
    {"asn_operator_class", On::kAny, one_of<kOperatorClasses>},
    {"bundle_id", On::kAppOrProcess, alias_or_catalog<kBundleKind, false>},
    {"country", On::kIp, check_country},
    {"domain_category", On::kAny, one_of<kDomainCategories>},
    {"extension", On::kAny, one_of<kExtensions>},
    {"hidden", On::kAny, any_flag},
    {"imitates_popular_domain", On::kHost, any_flag},
    {"ip_entity", On::kHost, check_ip_entity},
    {"label_entropy_bucket", On::kHost, one_of<kEntropyBuckets>},
    {"label_length", On::kAny, check_label_length},
    {"path_class", On::kAny, one_of<kPathClasses>},
    {"path_template", On::kAppOrProcess, check_path_template},
    {"punycode", On::kAny, any_flag},
    {"quarantined", On::kAny, any_flag},
    {"sensitive_file", On::kAny, any_flag},
    {"setuid", On::kAny, any_flag},
    {"signing_identifier", On::kAppOrProcess, alias_or_catalog<kSignIdKind, false>},
    {"signing_status", On::kAny, one_of<kSigningClasses>},
    {"team_identifier", On::kAppOrProcess, alias_or_catalog<kTeamKind, true>},
    {"tld", On::kAny, check_tld},
}};

bool attributes_ok(const Context& c, const wire::Entity& e) {
  // The cap is below the number of known keys, so an entity cannot carry all of them at once.
  if (e.attrs.size() > kMaxAttributes) return false;
  for (const auto& attr : e.attrs) {
    const std::string& key = attr.first;
    const auto rule = std::find_if(kAttributeRules.begin(), kAttributeRules.end(),
                                   [&](const AttributeRule& r) { return r.key == key; });
    if (rule == kAttributeRules.end()) return false;
    // The kind test comes first, so a check such as check_asn need not ask whether it was given an
    // ip.
    if (!kind_allowed(rule->on, e.type) || !rule->check(c, e, attr.second)) return false;
  }
  return true;
}

bool is_app_like(EntityKind k) { return k == EntityKind::app || k == EntityKind::process; }

bool header_ok(const wire::Payload& p, const nolt_catalog::PublicCatalog& catalog) {
  if (p.schema_version != wire::kSchemaVersion || p.contains_payload || p.contains_credentials) {
    return false;
  }
  // The versions must be equal, not merely compatible, because labels and attributes are then
  // judged against this very catalog.
  if (p.allowlist_version != catalog.version()) return false;
  if (p.entities.empty() || p.entities.size() > kMaxEntities) return false;
  if (p.events.size() > kMaxEvents || p.findings.size() > kMaxFindings) return false;
  // An explain case needs at least one finding and a clues case at least one event. An explain
  // case without events passes here.
  if (p.mode == wire::CaseKind::explain && p.findings.empty()) return false;
  return !(p.mode == wire::CaseKind::clues && p.events.empty());
}

bool entities_ok(const wire::Payload& p, const nolt_catalog::PublicCatalog& catalog,
                 std::set<std::string_view>& entity_ids) {
  // A first pass gathers the ip ids, so a host may refer to an ip listed after it. The form and
  // uniqueness of the ids are tested in the second pass.
  std::set<std::string_view> ip_ids;
  for (const auto& e : p.entities) {
    if (e.type == EntityKind::ip) ip_ids.insert(e.id);
  }
  const Context c{p, catalog, ip_ids};
  std::map<std::string_view, EntityKind> label_kinds;
  for (const auto& e : p.entities) {
    // insert reports false for an id already present, so a duplicate fails here. The set filled on
    // the way is what events_ok later resolves subjects and objects against.
    if (!is_case_id(e.id, 'n') || !entity_ids.insert(e.id).second) return false;
    if (!label_ok(e, catalog)) return false;
    // One label may stand for several entities only if they agree in kind, with app and process
    // counted as one. The same text as a host and then as an app fails.
    auto [it, fresh] = label_kinds.try_emplace(e.label, e.type);
    if (!fresh) {
      if (it->second != e.type && !(is_app_like(it->second) && is_app_like(e.type))) return false;
      // Only app and process can replace each other here, so storing the latest kind does not
      // widen what a later entity may be.
      it->second = e.type;
    }
    if (!attributes_ok(c, e)) return false;
  }
  return true;
}

bool events_ok(const wire::Payload& p, const std::set<std::string_view>& entity_ids,
               std::set<std::string_view>& event_ids) {
  for (const auto& ev : p.events) {
    if (!is_case_id(ev.id, 'e') || !event_ids.insert(ev.id).second) return false;
    if (entity_ids.count(ev.subject) == 0) return false;
    // The object is optional and is tested only when present, whereas the subject must always
    // resolve.
    if (ev.object && entity_ids.count(*ev.object) == 0) return false;
    if (ev.t_rel_s > kMaxRelativeSeconds) return false;
    if (ev.bytes_bucket && *ev.bytes_bucket > kMaxBytesBucket) return false;
  }
  return true;
}

// Runs after the events, so a finding may cite them in any order. A finding without event ids
// passes, and a repeated id counts again toward the limit.
bool findings_ok(const wire::Payload& p, const std::set<std::string_view>& event_ids) {
  std::set<std::string_view> finding_ids;
  for (const auto& f : p.findings) {
    if (!is_case_id(f.id, 'r') || !finding_ids.insert(f.id).second) return false;
    if (!rule_allowed(f.rule_id)) return false;
    if (f.event_ids.size() > kMaxEventIdsPerFinding) return false;
    for (const auto& id : f.event_ids) {
      if (event_ids.count(id) == 0) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Alias> is_alias(std::string_view text) {
  // The size test comes first because front and back need a non-empty view and the subtraction
  // below needs two bytes.
  if (text.size() < 2 || text.front() != '<' || text.back() != '>') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  // Splitting at the last "_" lets a kind contain underscores: "<LAN_IP_2>" gives kind "LAN_IP"
  // and number 2. A separator at position 0, as in "<_5>", would leave no kind and is refused.
  const std::size_t sep = inner.rfind('_');
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view kind = inner.substr(0, sep);
  for (char c : kind) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  }
  const auto n = case_number(inner.substr(sep + 1));
  if (!n) return std::nullopt;
  // The kind still points into the caller's text, so the result must not outlive it.
  return Alias{kind, *n};
}

bool is_case_id(std::string_view text, char prefix) {
  // The empty test guards text[0]. With prefix 'n', "n12" passes; "n" and "n012" fail in
  // case_number.
  return !text.empty() && text[0] == prefix && case_number(text.substr(1)).has_value();
}

std::span<const std::string_view> public_directory_tokens() { return kPublicDirectoryTokens; }

bool is_public_directory_token(std::string_view component) { return in(kPublicDirectoryTokens, component); }

bool is_path_template(std::string_view text) {
  if (text == "~") return true;
  if (text.size() > kMaxTemplateBytes) return false;
  std::string_view rest;
  if (text.starts_with("~/")) {
    rest = text.substr(2);
  } else if (text.starts_with("/")) {
    rest = text.substr(1);
  } else {
    return false;
  }
  std::size_t segments = 0;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, and substr then takes all that is left. An empty
    // segment is no token, so "/", "~/", a doubled slash and a trailing slash all fail.
    const std::string_view seg = rest.substr(0, slash);
    if (++segments > kMaxTemplateSegments) return false;
    // "<DIR_1>.app" passes because the part before the suffix is an alias; a literal bundle name
    // does not. "." and ".." are not tokens either, so a template cannot climb.
    const bool ok = is_public_directory_token(seg) || alias_of_kind(seg, "DIR") || alias_of_kind(seg, "FILE") ||
                    (seg.size() >= 4 && seg.ends_with(".app") && alias_of_kind(seg.substr(0, seg.size() - 4), "DIR"));
    if (!ok) return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool is_public_host_label(std::string_view label, const nolt_catalog::PublicCatalog& catalog) {
  if (catalog.permits_host_label(label)) return true;
  // Split points in increasing order: every part before must be a TENANT alias.
  std::size_t from = 0;
  // For "<TENANT_1>.example.com", if the whole is not permitted, the first dot is at 10, the part
  // before it is a TENANT alias, and "example.com" is looked up. Each round moves `from` past a
  // dot, so the loop ends. A plain word in front of a dot stops it with false.
  for (;;) {
    const std::size_t dot = label.find('.', from);
    if (dot == std::string_view::npos) return false;
    if (!alias_of_kind(label.substr(from, dot - from), "TENANT")) return false;
    if (catalog.permits_host_label(label.substr(dot + 1))) return true;
    from = dot + 1;
  }
}

std::optional<AsnOperator> asn_operator(std::uint64_t number) {
  for (const auto& row : kAsnOperators) {
    if (row.asn == number) return row.op;
  }
  return std::nullopt;
}

bool asn_valid(std::uint64_t number) {
  if (number == 0 || number > kMaxAsn || number == kAsTrans) return false;
  return number < kReservedAsnFirst || number > kReservedAsnLast;
}

nolt_shared::Result<void, AnalysisError> validate_entities(const wire::Payload& payload,
                                                           const nolt_catalog::PublicCatalog& catalog) {
  std::set<std::string_view> entity_ids;
  std::set<std::string_view> event_ids;
  // && stops at the first failing stage, so a later one never reads a half-filled id set.
  const bool ok = header_ok(payload, catalog) && entities_ok(payload, catalog, entity_ids) &&
                  events_ok(payload, entity_ids, event_ids) && findings_ok(payload, event_ids);
  if (!ok) return nolt_shared::err(AnalysisError::invalid_request());
  return {};
}

}  // namespace nolt_ai::validate
