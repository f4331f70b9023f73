#pragma once

// Free functions the core's roads call between the pipeline components: the
// stored form of a flow, the signer text of a program, and the executable path
// and signer a finding offers for blocking and trusting. They keep no state;
// the core calls them from the thread that holds the core handle.

#include <algorithm>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/identity/identity_resolver.h"
#include "core/risk/risk_evaluation.h"
#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {

// At most this many related records of one referring record stay protected.
inline constexpr std::size_t kMaxProtectedRelatedRecords = 50;

// Returns the flow as it is stored: without country code, network number and
// the destination-enrichment capability. Host name, address and port stay.
nolt_schema::domain::NetworkFlow persistable(const nolt_schema::domain::NetworkFlow& flow);

// Returns true when enforcement may block the executable path; the one test
// the network filter and the application share.
bool is_blockable(std::string_view path);

// Returns the one text form of who signed the program: "team_signed:{team}",
// "publisher_signed:{signer}", "signed", "unsigned", "invalid" or "unknown".
std::string application_signer(const nolt_schema::domain::ApplicationIdentity& identity);

// Returns the ids that `times` knows, newest time first, equal times by id in
// descending order, at most 50.
// `Ids` is any range of ids; `Map` any map from id to signed 64-bit Unix ms.
template <typename Ids, typename Map>
auto most_recent_stored(const Ids& ids, const Map& times, std::size_t keep = kMaxProtectedRelatedRecords) {
  using Id = std::decay_t<decltype(*std::begin(ids))>;
  std::vector<std::pair<std::int64_t, Id>> known;
  known.reserve(std::size(ids));
  for (const Id& id : ids) {
    auto found = times.find(id);
    if (found != times.end()) known.emplace_back(found->second, id);
  }
  std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  if (known.size() > keep) known.resize(keep);
  std::vector<Id> out;
  out.reserve(known.size());
  for (auto& entry : known) out.push_back(std::move(entry.second));
  return out;
}

// What the attach steps read of one application's flows (those whose
// application has this stable identifier, in list order).
struct ApplicationPrograms {
  // The executable path of the last flow that names one.
  std::optional<std::string> last_path;
  // The first flow's identity, unless the flows disagree on the path or the signer.
  std::optional<std::string> subject_path;
  std::string subject_signer;
  bool has_subject = false;
  bool ambiguous = false;
};

// Returns the programs of each application over `flows`.
std::unordered_map<std::string, ApplicationPrograms, nolt_shared::SeededHash, nolt_shared::TextEqual>
application_programs(std::span<const nolt_schema::domain::NetworkFlow> flows);

// The programs of an application by its stable identifier, or null.
using ProgramsOf = std::function<const ApplicationPrograms*(std::string_view)>;

// As below, with the flows' programs already gathered.
void attach_trust_subjects(std::vector<nolt_schema::domain::SecurityFinding>& findings, const ProgramsOf& programs);
void attach_blockable_paths(std::vector<nolt_schema::domain::SecurityFinding>& findings, const ProgramsOf& programs);

// Sets the trust subject of every finding from the flows of its application,
// or from its evidence when the flows name no path; none when the flows of the
// application disagree, the path is not absolute or the signer is invalid.
void attach_trust_subjects(std::vector<nolt_schema::domain::SecurityFinding>& findings,
                           std::span<const nolt_schema::domain::NetworkFlow> flows);

// Sets the blockable executable path of every finding from the last flow of
// its application that names a path, else from its evidence.
void attach_blockable_paths(std::vector<nolt_schema::domain::SecurityFinding>& findings,
                            std::span<const nolt_schema::domain::NetworkFlow> flows);

// Replaces the identity of a network payload that carries one, and of a
// process payload, with its resolved form; other payloads stay as they are.
void resolve_application_identity(nolt_identity::IdentityResolver& resolver,
                                  nolt_schema::domain::ObservationPayload& payload);

// Returns the rules an evaluation without flows and correlations would skip
// with these capabilities: the network engine's, then the host engine's
// current ones. The findings of that evaluation are dropped.
template <typename NetworkEngine, typename HostEngine>
std::vector<nolt_risk::SkippedRule> skipped_without_data(
    const NetworkEngine& network, const HostEngine& host,
    const nolt_schema::domain::CollectorCapabilities& capabilities) {
  nolt_risk::RiskEvaluation evaluation =
      network.evaluate_with_context(std::vector<nolt_schema::domain::NetworkFlow>{},
                                    std::vector<nolt_schema::domain::FileFlowCorrelation>{}, capabilities);
  evaluation.extend(host.evaluation());
  return std::move(evaluation.skipped_rules);
}

}  // namespace nolt_core
