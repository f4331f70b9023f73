#include "core/risk/risk_engine.h"

#include <gtest/gtest.h>

#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;
using domain::Capability;
using domain::CollectorCapabilities;
using domain::NetworkFlow;
using C = Capability;

const std::vector<std::string> kRuleIds = {"APP-SIGN-001",    "APP-PATH-001", "NET-PORT-001",
                                           "NET-UPLOAD-001",  "NET-BEACON-001", "NET-INBOUND-001",
                                           "NET-COUNTRY-001", "NET-ASN-001",  "NET-SERVICE-001",
                                           "FILE-NET-001"};

// Every rule with all of its capabilities, in table order.
const std::vector<SkippedRule> kAllMissing = {
    {"APP-SIGN-001", {C::application_attribution, C::application_signature}},
    {"APP-PATH-001", {C::application_attribution, C::executable_path}},
    {"NET-PORT-001", {C::network_metadata}},
    {"NET-UPLOAD-001", {C::exact_byte_counters}},
    {"NET-BEACON-001", {C::network_metadata, C::application_attribution}},
    {"NET-INBOUND-001", {C::inbound_flows}},
    {"NET-COUNTRY-001", {C::network_metadata, C::application_attribution, C::destination_enrichment}},
    {"NET-ASN-001", {C::network_metadata, C::application_attribution, C::destination_enrichment}},
    {"NET-SERVICE-001", {C::network_metadata, C::application_attribution, C::domain_attribution}},
    {"FILE-NET-001", {C::file_events, C::application_attribution, C::exact_byte_counters}},
};

std::vector<SkippedRule> table_rules_of(std::vector<SkippedRule> list) {
  list.pop_back();
  return list;
}

TEST(RiskEngine, ListsTenRuleIdsWithTheFileRuleLast) {
  EXPECT_EQ(RiskEngine(&small_catalog()).rule_ids(), kRuleIds);
  EXPECT_EQ(RiskEngine(nullptr).rule_ids(), kRuleIds);
}

TEST(RiskEngine, SkipsRulesByCarriedCapabilitiesAvailabilityAndGivenFlags) {
  struct Case {
    const char* name;
    std::vector<CollectorCapabilities> flow_flags;  // one flow per entry
    CollectorCapabilities given;
    bool catalog;
    std::vector<SkippedRule> skipped;
  };
  std::vector<SkippedRule> no_flows_all_given = table_rules_of(kAllMissing);
  const Case cases[] = {
      {"no flows, no flags", {}, CollectorCapabilities{}, true, kAllMissing},
      {"no flows, all flags", {}, all_capabilities(), true, no_flows_all_given},
      {"only network metadata",
       {capabilities({C::network_metadata})},
       all_capabilities(),
       true,
       {
           {"APP-SIGN-001", {C::application_attribution, C::application_signature}},
           {"APP-PATH-001", {C::application_attribution, C::executable_path}},
           {"NET-UPLOAD-001", {C::exact_byte_counters}},
           {"NET-BEACON-001", {C::application_attribution}},
           {"NET-INBOUND-001", {C::inbound_flows}},
           {"NET-COUNTRY-001", {C::application_attribution, C::destination_enrichment}},
           {"NET-ASN-001", {C::application_attribution, C::destination_enrichment}},
           {"NET-SERVICE-001", {C::application_attribution, C::domain_attribution}},
       }},
      {"capabilities spread over two flows count together",
       {capabilities({C::network_metadata, C::application_attribution}), capabilities({C::domain_attribution})},
       capabilities({C::file_events, C::exact_byte_counters}),
       true,
       {
           {"APP-SIGN-001", {C::application_signature}},
           {"APP-PATH-001", {C::executable_path}},
           {"NET-UPLOAD-001", {C::exact_byte_counters}},
           {"NET-INBOUND-001", {C::inbound_flows}},
           {"NET-COUNTRY-001", {C::destination_enrichment}},
           {"NET-ASN-001", {C::destination_enrichment}},
           {"FILE-NET-001", {C::application_attribution}},
       }},
      {"null catalog with the service rule's capabilities",
       {all_capabilities()},
       all_capabilities(),
       false,
       {{"NET-SERVICE-001", {}}}},
      {"everything carried", {all_capabilities()}, all_capabilities(), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NetworkFlow> flows;
    for (std::size_t i = 0; i < c.flow_flags.size(); ++i) {
      flows.push_back(flow(static_cast<std::uint32_t>(i)));
      flows.back().capabilities = c.flow_flags[i];
    }
    const RiskEngine engine(c.catalog ? &small_catalog() : nullptr);
    const RiskEvaluation evaluation = engine.evaluate_with_context(flows, {}, c.given);
    EXPECT_EQ(evaluation.skipped_rules, c.skipped);
    EXPECT_TRUE(evaluation.findings.empty());
  }
}

TEST(RiskEngine, UnavailableRulesJudgeOnlyTheGivenFlags) {
  EXPECT_EQ(RiskEngine(&small_catalog()).unavailable_rules(all_capabilities()), std::vector<SkippedRule>{});
  EXPECT_EQ(RiskEngine(&small_catalog()).unavailable_rules(CollectorCapabilities{}), kAllMissing);
  EXPECT_EQ(RiskEngine(nullptr).unavailable_rules(all_capabilities()),
            (std::vector<SkippedRule>{{"NET-SERVICE-001", {}}}));
  EXPECT_EQ(RiskEngine(&small_catalog()).unavailable_rules(all_but(C::exact_byte_counters)),
            (std::vector<SkippedRule>{{"NET-UPLOAD-001", {C::exact_byte_counters}},
                                      {"FILE-NET-001", {C::exact_byte_counters}}}));
}

}  // namespace
}  // namespace nolt_risk
