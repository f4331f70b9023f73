#pragma once

// The functions that make the rule objects, one per row of the rule list,
// declared from the list itself. Each rule's source defines its own (a row
// without it fails to link; one without its row fails to build, as the
// folder warns of undeclared functions), so a rule joins the engines by its
// row alone: they take their rules from here, in the list's order.

#include <memory>
#include <variant>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/host_rule.h"
#include "core/risk/risk_rule.h"
#include "shared/rules/rule_table.h"

namespace nolt_risk::rules {

// `catalog` is the reference catalog, or null when it did not load.
using Catalog = const nolt_catalog::PublicCatalog*;
// A network rule, a host rule, or nothing (the file-to-network pass, which
// the network engine runs itself).
using MadeRule = std::variant<std::monostate, std::unique_ptr<RiskRule>, std::unique_ptr<host::HostRule>>;

#define NOLT_RISK_FACTORY(id, engine, factory, ...) MadeRule factory(Catalog catalog);
NOLT_RULE_ROWS(NOLT_RISK_FACTORY)
#undef NOLT_RISK_FACTORY

// The network engine's table and the host engine's rules, each in list order.
std::vector<std::unique_ptr<RiskRule>> network_rules(Catalog catalog);
std::vector<std::unique_ptr<host::HostRule>> host_rules(Catalog catalog);

}  // namespace nolt_risk::rules
