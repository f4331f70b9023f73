// The risk engines against the shared rule list: every rule an engine runs is
// listed once, and the list names no rule that no engine runs, so the screens
// and the AI case gate know every rule the core reports.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/risk/host_rule_engine.h"
#include "core/risk/risk_engine.h"
#include "shared/rules/rule_table.h"

namespace nolt_risk {
namespace {

TEST(RuleList, NamesEachRuleTheEnginesRunOnceAndNoOther) {
  std::map<std::string, int> engines;
  for (const auto& id : RiskEngine(nullptr).rule_ids()) ++engines[id];
  for (const auto& id : host::HostRuleEngine().rule_ids()) ++engines[id];
  std::map<std::string, int> listed;
  for (const auto& row : nolt_shared::rules::rule_rows()) ++listed[std::string(row.id)];
  for (const auto& [id, n] : engines) {
    EXPECT_EQ(n, 1) << id << " is run by more than one rule";
    EXPECT_EQ(listed[id], 1) << id << " is run but not listed once";
  }
  for (const auto& [id, n] : listed) EXPECT_TRUE(engines.contains(id)) << id << " is listed but no engine runs it";
}

// The engine column says which engine runs a row, and each engine runs its
// rows in list order.
TEST(RuleList, EachEngineRunsItsRowsInListOrder) {
  using nolt_shared::rules::RuleEngine;
  std::vector<std::string> network;
  std::vector<std::string> file_network;
  std::vector<std::string> host;
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    auto& ids = row.engine == RuleEngine::network ? network : row.engine == RuleEngine::host ? host : file_network;
    ids.emplace_back(row.id);
  }
  EXPECT_EQ(file_network, std::vector<std::string>{std::string(kFileNetworkRuleId)});
  network.insert(network.end(), file_network.begin(), file_network.end());
  EXPECT_EQ(RiskEngine(nullptr).rule_ids(), network);
  EXPECT_EQ(host::HostRuleEngine().rule_ids(), host);
}

TEST(RuleList, EveryRowHasItsTexts) {
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    EXPECT_FALSE(row.title.empty()) << row.id;
    EXPECT_FALSE(row.summary.empty()) << row.id;
    EXPECT_FALSE(row.advice.empty()) << row.id;
    EXPECT_EQ(nolt_shared::rules::find_rule(row.id), &row);
  }
  EXPECT_EQ(nolt_shared::rules::find_rule("net-port-001"), nullptr);
  EXPECT_EQ(nolt_shared::rules::find_rule(""), nullptr);
}

}  // namespace
}  // namespace nolt_risk
