#include "core/risk/risk_evaluation.h"

#include <algorithm>
#include <iterator>

namespace nolt_risk {

void sort_findings(std::vector<nolt_schema::domain::SecurityFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.detected_at_unix_ms > b.detected_at_unix_ms;
  });
}

void RiskEvaluation::extend(RiskEvaluation other) {
  findings.insert(findings.end(), std::make_move_iterator(other.findings.begin()),
                  std::make_move_iterator(other.findings.end()));
  skipped_rules.insert(skipped_rules.end(), std::make_move_iterator(other.skipped_rules.begin()),
                       std::make_move_iterator(other.skipped_rules.end()));
  sort_findings(findings);
}

}  // namespace nolt_risk
