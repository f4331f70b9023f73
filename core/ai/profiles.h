#pragma once

// The public profile cache: for one day, what the embedded catalog says about
// well-known applications (their category) and public domains (their
// purpose) that this computer's flows used, so that a case can tell the model
// what kind of program it is about without saying which one. Oldest first, at
// most 2,048 profiles, one per key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ai/pseudonymizer.h"
#include "core/catalog/always_mask.h"
#include "core/catalog/public_catalog.h"
#include "core/schema/domain.h"
#include "core/json/json_error.h"

namespace nolt_ai::profiles {

inline constexpr std::size_t kMaxProfiles = 2048;
inline constexpr std::int64_t kProfileLifetimeMs = 86'400'000;

struct ApplicationProfile {
  std::string bundle;
  std::string team;
  std::optional<std::uint32_t> major_version;
  std::string category;
  friend bool operator==(const ApplicationProfile&, const ApplicationProfile&) = default;
};

struct DomainProfile {
  std::string registrable_domain;
  std::optional<std::string> purpose;
  friend bool operator==(const DomainProfile&, const DomainProfile&) = default;
};

using Profile = std::variant<ApplicationProfile, DomainProfile>;

struct CachedProfile {
  std::string key;
  std::string catalog_version;
  std::int64_t expires_at = 0;
  Profile profile;

  // The stored compact JSON form and its strict whole-text reader.
  std::string to_json() const;
  static nolt_store::json::JsonResult<CachedProfile> from_json(std::string_view text);

  friend bool operator==(const CachedProfile&, const CachedProfile&) = default;
};

// Returns the major version of a version text: the decimal value of the part
// before the first "." when it is 1 to 6 ASCII digits, else none.
std::optional<std::uint32_t> major_version(const std::optional<std::string>& version);

class PublicProfileCache : public pseudonymizer::ProfileView {
 public:
  PublicProfileCache() = default;
  explicit PublicProfileCache(std::vector<CachedProfile> profiles) : profiles_(std::move(profiles)) {}

  // Drops profiles that are no longer current, keeps the newest 2,048, then
  // adds the application and destination profiles of `flows` in order.
  void remember(std::span<const nolt_schema::domain::NetworkFlow> flows, const nolt_catalog::PublicCatalog& catalog,
                const nolt_catalog::AlwaysMask& mask, std::int64_t now);
  // Drops profiles that are no longer current and keeps the newest 2,048.
  void retain_current(const nolt_catalog::PublicCatalog& catalog, const nolt_catalog::AlwaysMask& mask,
                      std::int64_t now);
  void clear() { profiles_.clear(); }

  // Returns the category of the oldest matching application profile.
  std::optional<std::string> lookup(const nolt_schema::domain::ApplicationIdentity& identity,
                                    const nolt_catalog::PublicCatalog& catalog) const;

  std::optional<std::string> app_category(const nolt_schema::domain::ApplicationIdentity& identity,
                                          const nolt_catalog::PublicCatalog& catalog) const override {
    return lookup(identity, catalog);
  }
  std::optional<std::string> domain_purpose(std::string_view domain,
                                            const nolt_catalog::PublicCatalog& catalog) const override;

  const std::vector<CachedProfile>& profiles() const { return profiles_; }
  std::vector<CachedProfile>& profiles() { return profiles_; }

  friend bool operator==(const PublicProfileCache& a, const PublicProfileCache& b) {
    return a.profiles_ == b.profiles_;
  }

 private:
  void add(std::string key, Profile profile, const nolt_catalog::PublicCatalog& catalog, std::int64_t now);
  void keep_newest();

  std::vector<CachedProfile> profiles_;
};

}  // namespace nolt_ai::profiles
