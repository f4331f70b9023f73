#pragma once

// Lead connections: recent connections that are new for this machine and
// that no current finding already explains, keyed by application and
// destination so that the novelty baseline and lead requests name the same
// thing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/pseudonymizer.h"
#include "core/catalog/public_catalog.h"
#include "core/schema/domain.h"
#include "core/schema/finding.h"

namespace nolt_ai::case_builder {

inline constexpr std::size_t kMaxCandidateKeyBytes = 512;
inline constexpr std::size_t kMaxLeadConnections = 200;
inline constexpr std::int64_t kLeadWindowMs = 86'400'000;

// What the AI session's state tells the lead walk; read only.
class LeadView {
 public:
  virtual ~LeadView() = default;
  // Flows last seen at or before this time are not leads.
  virtual std::optional<std::int64_t> network_observations_after() const = 0;
  // True when the key was recently offered in a lead request.
  virtual bool is_seen_pair(std::string_view key) const = 0;
  // True when the novelty baseline lists the key as a candidate.
  virtual bool is_novelty_candidate(std::string_view key) const = 0;
};

// Returns the application's stable identifier, a NUL byte and the
// destination's registrable domain (else its address text); none without an
// application or for a key over 512 bytes.
std::optional<std::string> candidate_key(const nolt_schema::domain::NetworkFlow& flow,
                                         const nolt_catalog::PublicCatalog& catalog);

struct LeadConnections {
  pseudonymizer::CaseInput input;  // the selected flows, mode clues
  std::vector<std::string> keys;   // one per selected flow, each once
};

class CaseBuilder {
 public:
  // Walks `flows` from the last to the first (the core passes them newest
  // first) and keeps at most min(limit, 200) novel connections. Never fails.
  static LeadConnections novel_connections(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                           std::span<const nolt_schema::domain::SecurityFinding> findings,
                                           const LeadView& state, const nolt_catalog::PublicCatalog& catalog,
                                           std::size_t limit, std::int64_t now);
};

}  // namespace nolt_ai::case_builder
