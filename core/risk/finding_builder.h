#pragma once

// The one constructor of network findings and evidence items, and the small
// text helpers their evidence values share. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/risk/network_rules_common.h"
#include "core/risk/risk_rule.h"
#include "core/schema/domain.h"

namespace nolt_risk {

// How many related flow identifiers a finding lists; the count is not capped.
inline constexpr std::size_t kMaxRelatedFlowIds = 50;

// Returns the finding of `rule_id` for one application: id "RULE|APP", the
// three localisation keys, the given severity, confidence and evidence, the
// latest last-seen time of `flows` (0 without flows), and the identifiers of
// the 50 newest flows (last seen descending, ties by identifier bytes
// descending) with the full count.
nolt_schema::domain::SecurityFinding make_finding(std::string_view rule_id, nolt_schema::domain::Severity severity,
                                                  std::string_view application_id, float confidence,
                                                  std::span<const nolt_schema::domain::NetworkFlow* const> flows,
                                                  std::vector<nolt_schema::domain::FindingEvidence> evidence);

// As above, from the related flows' last-seen times and identifiers.
nolt_schema::domain::SecurityFinding make_finding(std::string_view rule_id, nolt_schema::domain::Severity severity,
                                                  std::string_view application_id, float confidence,
                                                  std::vector<FlowRecency> flows,
                                                  std::vector<nolt_schema::domain::FindingEvidence> evidence);

// As above, from a flow-by-flow rule's kept flows, already ordered.
nolt_schema::domain::SecurityFinding make_finding(std::string_view rule_id, nolt_schema::domain::Severity severity,
                                                  std::string_view application_id, float confidence,
                                                  const Tallied& kept,
                                                  std::vector<nolt_schema::domain::FindingEvidence> evidence);

// Returns one evidence item; the value is moved in.
nolt_schema::domain::FindingEvidence make_evidence(std::string_view key, std::string value,
                                                   nolt_schema::domain::EvidenceQuality quality,
                                                   std::string_view source);

// Returns the texts joined by "," after sorting them by bytes and dropping
// repeats, as multi-valued evidence is written.
std::string join_distinct(std::vector<std::string_view> texts);

// Returns "ADDRESS:PORT" with the address in its usual text form (no brackets
// around IPv6).
std::string destination_text(const nolt_schema::domain::Destination& destination);

}  // namespace nolt_risk
