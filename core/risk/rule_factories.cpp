#include "core/risk/rule_factories.h"

#include <cstddef>

namespace nolt_risk::rules {

namespace {

using nolt_shared::rules::kRuleRows;
using nolt_shared::rules::RuleEngine;

// The factory of each row, in list order.
#define NOLT_RISK_FACTORY_OF(id, engine, factory, ...) &(factory),
constexpr MadeRule (*kFactories[])(Catalog) = {NOLT_RULE_ROWS(NOLT_RISK_FACTORY_OF)};
#undef NOLT_RISK_FACTORY_OF
static_assert(std::size(kFactories) == std::size(kRuleRows));

// The rules of `engine`'s rows, in list order. A factory that makes another
// engine's kind of rule leaves its rule out, which the rule list's tests report.
template <typename Rule>
std::vector<std::unique_ptr<Rule>> rules_of(RuleEngine engine, Catalog catalog) {
  std::vector<std::unique_ptr<Rule>> rules;
  for (std::size_t i = 0; i < std::size(kRuleRows); ++i) {
    if (kRuleRows[i].engine != engine) continue;
    MadeRule made = kFactories[i](catalog);
    if (auto* rule = std::get_if<std::unique_ptr<Rule>>(&made)) rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

std::vector<std::unique_ptr<RiskRule>> network_rules(Catalog catalog) {
  return rules_of<RiskRule>(RuleEngine::network, catalog);
}

std::vector<std::unique_ptr<host::HostRule>> host_rules(Catalog catalog) {
  return rules_of<host::HostRule>(RuleEngine::host, catalog);
}

}  // namespace nolt_risk::rules
