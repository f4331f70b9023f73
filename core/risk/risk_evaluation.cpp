/*
 * Puts findings in report order and joins two evaluations into one. Joining appends the other
 * side's findings and skipped rules, then sorts the whole findings list again, so the order holds
 * after a join whatever order the inputs had.
 */
#include "core/risk/risk_evaluation.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nolt_risk {

void sort_findings(std::vector<nolt_schema::domain::SecurityFinding>& findings) {
  // Findings are large: small keys are ordered, then each finding moves
  // once. The position breaks ties, as a stable sort would.
  struct Key {
    nolt_schema::domain::Severity severity;
    std::int64_t detected_at_unix_ms;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) {
    keys.push_back(Key{findings[i].severity, findings[i].detected_at_unix_ms, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Relies on the values of Severity rising with severity, so the greater value goes first.
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.detected_at_unix_ms != b.detected_at_unix_ms) return a.detected_at_unix_ms > b.detected_at_unix_ms;
    return a.position < b.position;
  });
  std::vector<nolt_schema::domain::SecurityFinding> sorted;
  sorted.reserve(findings.size());
  // Each position occurs in exactly one key, so no finding is moved from twice; until the
  // assignment below, findings holds moved-from elements.
  for (const Key& key : keys) sorted.push_back(std::move(findings[key.position]));
  findings = std::move(sorted);
}

void RiskEvaluation::extend(RiskEvaluation other) {
  findings.insert(findings.end(), std::make_move_iterator(other.findings.begin()),
                  std::make_move_iterator(other.findings.end()));
  skipped_rules.insert(skipped_rules.end(), std::make_move_iterator(other.skipped_rules.begin()),
                       std::make_move_iterator(other.skipped_rules.end()));
  sort_findings(findings);
}

}  // namespace nolt_risk
