#pragma once

// The security finding of a network or host rule with its evidence, and the
// trust subject that findings and trust decisions name. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/enums.h"
#include "shared/base/uuid.h"

namespace nolt_schema::domain {

// The program a trust decision names: executable path and signer label.
struct TrustSubject {
  std::string executable_path;
  std::string signer;

  friend bool operator==(const TrustSubject&, const TrustSubject&) = default;
};

// One key/value item of a finding.
struct FindingEvidence {
  std::string key;
  std::string value;
  EvidenceQuality quality = EvidenceQuality::exact;
  std::string source;

  friend bool operator==(const FindingEvidence&, const FindingEvidence&) = default;
};

// One finding of a network or host rule.
struct SecurityFinding {
  std::string id;
  std::string rule_id;
  Severity severity = Severity::low;
  std::string title_key;
  std::string summary_key;
  std::string remediation_key;
  std::optional<std::string> application_id;
  std::vector<nolt_shared::Uuid> related_flow_ids;
  std::uint64_t related_flow_count = 0;
  std::vector<FindingEvidence> evidence;
  float confidence = 0.0f;
  std::int64_t detected_at_unix_ms = 0;
  std::optional<std::string> blockable_executable_path;
  std::optional<TrustSubject> trust_subject;

  friend bool operator==(const SecurityFinding&, const SecurityFinding&) = default;
};

}  // namespace nolt_schema::domain
