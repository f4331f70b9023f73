#pragma once

// The interface of one network rule, owned by the RiskEngine, and the frame
// most rules share: per application, the flows that carry the rule's
// capabilities, handed to the rule's group step in ascending key order. The
// engine hands every rule's pass the same batch of groups in turn, so that
// a batch's summaries are read from memory once.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/risk/network_rules_common.h"
#include "core/schema/domain.h"

namespace nolt_risk {

// Consecutive groups of a FlowTable: groups()[first] up to, not including,
// groups()[last].
struct GroupRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// One evaluation of one rule over one table, fed the table's groups in
// consecutive ranges, first to last. Holds what the rule keeps between
// groups (caches, scratch space); views the table, which must outlive it.
class RulePass {
 public:
  virtual ~RulePass() = default;
  // Appends the findings of `groups` to `findings`, in group order; findings
  // of consecutive ranges, appended in turn, equal those of their union.
  virtual void run(GroupRange groups, std::vector<nolt_schema::domain::SecurityFinding>& findings) = 0;
};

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
  std::vector<nolt_schema::domain::SecurityFinding> evaluate_table(const FlowTable& table) const {
    std::vector<nolt_schema::domain::SecurityFinding> findings;
    start(table)->run(GroupRange{0, table.groups().size()}, findings);
    return findings;
  }

  // Starts one evaluation over `table`. Never fails.
  virtual std::unique_ptr<RulePass> start(const FlowTable& table) const = 0;
};

// A pass that calls `visit(group_index, findings)` for each group in range;
// `visit` may keep state between groups.
template <typename Visit>
class GroupPass final : public RulePass {
 public:
  explicit GroupPass(Visit visit) : visit_(std::move(visit)) {}

  void run(GroupRange groups, std::vector<nolt_schema::domain::SecurityFinding>& findings) override {
    for (std::size_t g = groups.first; g < groups.last; ++g) visit_(g, findings);
  }

 private:
  Visit visit_;
};

template <typename Visit>
std::unique_ptr<RulePass> per_group(Visit visit) {
  return std::make_unique<GroupPass<Visit>>(std::move(visit));
}

// The pass of most rules: for each group, `step(key, kept)`, where `kept` are
// the group's flows (list order) that carry every capability of `required`;
// collects the finding it returns. `step` may keep state between groups.
template <typename Step>
std::unique_ptr<RulePass> per_application(const FlowTable& table,
                                          std::span<const nolt_schema::domain::Capability> required, Step step) {
  return per_group([&table, need = capability_mask(required), step = std::move(step), kept = SummaryRefs()](
                       std::size_t g, std::vector<nolt_schema::domain::SecurityFinding>& findings) mutable {
    const SummaryGroup& group = table.groups()[g];
    kept.clear();
    for (const FlowSummary& flow : group.flows) {
      if (flow.carries(need)) kept.push_back(&flow);
    }
    if (kept.empty()) return;
    std::optional<nolt_schema::domain::SecurityFinding> finding = step(group.key, std::as_const(kept));
    if (finding) findings.push_back(std::move(*finding));
  });
}

}  // namespace nolt_risk
