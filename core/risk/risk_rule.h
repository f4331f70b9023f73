#pragma once

// The interface of one network rule, owned by the RiskEngine, and the frame
// most rules share: per application, the flows that carry the rule's
// capabilities, handed to the rule's group step in ascending key order.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/risk/network_rules_common.h"
#include "core/schema/domain.h"

namespace nolt_risk {

class RiskRule {
 public:
  virtual ~RiskRule() = default;

  // The rule identifier, fixed per rule object.
  virtual std::string_view id() const = 0;
  // The capabilities the rule requires, in a fixed order.
  virtual std::span<const nolt_schema::domain::Capability> capabilities() const = 0;
  // Whether the rule can run at all.
  virtual bool available() const { return true; }

  // Returns the rule's findings over the whole flow list. Never fails.
  std::vector<nolt_schema::domain::SecurityFinding> evaluate(
      std::span<const nolt_schema::domain::NetworkFlow> flows) const {
    return evaluate_table(FlowTable(flows));
  }

  // As evaluate(), over a table the engine prepared once for all its rules.
  virtual std::vector<nolt_schema::domain::SecurityFinding> evaluate_table(const FlowTable& table) const = 0;
};

// Runs `step(key, kept)` for each application group of `table`, in ascending
// key order, where `kept` are the group's flows (list order) that carry
// every capability of `required`; collects the findings it returns.
template <typename Step>
std::vector<nolt_schema::domain::SecurityFinding> per_application(
    const FlowTable& table, std::span<const nolt_schema::domain::Capability> required, Step&& step) {
  const CapabilityMask need = capability_mask(required);
  std::vector<nolt_schema::domain::SecurityFinding> findings;
  SummaryRefs kept;
  for (const SummaryGroup& group : table.groups()) {
    kept.clear();
    for (const FlowSummary& flow : group.flows) {
      if (flow.carries(need)) kept.push_back(&flow);
    }
    if (kept.empty()) continue;
    std::optional<nolt_schema::domain::SecurityFinding> finding = step(group.key, std::as_const(kept));
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace nolt_risk
