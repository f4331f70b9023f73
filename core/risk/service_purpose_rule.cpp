/*
 * Reports applications whose outbound flows reach hosts that the catalog puts in one of four
 * categories. The judge decides flow by flow whether a flow counts and gives its category as the
 * share's text; the finding step turns the tally of those shares into one low-severity finding.
 */
#include "core/risk/service_purpose_rule.h"

#include <algorithm>

#include "core/risk/finding_builder.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::catalog_rules {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

namespace {

constexpr float kServicePurposeConfidence = 0.65f;
constexpr std::array<std::string_view, 4> kCountedCategories = {"paste", "file_transfer", "tunnel", "webhook"};

bool counts(std::string_view category) {
  return std::find(kCountedCategories.begin(), kCountedCategories.end(), category) != kCountedCategories.end();
}

}  // namespace

std::unique_ptr<FlowJudge> ServicePurposeRule::judge(const FlowTable& table) const {
  // Host names repeat across flows; each distinct one is classified once.
  // Without a catalog the rule never runs, and keeps no flow.
  using Categories = std::vector<std::optional<std::optional<std::string_view>>>;
  // One slot per distinct host name, indexed by flow.hostname, so kNoText must be turned away
  // before the lookup.
  Categories categories(catalog_ == nullptr ? 0 : table.hostname_count());
  return judge_each([this, &table,
                     categories = std::move(categories)](const FlowSummary& flow) mutable -> std::optional<FlowShare> {
    if (catalog_ == nullptr) return std::nullopt;
    // A name that led to this computer is no outside service.
    if (!flow.outbound || flow.loopback || flow.hostname == kNoText) return std::nullopt;
    // Tested for each flow ahead of the cache, because a slot depends on the name alone while the
    // quality is read from the flow.
    if (flow.hostname_quality() != EvidenceQuality::exact && flow.hostname_quality() != EvidenceQuality::correlated) {
      return std::nullopt;
    }
    // An empty slot means not looked up yet; a slot holding an empty optional means looked up and
    // not counted, so misses are remembered too. If pastebin.com is listed as paste, its first
    // flow stores paste and later ones reuse it.
    auto& category = categories[flow.hostname];
    if (!category) {
      const auto found = catalog_->classified_domain(table.hostname(flow.hostname));
      category.emplace(found && counts(found->category) ? std::optional(found->category) : std::nullopt);
    }
    if (!*category) return std::nullopt;
    return FlowShare{.text = **category};
  });
}

SecurityFinding ServicePurposeRule::finding(std::string_view key, const Tallied& kept) const {
  // Marked correlated even when every kept host name was exact.
  std::vector evidence = {make_evidence("network.service_categories",
                                        join_distinct(std::vector<std::string_view>(kept.texts)),
                                        EvidenceQuality::correlated, "flow")};
  return make_finding(id(), Severity::low, key, kServicePurposeConfidence, kept, std::move(evidence));
}

}  // namespace nolt_risk::catalog_rules

namespace nolt_risk::rules {
MadeRule make_service_purpose_rule(Catalog catalog) {
  return std::make_unique<catalog_rules::ServicePurposeRule>(catalog);
}
}  // namespace nolt_risk::rules
