#pragma once

// The interface of one network rule, owned by the RiskEngine, and the frame
// most rules share: per application, the flows that carry the rule's
// capabilities, handed to the rule's group step in ascending key order. The
// engine hands every rule's pass the same batch of groups in turn, so that
// a batch's summaries are read from memory once.

#include <cstdint>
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

  // Whether the rule looks at no flow but outbound flows to public
  // addresses, so that its findings for an application follow from those
  // flows alone.
  virtual bool sees_outbound_public_only() const { return false; }
};

// What one flow gives to the finding of a rule that judges each flow alone.
struct FlowShare {
  std::optional<std::string_view> text;  // listed in the evidence (a path, a category); views the table or catalog
  std::uint32_t number = 0;              // listed in the evidence (a port)
  std::uint64_t bytes = 0;               // added up in the evidence
  bool flag = false;                     // told in the evidence (an invalid signature)
  bool has_number = false;

  friend bool operator==(const FlowShare&, const FlowShare&) = default;
};

// What the finding of such a rule for one application is made from: its
// kept flows and what they add up to.
struct Tallied {
  std::vector<FlowRecency> newest;      // newest first (ties: greater identifier first), at most 50
  std::size_t count = 0;                // kept flows in all
  std::vector<std::string_view> texts;  // distinct, byte order
  std::vector<std::uint32_t> numbers;   // distinct, ascending
  std::uint64_t bytes = 0;              // saturating sum
  bool flagged = false;                 // any kept flow flagged
};

// Judges the flows of one table one at a time, keeping caches between them.
class FlowJudge {
 public:
  virtual ~FlowJudge() = default;
  // The share of `flow`, one that carries the rule's capabilities, or
  // nothing when the rule does not keep it.
  virtual std::optional<FlowShare> share(const FlowSummary& flow) = 0;
};

// A rule whose finding for an application is put together from what each of
// its flows gives alone: kept up to date flow by flow, or found by one pass
// over a table, both from the same two steps.
class FlowByFlowRule : public RiskRule {
 public:
  // Starts judging flows of `table`, which must outlive the judge.
  virtual std::unique_ptr<FlowJudge> judge(const FlowTable& table) const = 0;
  // The finding of application `key` from what its kept flows (at least
  // one) add up to.
  virtual nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const = 0;

  // A pass that tallies each group's kept flows.
  std::unique_ptr<RulePass> start(const FlowTable& table) const final;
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

// A judge that answers `share(flow)`; `share` may keep state between flows.
template <typename Share>
class LambdaJudge final : public FlowJudge {
 public:
  explicit LambdaJudge(Share share) : share_(std::move(share)) {}
  std::optional<FlowShare> share(const FlowSummary& flow) override { return share_(flow); }

 private:
  Share share_;
};

template <typename Share>
std::unique_ptr<FlowJudge> judge_each(Share share) {
  return std::make_unique<LambdaJudge<Share>>(std::move(share));
}

}  // namespace nolt_risk
