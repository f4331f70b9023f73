/*
 * Maps an observed identity to a text id and merges its descriptive fields with those remembered
 * under that id. resolve derives the id first if none was supplied, then either stores a new cache
 * entry or runs the field pairs through for_each_descriptive_field in both directions. Entries
 * stay until clear().
 */
#include "core/identity/identity_resolver.h"

#include "core/schema/windows_identity.h"

namespace nolt_identity {
namespace {

namespace domain = nolt_schema::domain;

// The descriptive fields, as members of both the identity and the cache entry.
template <typename F>
void for_each_descriptive_field(domain::ApplicationIdentity& identity, auto& cached, F&& f) {
  // Lists the fields that are remembered. Fields left out, such as process_id, are neither stored
  // nor filled in, so a new cached field has to be added here as well as to CachedIdentity.
  f(identity.display_name, cached.display_name);
  f(identity.bundle_id, cached.bundle_id);
  f(identity.executable_path, cached.executable_path);
  f(identity.signing_identifier, cached.signing_identifier);
  f(identity.team_identifier, cached.team_identifier);
  f(identity.binary_identifier, cached.binary_identifier);
  f(identity.version, cached.version);
}

}  // namespace

std::string derive_stable_id(const domain::ApplicationIdentity& identity) {
  // Both Windows ids must be present and accepted as a pair; otherwise the next rules decide. The
  // prefix of each result keeps equal text from different sources apart.
  if (identity.windows_package_family_name && identity.windows_app_user_model_id &&
      nolt_schema::windows_identity::is_windows_packaged_app_id(*identity.windows_package_family_name,
                                                                *identity.windows_app_user_model_id)) {
    return "windows-app:" + *identity.windows_app_user_model_id;
  }
  if (identity.binary_identifier) return "binary:" + *identity.binary_identifier;
  if (identity.team_identifier && identity.signing_identifier) {
    return "signed:" + *identity.team_identifier + ":" + *identity.signing_identifier;
  }
  if (identity.bundle_id) return "bundle:" + *identity.bundle_id;
  if (identity.executable_path) return "path:" + *identity.executable_path;
  if (identity.process_instance_id) return "process:" + *identity.process_instance_id;
  if (identity.process_id) return "pid:" + std::to_string(*identity.process_id);
  return std::string(kUnknownApplication);
}

domain::ApplicationIdentity IdentityResolver::resolve(domain::ApplicationIdentity identity) {
  // Runs before the cache can fill anything, so the id rests on the incoming fields alone. The
  // same application seen first with a bundle id and later also with a binary id gets two entries.
  if (identity.stable_id.empty()) identity.stable_id = derive_stable_id(identity);
  auto found = cache_.find(std::string_view(identity.stable_id));
  if (found == cache_.end()) {
    CachedIdentity cached;
    for_each_descriptive_field(identity, cached, [](const auto& incoming, auto& stored) { stored = incoming; });
    cache_.emplace(identity.stable_id, std::move(cached));
    return identity;
  }
  // A field that is present replaces the stored value; a missing one is filled from it, and stays
  // missing if neither side has it.
  for_each_descriptive_field(identity, found->second, [](auto& incoming, auto& stored) {
    if (incoming) {
      stored = incoming;
    } else {
      incoming = stored;
    }
  });
  return identity;
}

void IdentityResolver::clear() { cache_.clear(); }

}  // namespace nolt_identity
