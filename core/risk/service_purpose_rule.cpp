#include "core/risk/service_purpose_rule.h"

#include <algorithm>

#include "core/risk/finding_builder.h"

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

std::unique_ptr<RulePass> ServicePurposeRule::start(const FlowTable& table) const {
  // Host names repeat across flows; each distinct one is classified once.
  // Without a catalog the rule never runs; its pass finds nothing.
  using Categories = std::vector<std::optional<std::optional<std::string_view>>>;
  Categories categories(catalog_ == nullptr ? 0 : table.hostname_count());
  return per_application(
      table, capabilities(),
      [this, &table, categories = std::move(categories)](std::string_view key, const SummaryRefs& flows) mutable {
        std::optional<SecurityFinding> finding;
        if (catalog_ == nullptr) return finding;
        const auto counted_category = [&](std::uint32_t host) {
          auto& category = categories[host];
          if (!category) {
            const auto found = catalog_->classified_domain(table.hostname(host));
            category.emplace(found && counts(found->category) ? std::optional(found->category) : std::nullopt);
          }
          return *category;
        };
        SummaryRefs kept;
        std::vector<std::string_view> found;
        for (const FlowSummary* flow : flows) {
          // A name that led to this computer is no outside service.
          if (!flow->outbound || flow->loopback || flow->hostname == kNoText) continue;
          if (flow->hostname_quality() != EvidenceQuality::exact &&
              flow->hostname_quality() != EvidenceQuality::correlated) {
            continue;
          }
          const std::optional<std::string_view> category = counted_category(flow->hostname);
          if (!category) continue;
          kept.push_back(flow);
          found.push_back(*category);
        }
        if (kept.empty()) return finding;
        std::vector evidence = {make_evidence("network.service_categories", join_distinct(std::move(found)),
                                              EvidenceQuality::correlated, "flow")};
        finding =
            make_finding(id(), Severity::low, key, kServicePurposeConfidence, recency_of(kept), std::move(evidence));
        return finding;
      });
}

}  // namespace nolt_risk::catalog_rules
