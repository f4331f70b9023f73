#pragma once

// The network risk engine: the table of network rules (the rule list's
// network rows, in its order), run over the core's flows at every risk
// evaluation, plus the file-to-network finding FILE-NET-001 built from the
// file-flow correlations. Reports which rules
// could not run and why. Reads no rule settings; the core applies them to the
// result. Immutable after construction; the core calls it on its one thread.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/file_network_rule.h"
#include "core/risk/risk_evaluation.h"
#include "core/risk/risk_rule.h"
#include "core/schema/domain.h"

namespace nolt_risk {

class RiskEngine {
 public:
  // The default rule table over the bundled reference catalog (none when it
  // failed to load).
  RiskEngine();
  // The default rule table over `catalog`, which may be null and must
  // outlive the engine.
  explicit RiskEngine(const nolt_catalog::PublicCatalog* catalog);

  RiskEngine(RiskEngine&&) = default;
  RiskEngine& operator=(RiskEngine&&) = default;

  // Returns the findings of the table rules that could run over `flows`
  // (ordered by severity, then detection time) and the rules skipped because
  // no flow carries a required capability or the rule is unavailable.
  RiskEvaluation evaluate(std::span<const nolt_schema::domain::NetworkFlow> flows) const;

  // As evaluate(), plus FILE-NET-001 when `capabilities` holds its three
  // capabilities (skipped with the missing ones otherwise).
  RiskEvaluation evaluate_with_context(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                       std::span<const nolt_schema::domain::FileFlowCorrelation> correlations,
                                       const nolt_schema::domain::CollectorCapabilities& capabilities) const;

  // What the rules find over some flows, kept apart so that the findings of
  // many flow sets can be put together as one evaluation of them all.
  struct RuleFindings {
    std::vector<std::vector<nolt_schema::domain::SecurityFinding>> by_rule;  // table order
    std::vector<nolt_schema::domain::SecurityFinding> file_network;
    CapabilityMask carried = 0;  // by at least one of the flows
  };

  // The findings of each table rule over `flows`, and of FILE-NET-001 over
  // `correlations`. Every rule looks
  // at one application's flows at a time, so the findings
  // evaluate_with_context gives for an application are these, taken over
  // that application's flows alone (in their list order), less the rules
  // skipped_rules names for all flows together.
  // With `whole_sets_only`, the rules that judge each flow alone are left
  // out (their lists stay empty): a tally keeps their findings.
  RuleFindings findings_by_rule(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                std::span<const nolt_schema::domain::FileFlowCorrelation> correlations,
                                bool whole_sets_only = false) const;

  // The rules evaluate_with_context skips, in its order, when its flows
  // carry `carried` and the collectors report `capabilities`.
  std::vector<SkippedRule> skipped_rules(CapabilityMask carried,
                                         const nolt_schema::domain::CollectorCapabilities& capabilities) const;

  // Returns the rules, in table order and FILE-NET-001 last, that
  // `capabilities` cannot serve or that are unavailable, with the missing
  // capabilities in each rule's order.
  std::vector<SkippedRule> unavailable_rules(const nolt_schema::domain::CollectorCapabilities& capabilities) const;

  // Returns the table rule identifiers in table order, then FILE-NET-001.
  std::vector<std::string> rule_ids() const;

  // The table rules, in table order.
  std::span<const std::unique_ptr<RiskRule>> rules() const { return rules_; }

 private:
  // Findings come in table order, unsorted. `also`, when given, is fed the
  // same batches of groups as the rules.
  RiskEvaluation evaluate_table(const FlowTable& table, RulePass* also = nullptr) const;

  std::vector<std::unique_ptr<RiskRule>> rules_;
};

}  // namespace nolt_risk
