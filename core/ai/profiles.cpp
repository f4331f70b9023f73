/*
 * Stores what the public catalog says about applications and domains as profiles, and converts
 * them to and from strict JSON. remember prunes the list through retain_current, then appends
 * through add, so the vector runs from oldest to newest and its front is where eviction happens.
 * An entry counts as current while its catalog version, its expiry time, the mask and the
 * catalog's present answer all agree. The two lookups take no clock and no mask: they compare the
 * catalog version only, so expiry and mask changes take effect when retain_current or remember
 * runs.
 */
#include "core/ai/profiles.h"

#include <algorithm>
#include <utility>

#include "core/json/record_codec.h"
#include "core/json/tagged.h"
#include "shared/base/saturating.h"

namespace nolt_store::json {

template <>
struct RecordCodec<nolt_ai::profiles::ApplicationProfile> {
  using T = nolt_ai::profiles::ApplicationProfile;
  static constexpr std::string_view kName = "Application";
  static constexpr std::string_view kExpecting = "struct variant Profile::Application";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::bundle>("bundle"),
      field<&T::team>("team"),
      field<&T::major_version, Optional<StrictUInt<std::uint32_t>>>("major_version"),
      field<&T::category>("category"),
  };
};

template <>
struct RecordCodec<nolt_ai::profiles::DomainProfile> {
  using T = nolt_ai::profiles::DomainProfile;
  static constexpr std::string_view kName = "Domain";
  static constexpr std::string_view kExpecting = "struct variant Profile::Domain";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::registrable_domain>("registrable_domain"),
      field<&T::purpose>("purpose"),
  };
};

// {"kind":"application"|"domain", …the variant's members}.
struct ProfileForm {
  using value_type = nolt_ai::profiles::Profile;
  // The order must follow the alternatives of Profile, because write passes v.index() and
  // variant_from takes 0 for the application. Swapping the names alone would store a domain under
  // "application".
  static constexpr std::string_view kVariants[] = {"application", "domain"};
  static constexpr InternalTagging kTagging{"internally tagged enum Profile", "kind", kVariants};

  // Puts the variant's members in the same record as "kind", with no nested object, by walking the
  // field table that the variant's own codec uses. A member added to that table is therefore
  // written here too.
  static void write(RecordWriter& w, const value_type& v) {
    begin_internally_tagged(w, kTagging, v.index());
    if (const auto* app = std::get_if<nolt_ai::profiles::ApplicationProfile>(&v)) {
      for (const auto& f : RecordCodec<nolt_ai::profiles::ApplicationProfile>::kFields) {
        w.key(f.key);
        f.write(w, *app);
      }
    } else {
      const auto& domain = std::get<nolt_ai::profiles::DomainProfile>(v);
      for (const auto& f : RecordCodec<nolt_ai::profiles::DomainProfile>::kFields) {
        w.key(f.key);
        f.write(w, domain);
      }
    }
    w.end_record();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    auto tagged = read_internally_tagged(r, kTagging);
    if (!tagged) return err(std::move(tagged).error());
    // This path has a reader at hand and passes the variant's error through r.fix; from_content
    // has none and returns the error unchanged.
    if (auto s = variant_from(*tagged, out); !s) return err(r.fix(std::move(s).error()));
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    auto tagged = internally_tagged_from_content(c, kTagging);
    if (!tagged) return err(std::move(tagged).error());
    return variant_from(*tagged, out);
  }

 private:
  // Decodes into a temporary first, so `out` keeps its old value when the content is refused.
  template <typename V>
  static JsonStatus take(Content& rest, value_type& out) {
    auto v = value_from_content<V>(rest);
    if (!v) return err(std::move(v).error());
    out = std::move(*v);
    return {};
  }
  static JsonStatus variant_from(TaggedRest& tagged, value_type& out) {
    // Index 0 is the application and every other index is read as a domain, so a third alternative
    // would need its own branch here and in write.
    if (tagged.variant == 0) return take<nolt_ai::profiles::ApplicationProfile>(tagged.rest, out);
    return take<nolt_ai::profiles::DomainProfile>(tagged.rest, out);
  }
};

