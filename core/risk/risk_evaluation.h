#pragma once

// The result of one rule pass: the findings and the rules that could not run.
// Plain values; the core joins the network and host results on its thread.

#include <string>
#include <vector>

#include "core/schema/domain.h"

namespace nolt_risk {

// One rule that produced no findings because it could not run.
struct SkippedRule {
  std::string rule_id;
  // The rule's required capabilities that were missing, in the rule's order;
  // empty when the rule reported itself unavailable.
  std::vector<nolt_schema::domain::Capability> missing_capabilities;

  friend bool operator==(const SkippedRule&, const SkippedRule&) = default;
};

// Orders findings by severity (critical first), then detection time (newest
// first); findings equal on both keep their relative order.
void sort_findings(std::vector<nolt_schema::domain::SecurityFinding>& findings);

struct RiskEvaluation {
  std::vector<nolt_schema::domain::SecurityFinding> findings;
  std::vector<SkippedRule> skipped_rules;

  // Appends the other evaluation's findings and skipped rules (equal rule ids
  // are not merged), then orders the findings.
  void extend(RiskEvaluation other);
};

}  // namespace nolt_risk
