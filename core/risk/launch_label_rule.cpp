/*
 * Reports launch items whose label starts with a prefix the catalog assigns to certain teams while
 * the program is signed by a different one. Each item first passes a filter that yields its actual
 * team, then the teams expected for its label are collected and searched for that team. Items that
 * cannot be judged and labels that no catalog row claims produce nothing. No previous inventory is
 * used, so a mismatch is reported on each evaluation for as long as it lasts.
 */
#include "core/risk/launch_label_rule.h"

#include <algorithm>
#include <string>

#include "core/risk/host_evidence.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::catalog_rules {
namespace {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::Severity;
using nolt_schema::host::LaunchItem;

constexpr float kConfidence = 0.85f;
// The fixed word: only trusted programs are reported.
constexpr std::string_view kTrustedSignature = "trusted";

// Returns the teams of the rows one of whose prefixes begins the label,
// ascending and without repeats.
std::vector<std::string> expected_teams(const nolt_catalog::PublicCatalog& catalog, std::string_view label) {
  std::vector<std::string> teams;
  // The match is by characters, not by dotted parts: the prefix com.ex also claims
  // com.example.agent. Several rows may claim one label, and an empty prefix would claim all
  // labels.
  for (const auto& app : catalog.applications()) {
    const bool claims = std::any_of(app.launch_label_prefixes.begin(), app.launch_label_prefixes.end(),
                                    [&](const std::string& prefix) { return label.starts_with(prefix); });
    if (claims) teams.push_back(app.team_id);
  }
  // Sorting must come first: std::unique drops only adjacent repeats, and evaluate runs a binary
  // search on the result.
  std::sort(teams.begin(), teams.end());
  teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
  return teams;
}

// Puts commas between the texts only: A and B become A,B, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// Returns the actual team of an item that may be judged, or null.
const std::string* signing_team(const LaunchItem& item) {
  // The order matters, as the signature may be read only after the program is known to exist. The
  // label is checked here too, which lets the caller dereference it.
  if (item.disabled || !item.label || !item.program || !item.program->signature) return nullptr;
  const auto& signature = *item.program->signature;
  // Unsigned, invalid or team-less programs are left out, which is why the evidence can state a
  // fixed trusted signature.
  if (signature.status != nolt_schema::host::SigningStatus::trusted || !signature.team_identifier) return nullptr;
  // Points into the item, so it is valid only while the inventory is.
  return &*signature.team_identifier;
}

}  // namespace

std::vector<host::HostDetection> LaunchLabelRule::evaluate(const host::HostRuleContext& context) const {
  std::vector<host::HostDetection> detections;
  const auto* items = host::section_of<std::vector<LaunchItem>>(context.inventory);
  // A missing catalog turns the rule off instead of failing.
  if (catalog_ == nullptr || items == nullptr) return detections;
  for (const LaunchItem& item : *items) {
    const std::string* actual = signing_team(item);
    if (actual == nullptr) continue;
    const auto teams = expected_teams(*catalog_, *item.label);
    // One matching team is enough. With A and B expected, a program signed by B passes and one
    // signed by C is reported.
    if (teams.empty() || std::binary_search(teams.begin(), teams.end(), *actual)) continue;
    // The expected teams are marked as inferred because they follow from a prefix match in the
    // catalog, not from the inventory.
    detections.push_back(host::HostDetection{
        item.identifier,
        {
            host::host_evidence("launch_item.identifier", item.identifier),
            host::host_evidence("launch_item.label", *item.label),
            host::host_evidence("launch_item.program_path", item.program->path),
            host::host_evidence("launch_item.program_signature", std::string(kTrustedSignature)),
            host::host_evidence("launch_item.actual_team", *actual),
            host::host_evidence("launch_item.expected_teams", joined(teams), EvidenceQuality::inferred),
        },
        kConfidence,
        Severity::medium,
    });
  }
  return detections;
}

}  // namespace nolt_risk::catalog_rules

namespace nolt_risk::rules {
MadeRule make_launch_label_rule(Catalog catalog) { return std::make_unique<catalog_rules::LaunchLabelRule>(catalog); }
}  // namespace nolt_risk::rules