template <>
struct RecordCodec<nolt_ai::profiles::CachedProfile> {
  using T = nolt_ai::profiles::CachedProfile;
  static constexpr std::string_view kName = "CachedProfile";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // The variant names ProfileForm explicitly, which makes "profile" a nested record with its own
  // "kind" beside the other three members.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::key>("key"),
      field<&T::catalog_version>("catalog_version"),
      field<&T::expires_at>("expires_at"),
      field<&T::profile, ProfileForm>("profile"),
  };
};

}  // namespace nolt_store::json

namespace nolt_ai::profiles {
namespace {

using nolt_schema::domain::ApplicationIdentity;
using nolt_schema::domain::SigningStatus;

// Six digits give at most 999999, so the sum in major_version cannot overflow 32 bits.
constexpr std::size_t kMaxMajorDigits = 6;

// Asks the catalog again instead of relying on the stored answer, so a profile also goes when the
// mask now covers it or its category or purpose has changed.
bool is_current(const CachedProfile& p, const nolt_catalog::PublicCatalog& catalog,
                const nolt_catalog::AlwaysMask& mask, std::int64_t now) {
  // The expiry moment itself is already too late: a profile added at 1,000 expires at 86,401,000,
  // is kept at 86,400,999 and is dropped at 86,401,000.
  if (p.catalog_version != catalog.version() || now >= p.expires_at) return false;
  if (const auto* app = std::get_if<ApplicationProfile>(&p.profile)) {
    if (!catalog.public_app(app->bundle, app->team, mask)) return false;
    // known_app takes no mask, so the public_app test above is the one that applies it; the row is
    // fetched only to compare categories.
    const nolt_catalog::PublicApp* row = catalog.known_app(app->bundle, app->team);
    return row != nullptr && row->category == app->category;
  }
  const auto& domain = std::get<DomainProfile>(p.profile);
  const auto host = catalog.public_host(domain.registrable_domain, mask);
  // The stored name must still map to itself. If public_host now reduces it to another domain, the
  // profile is dropped.
  return host && *host == domain.registrable_domain && catalog.category(domain.registrable_domain) == domain.purpose;
}

// remember and lookup dereference both ids with no further check, so this test has to come first.
// It asks only that the ids are present; an empty text passes.
bool trusted_with_ids(const ApplicationIdentity& identity) {
  return identity.signing_status == SigningStatus::trusted && identity.bundle_id && identity.team_identifier;
}

}  // namespace

std::string CachedProfile::to_json() const { return nolt_store::json::write_stored(*this); }

nolt_store::json::JsonResult<CachedProfile> CachedProfile::from_json(std::string_view text) {
  return nolt_store::json::read_stored<CachedProfile>(text);
}

std::optional<std::uint32_t> major_version(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  const std::string_view text = *version;
  // Without a dot, find returns npos and substr yields the whole text. "17.4.1" gives 17, "007"
  // gives 7, and ".5", "v2" and "1234567" give none.
  const std::string_view part = text.substr(0, text.find('.'));
  if (part.empty() || part.size() > kMaxMajorDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Relies on the vector being in order of age: with 2,050 profiles the first two are erased.
void PublicProfileCache::keep_newest() {
  if (profiles_.size() > kMaxProfiles) {
    profiles_.erase(profiles_.begin(),
                    profiles_.begin() + static_cast<std::ptrdiff_t>(profiles_.size() - kMaxProfiles));
  }
}

void PublicProfileCache::retain_current(const nolt_catalog::PublicCatalog& catalog,
                                        const nolt_catalog::AlwaysMask& mask, std::int64_t now) {
  // Pruning comes before the size cut, so stale profiles do not take places among the newest 2,048
  // that current ones could keep.
  std::erase_if(profiles_, [&](const CachedProfile& p) { return !is_current(p, catalog, mask, now); });
  keep_newest();
}

void PublicProfileCache::add(std::string key, Profile profile, const nolt_catalog::PublicCatalog& catalog,
                             std::int64_t now) {
  // Removing the old entry and appending a new one keeps keys unique, moves a refreshed profile to
  // the newest end and restarts its lifetime.
  std::erase_if(profiles_, [&](const CachedProfile& p) { return p.key == key; });
  // Runs after the duplicate is gone, so refreshing a key in a full cache evicts nothing else. It
  // frees a single place, which is enough because remember has already cut the list to the limit.
  if (profiles_.size() >= kMaxProfiles) profiles_.erase(profiles_.begin());
  profiles_.push_back(CachedProfile{std::move(key), catalog.version(),
                                    nolt_shared::saturating_add(now, kProfileLifetimeMs), std::move(profile)});
}

void PublicProfileCache::remember(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                  const nolt_catalog::PublicCatalog& catalog, const nolt_catalog::AlwaysMask& mask,
                                  std::int64_t now) {
  retain_current(catalog, mask, now);
  for (const auto& flow : flows) {
    // The application and the destination are handled independently, so one flow can add two
    // profiles, one, or none.
    if (flow.application && trusted_with_ids(*flow.application)) {
      const std::string& bundle = *flow.application->bundle_id;
      const std::string& team = *flow.application->team_identifier;
      const nolt_catalog::PublicApp* row = catalog.known_app(bundle, team);
      if (catalog.public_app(bundle, team, mask) && row != nullptr) {
        const auto m = major_version(flow.application->version);
        // Only the major version enters the key: 17.1 and 17.4 share one entry, 18.0 gets another,
        // and versions that major_version cannot read share "unknown".
        std::string key = "app:" + bundle + ":" + team + ":" + (m ? std::to_string(*m) : std::string("unknown"));
        add(std::move(key), ApplicationProfile{bundle, team, m, row->category}, catalog, now);
      }
    }
    if (flow.destination.hostname) {
      if (auto domain = catalog.public_host(*flow.destination.hostname, mask)) {
        auto purpose = catalog.category(*domain);
        // Key and profile hold the domain that public_host returned, not the flow's hostname, so
        // hosts reduced to the same domain refresh one entry.
        add("domain:" + *domain, DomainProfile{*domain, std::move(purpose)}, catalog, now);
      }
    }
  }
}

std::optional<std::string> PublicProfileCache::lookup(const ApplicationIdentity& identity,
                                                      const nolt_catalog::PublicCatalog& catalog) const {
  if (!trusted_with_ids(identity) || profiles_.empty()) return std::nullopt;
  const auto m = major_version(identity.version);
  for (const auto& p : profiles_) {
    const auto* app = std::get_if<ApplicationProfile>(&p.profile);
    // Comparing the optionals makes an unreadable version match only a profile stored without one;
    // it does not act as a wildcard.
    if (app != nullptr && p.catalog_version == catalog.version() && app->bundle == *identity.bundle_id &&
        app->team == *identity.team_identifier && app->major_version == m) {
      return app->category;
    }
  }
  return std::nullopt;
}

std::optional<std::string> PublicProfileCache::domain_purpose(std::string_view domain,
                                                              const nolt_catalog::PublicCatalog& catalog) const {
  for (const auto& p : profiles_) {
    const auto* d = std::get_if<DomainProfile>(&p.profile);
    // The comparison is exact, so callers pass the domain in the form public_host returns. An
    // empty result can mean either that no profile matched or that the matching one has no
    // purpose.
    if (d != nullptr && p.catalog_version == catalog.version() && d->registrable_domain == domain) return d->purpose;
  }
  return std::nullopt;
}

}  // namespace nolt_ai::profiles
