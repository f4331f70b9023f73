#include "core/risk/risk_engine.h"

#include <optional>
#include <utility>

#include "core/risk/file_network_rule.h"
#include "core/risk/finding_builder.h"
#include "core/risk/path_rules.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::FileFlowCorrelation;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;

namespace {

// The rules share batches of groups of about this many flows: their
// summaries fit a core's own cache.
constexpr std::size_t kBatchFlows = 4096;

const nolt_catalog::PublicCatalog* bundled_catalog() {
  const auto& bundled = nolt_catalog::PublicCatalog::bundled();
  return bundled ? &bundled.value() : nullptr;
}

}  // namespace

RiskEngine::RiskEngine() : RiskEngine(bundled_catalog()) {}

RiskEngine::RiskEngine(const nolt_catalog::PublicCatalog* catalog) : rules_(rules::network_rules(catalog)) {}

RiskEvaluation RiskEngine::evaluate(std::span<const NetworkFlow> flows) const {
  RiskEvaluation evaluation = evaluate_table(FlowTable(flows));
  sort_findings(evaluation.findings);
  return evaluation;
}

namespace {

// The capabilities of the rule no flow carries, or nothing when it can run.
std::optional<std::vector<Capability>> skipped_for(const RiskRule& rule, CapabilityMask carried) {
  std::vector<Capability> missing;
  for (const Capability c : rule.capabilities()) {
    if ((carried & capability_bit(c)) == 0) missing.push_back(c);
  }
  if (missing.empty() && rule.available()) return std::nullopt;
  return missing;
}

}  // namespace

RiskEvaluation RiskEngine::evaluate_table(const FlowTable& table, RulePass* also) const {
  RiskEvaluation evaluation;
  std::vector<std::unique_ptr<RulePass>> passes;  // of the rules that run, in table order
  for (const auto& rule : rules_) {
    if (auto missing = skipped_for(*rule, table.carried())) {
      evaluation.skipped_rules.push_back(SkippedRule{std::string(rule->id()), std::move(*missing)});
      continue;
    }
    passes.push_back(rule->start(table));
  }
  // Every rule's pass gets one batch of groups before the next batch, so a
  // batch's summaries come from memory once and from cache for the other
  // rules. Each rule's findings stay together, in table order.
  std::vector<std::vector<SecurityFinding>> found(passes.size());
  const std::vector<SummaryGroup>& groups = table.groups();
  for (GroupRange batch{0, 0}; batch.first < groups.size(); batch.first = batch.last) {
    std::size_t flows = 0;
    batch.last = batch.first;
    // A group larger than a batch makes one of its own.
    do {
      flows += groups[batch.last++].flows.size();
    } while (batch.last < groups.size() && flows + groups[batch.last].flows.size() <= kBatchFlows);
    for (std::size_t r = 0; r < passes.size(); ++r) passes[r]->run(batch, found[r]);
    if (also != nullptr) also->run(batch, evaluation.findings);
  }
  for (std::vector<SecurityFinding>& rule_findings : found) {
    evaluation.findings.insert(evaluation.findings.end(), std::make_move_iterator(rule_findings.begin()),
                               std::make_move_iterator(rule_findings.end()));
  }
  return evaluation;
}

RiskEvaluation RiskEngine::evaluate_with_context(std::span<const NetworkFlow> flows,
                                                 std::span<const FileFlowCorrelation> correlations,
                                                 const CollectorCapabilities& capabilities) const {
  // One table serves the table rules and FILE-NET-001, whose scan for the
  // flows its correlations name runs beside the rules.
  const FlowTable table(flows);
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  std::optional<NamedFlows> named;
  if (missing.empty() && !correlations.empty()) named.emplace(table, correlations);
  RiskEvaluation evaluation = evaluate_table(table, named ? &*named : nullptr);
  if (!missing.empty()) {
    evaluation.skipped_rules.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  } else if (named) {
    std::vector<SecurityFinding> found = file_network_findings(table, correlations, *named);
    evaluation.findings.insert(evaluation.findings.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
  }
  // One ordering of all findings, the table rules' first; equal keys keep
  // that order.
  sort_findings(evaluation.findings);
  return evaluation;
}

RiskEngine::RuleFindings RiskEngine::findings_by_rule(std::span<const NetworkFlow> flows,
                                                      std::span<const FileFlowCorrelation> correlations,
                                                      bool whole_sets_only) const {
  RuleFindings out;
  out.by_rule.resize(rules_.size());
  if (flows.empty()) return out;
  const FlowTable table(flows);
  out.carried = table.carried();
  const GroupRange all{0, table.groups().size()};
  // A rule keeps only the flows that carry its capabilities: where none
  // does, it has nothing to find.
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    if (whole_sets_only && dynamic_cast<const FlowByFlowRule*>(rules_[r].get()) != nullptr) continue;
    if (!skipped_for(*rules_[r], out.carried)) rules_[r]->start(table)->run(all, out.by_rule[r]);
  }
  out.file_network = file_network_findings(table, correlations);
  return out;
}

std::vector<SkippedRule> RiskEngine::skipped_rules(CapabilityMask carried,
                                                   const CollectorCapabilities& capabilities) const {
  std::vector<SkippedRule> skipped;
  for (const auto& rule : rules_) {
    if (auto missing = skipped_for(*rule, carried))
      skipped.push_back(SkippedRule{std::string(rule->id()), std::move(*missing)});
  }
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  if (!missing.empty()) skipped.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  return skipped;
}

std::vector<SkippedRule> RiskEngine::unavailable_rules(const CollectorCapabilities& capabilities) const {
  std::vector<SkippedRule> skipped;
  for (const auto& rule : rules_) {
    std::vector<Capability> missing = missing_capabilities(rule->capabilities(), capabilities);
    if (!missing.empty() || !rule->available()) {
      skipped.push_back(SkippedRule{std::string(rule->id()), std::move(missing)});
    }
  }
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  if (!missing.empty()) skipped.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  return skipped;
}

std::vector<std::string> RiskEngine::rule_ids() const {
  std::vector<std::string> ids;
  for (const auto& rule : rules_) ids.emplace_back(rule->id());
  ids.emplace_back(kFileNetworkRuleId);
  return ids;
}

}  // namespace nolt_risk
