#pragma once

// Turns local evidence (findings, flows, host changes) into a bounded,
// pseudonymized case: every identifying value that the public catalog does
// not vouch for becomes a case-local placeholder such as <APP_1> or a class.
// The LocalMap of what each placeholder stands for stays on the machine and
// puts the values back into the texts of the provider's answer.
//
// One Pseudonymizer per prepared request, used by one thread; the catalog,
// the always-mask list and the profile view are only read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ai/analysis_error.h"
#include "core/ai/host_candidates.h"
#include "core/ai/wire.h"
#include "core/catalog/always_mask.h"
#include "core/catalog/public_catalog.h"
#include "core/schema/domain.h"
#include "core/schema/finding.h"
#include "core/schema/host.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"
#include "shared/base/uuid.h"

namespace nolt_ai::pseudonymizer {

inline constexpr std::size_t kMaxKeyBytes = 16384;
inline constexpr std::size_t kMaxRestoredBytes = 4096;
inline constexpr std::size_t kMaxPathBytes = 16384;
inline constexpr std::size_t kMaxPathComponents = 32;
inline constexpr std::size_t kMaxFindings = 20;
inline constexpr std::size_t kMaxFlowsAndCandidates = 40;
inline constexpr std::size_t kMaxEvidenceItems = 128;
inline constexpr std::int64_t kMaxRelativeSeconds = 86400;
inline constexpr std::size_t kMaxHostLabelBytes = 253;

// Placeholder → the value it stands for, ordered by the placeholders' bytes.
class LocalMap {
 public:
  LocalMap() = default;
  explicit LocalMap(const std::map<std::string, std::string>& entries) : entries_(entries.begin(), entries.end()) {}

  // Inserts or replaces.
  void insert(std::string placeholder, std::string value) {
    entries_.insert_or_assign(std::move(placeholder), std::move(value));
  }
  const std::string* find(std::string_view placeholder) const;
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

  // Returns `text` with every placeholder the map holds replaced by its value
  // (others stay as they are), or invalid_response when a 4,096-byte check
  // fails. Replacements are never scanned again.
  nolt_shared::Result<std::string, AnalysisError> restore_plain_text(std::string_view text) const;

  friend bool operator==(const LocalMap&, const LocalMap&) = default;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// What the AI session's public profile cache tells the case preparation.
// Both answer only for profiles made with the given catalog's version.
class ProfileView {
 public:
  virtual ~ProfileView() = default;
  // The category of the cached profile of a trusted application identity.
  virtual std::optional<std::string> app_category(const nolt_schema::domain::ApplicationIdentity& identity,
                                                  const nolt_catalog::PublicCatalog& catalog) const = 0;
  // The purpose of the cached profile of a public registrable domain.
  virtual std::optional<std::string> domain_purpose(std::string_view domain,
                                                    const nolt_catalog::PublicCatalog& catalog) const = 0;
};

struct CaseInput {
  std::vector<nolt_schema::domain::SecurityFinding> findings;
  std::vector<nolt_schema::domain::NetworkFlow> flows;
  std::vector<host_candidates::HostCandidate> candidates;
  wire::CaseKind mode = wire::CaseKind::explain;
};

struct PreparedCase {
  wire::Payload payload;
  std::string text;  // what encode_payload wrote
  LocalMap local_map;
};

using FlowEventMap = std::map<nolt_shared::Uuid, std::string>;

class Pseudonymizer {
 public:
  Pseudonymizer(const nolt_catalog::PublicCatalog& catalog, const nolt_catalog::AlwaysMask& mask,
                const ProfileView* profiles = nullptr)
      : catalog_(catalog), mask_(mask), profiles_(profiles) {}

  // Builds, checks and encodes the case; consumes the pseudonymizer. Fails
  // with invalid_case when the evidence cannot make a bounded case, or with
  // what encode_payload answers.
  static nolt_shared::Result<PreparedCase, AnalysisError> prepare(Pseudonymizer&& self, const CaseInput& input);

