#pragma once

// The kept flows of one flow-by-flow rule and one application, kept up to
// date as flows come, change and go, so that the rule's finding is remade
// from what it holds, not from a pass over the application's flows. Not
// thread-safe; the core keeps its tallies on its one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/risk/network_rules_common.h"
#include "core/risk/risk_rule.h"

namespace nolt_risk {

// Newest first; equal times put the greater identifier first, as findings
// list their related flows.
struct NewerFlow {
  bool operator()(const FlowRecency& a, const FlowRecency& b) const {
    if (a.last_seen_unix_ms != b.last_seen_unix_ms) return a.last_seen_unix_ms > b.last_seen_unix_ms;
    return a.id > b.id;
  }
};

class RuleTally {
 public:
  // Takes in a kept flow and its share; a flow is in a tally at most once.
  void add(const FlowRecency& flow, const FlowShare& share);
  // Takes out a flow with the share it was added with.
  void remove(const FlowRecency& flow, const FlowShare& share);

  bool empty() const { return flows_.empty(); }
  std::size_t size() const { return flows_.size(); }

  // What the kept flows add up to; views the tally.
  Tallied tallied() const;

 private:
  std::set<FlowRecency, NewerFlow> flows_;
  std::map<std::string, std::size_t, std::less<>> texts_;  // with how many flows list each
  std::map<std::uint32_t, std::size_t> numbers_;
  // The exact sum of the bytes in two words; the evidence saturates it.
  std::uint64_t bytes_low_ = 0;
  std::uint64_t bytes_high_ = 0;
  std::size_t flagged_ = 0;
};

}  // namespace nolt_risk
