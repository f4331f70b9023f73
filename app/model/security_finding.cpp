/*
 * Converts risk levels to and from text, filters the capabilities a skipped rule lacks, and hashes
 * findings and rules. The hashes cover the same fields as the defaulted equality, so equal values
 * hash alike; a new field belongs in both.
 */
#include "app/model/security_finding.h"

#include <algorithm>
#include <unordered_set>

#include "app/model/text_enum.h"

namespace nolt_app {

namespace {

// The header also hashes a level through its text here.
constexpr TextForms<RiskLevel, 4> kRiskLevelTexts{{
    {RiskLevel::low, "low"},
    {RiskLevel::medium, "medium"},
    {RiskLevel::high, "high"},
    {RiskLevel::critical, "critical"},
}};

// Capabilities whose absence does not make a skipped rule worth listing.
const std::unordered_set<std::string>& irrelevantCapabilities() {
  static const std::unordered_set<std::string> names{"process_events"};
  return names;
}

}  // namespace

std::string_view toText(RiskLevel level) { return textOf(kRiskLevelTexts, level); }
std::optional<RiskLevel> riskLevelFromText(std::string_view text) { return caseOf(kRiskLevelTexts, text); }
const std::vector<RiskLevel>& allRiskLevels() { return allCasesOf<kRiskLevelTexts>(); }

// Keeps order and duplicates: "process_events" with "file_events" gives just "file_events", while
// "process_events" alone gives nullopt. Callers must tell nullopt from an empty list.
std::optional<std::vector<std::string>> DetectionRule::relevantMissingCapabilities(
    const std::vector<std::string>& missing) {
  if (missing.empty()) return missing;
  std::vector<std::string> relevant;
  const auto& ignored = irrelevantCapabilities();
  std::copy_if(missing.begin(), missing.end(), std::back_inserter(relevant),
               [&](const std::string& name) { return !ignored.contains(name); });
  if (relevant.empty()) return std::nullopt;
  return relevant;
}

std::size_t hashValue(const SecurityFinding& f) {
  return hashFields(f.id, f.severity, f.title, f.summary, f.evidence, f.application, f.subject,
                    f.blockableExecutablePath, f.trustSubject, f.connectionIDs, f.connectionCount, f.fileActivityIDs,
                    f.recommendation, f.ruleID, f.detectedAt);
}

// Active and Disabled have no fields, so only the variant index tells them apart.
std::size_t hashValue(const DetectionRule::State& s) {
  if (const auto* skipped = std::get_if<DetectionRule::Skipped>(&s))
    return hashFields(s.index(), skipped->missingCapabilities);
  return hashValue(s.index());
}

std::size_t hashValue(const DetectionRule& r) {
  return hashFields(r.id, r.title, r.summary, r.state, r.severityOverride, r.autoBlock);
}

}  // namespace nolt_app
