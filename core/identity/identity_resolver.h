#pragma once

// Gives every application identity a stable application id and keeps the
// descriptive fields of one application consistent across observations.
// Not thread-safe: the core calls it only from the thread that holds the core
// handle.

#include <optional>
#include <string>
#include <unordered_map>

#include "shared/base/seeded_hash.h"
#include "core/schema/domain.h"

namespace nolt_identity {

// The id every identity without any usable field shares.
inline constexpr std::string_view kUnknownApplication = "unknown-application";

// Returns the stable id derived from the identity's fields, by the fixed
// priority: Windows app, binary, team and signing id, bundle, path, process
// instance, process id, then "unknown-application".
std::string derive_stable_id(const nolt_schema::domain::ApplicationIdentity& identity);

class IdentityResolver {
 public:
  // Returns the identity with a stable id (derived when it arrived empty) and
  // every descriptive field it lacks filled with the latest value seen for
  // that id; records the fields it carries.
  nolt_schema::domain::ApplicationIdentity resolve(nolt_schema::domain::ApplicationIdentity identity);

  // Forgets every cached identity.
  void clear();

  std::size_t size() const { return cache_.size(); }

 private:
  // The latest value seen of each descriptive field of one application.
  struct CachedIdentity {
    std::optional<std::string> display_name;
    std::optional<std::string> bundle_id;
    std::optional<std::string> executable_path;
    std::optional<std::string> signing_identifier;
    std::optional<std::string> team_identifier;
    std::optional<std::string> binary_identifier;
    std::optional<std::string> version;
  };

  std::unordered_map<std::string, CachedIdentity, nolt_shared::SeededHash, nolt_shared::TextEqual> cache_;
};

}  // namespace nolt_identity