  // ---- Placeholders and entities.
  // Returns the value placeholder of (kind, value), made on first use.
  std::string alias(std::string_view kind, std::string_view value);
  // Returns the id of the entity of (type, key): the first one made keeps its
  // label and attributes. invalid_case for a 65th entity or a key over 16 KiB.
  nolt_shared::Result<std::string, AnalysisError> entity(wire::EntityKind type, std::string key,
                                                         std::optional<std::string> label, wire::Attributes attrs);
  // Lets the entity's placeholder stand for `value` (a readable name) instead
  // of its key; nothing for a public label.
  void remember_original(std::string_view id, std::string value);
  // Returns the template of a path (public tokens kept, other components as
  // DIR and FILE placeholders, a home folder as "~"), or none.
  std::optional<std::string> path_template(std::string_view path);

  // ---- Entity builders.
  nolt_shared::Result<std::string, AnalysisError> app_entity(const nolt_schema::domain::ApplicationIdentity* identity);
  nolt_shared::Result<std::string, AnalysisError> parent_entity(const nolt_schema::host::ProcessRecord& record);
  nolt_shared::Result<std::string, AnalysisError> child_entity(const nolt_schema::host::ProcessRecord& record);
  nolt_shared::Result<std::string, AnalysisError> ip_entity(
      const nolt_schema::domain::Destination& destination,
      const nolt_schema::domain::CollectorCapabilities& capabilities);
  nolt_shared::Result<std::string, AnalysisError> host_entity(std::string_view host, std::string_view ip_entity_id);
  // The launch item's entity and, with a program, its path entity.
  nolt_shared::Result<std::pair<std::string, std::optional<std::string>>, AnalysisError> launch_item_entities(
      const nolt_schema::host::LaunchItem& item);

  const std::vector<wire::Entity>& entities() const { return entities_; }
  const LocalMap& local_map() const { return local_map_; }

 private:
  wire::Attributes identity_attributes(const std::optional<std::string>& bundle, const std::optional<std::string>& team,
                                       const std::optional<std::string>& signing_id, bool is_public);
  std::optional<std::string> public_label(nolt_schema::domain::SigningStatus status,
                                          nolt_schema::domain::SignatureKind kind,
                                          const std::optional<std::string>& bundle,
                                          const std::optional<std::string>& team,
                                          const std::optional<std::string>& path, std::string_view display) const;
  wire::Entity* find_entity(std::string_view id);

  const nolt_catalog::PublicCatalog& catalog_;
  const nolt_catalog::AlwaysMask& mask_;
  const ProfileView* profiles_;
  std::vector<wire::Entity> entities_;
  LocalMap local_map_;
  std::map<std::pair<wire::EntityKind, std::string>, std::string> entity_index_;
  std::map<std::string, std::uint32_t, std::less<>> kind_counters_;
  std::map<std::pair<std::string, std::string>, std::string> value_aliases_;
};

// ---- Value classes: pure functions of their inputs.

// "unknown", "valid", "adhoc", "apple_platform", "developer_id", "app_store",
// "unsigned" or "invalid".
std::string_view signing_class(nolt_schema::domain::SigningStatus status, nolt_schema::domain::SignatureKind kind);
// The class of an evidence signature text ("team_signed:TEAM", "unsigned", …).
std::string_view signing_class_of_text(std::string_view signature);
// "loopback", "private", "link_local", "public" or "unknown".
std::string_view address_class(const nolt_shared::IpAddress& address);
wire::Attributes path_attributes(std::string_view path, const std::optional<std::string>& signature = std::nullopt,
                                 const std::optional<std::string>& quarantined = std::nullopt,
                                 const std::optional<std::string>& setuid = std::nullopt);
wire::Attributes executable_attributes(const nolt_schema::host::ExecutableFacts& facts);
// The public label of a system tool at its usual path, for an apple_platform
// signature when nothing given is masked.
std::optional<std::string> platform_tool_label(nolt_schema::domain::SignatureKind kind,
                                               const std::optional<std::string>& path,
                                               const std::optional<std::string>& bundle,
                                               const std::optional<std::string>& team,
                                               const nolt_catalog::AlwaysMask& mask);

// ---- Support routines.
// One TENANT placeholder per "."-separated piece of `prefix`, empty pieces included.
std::vector<std::string> tenant_label_aliases(Pseudonymizer& p, std::string_view prefix);
// The non-empty "/"-separated components of `path`, as views into it.
std::vector<std::string_view> path_components(std::string_view path);
// The connect event ids of the finding's related flows, in the finding's order.
std::vector<std::string> related_event_ids(std::span<const nolt_shared::Uuid> flow_ids,
                                           const FlowEventMap& flow_events);

}  // namespace nolt_ai::pseudonymizer
