/*
 * Runs LaunchLabelRule against a small catalog parsed from JSON held in the test. Most cases call
 * evaluate directly on an inventory of one item and compare the whole result, and a last test goes
 * through HostRuleEngine. The builders fix the item's identifier and program path, so a case
 * differs from the next only in label, signature and disabled flag.
 */
#include "core/risk/launch_label_rule.h"

#include <gtest/gtest.h>

#include "core/risk/host_rule_engine.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::catalog_rules {
namespace {

using namespace host::testing;
using host::HostDetection;
using nolt_schema::host::LaunchItem;
using Items = std::vector<LaunchItem>;

// The prefixes overlap on purpose. The label com.example.helper.x matches one prefix in each of
// the first three rows, whose teams are A, A and B, so the expected list shows both the removal of
// duplicates and the comma between teams. The last row leaves out launch_label_prefixes, so
// parsing must accept a row without them.
constexpr std::string_view kDocument = R"({
 "version": "test",
 "public_domains": [],
 "applications": [
  {"bundle_id": "com.example.App", "team_id": "AAAAAAAAAA", "label": "Example", "sensitive": false, "category": "unknown",
   "launch_label_prefixes": ["com.example."]},
  {"bundle_id": "com.example.Other", "team_id": "AAAAAAAAAA", "label": "Example Other", "sensitive": false, "category": "unknown",
   "launch_label_prefixes": ["com.example.helper."]},
  {"bundle_id": "com.vendor.Tool", "team_id": "BBBBBBBBBB", "label": "Vendor Tool", "sensitive": false, "category": "unknown",
   "launch_label_prefixes": ["com.vendor.", "com.example.helper."]},
  {"bundle_id": "com.plain.App", "team_id": "CCCCCCCCCC", "label": "Plain", "sensitive": false, "category": "unknown"}
 ],
 "sensitive_domains": [],
 "domain_categories": {},
 "sensitive_patterns": []
})";

const nolt_catalog::PublicCatalog& catalog() {
  // Parsed on first use and kept until the program ends, which satisfies the rule's need for a
  // catalog that outlives it.
  static const auto parsed = nolt_catalog::PublicCatalog::parse(kDocument, "com\n");
  EXPECT_TRUE(parsed.ok());
  return *parsed;
}

// Passing nullopt for the label or the signature leaves that field empty on the item, which is how
// the "no label" and "no signature" cases are made.
LaunchItem labelled(std::optional<std::string> label, std::optional<CodeSignature> sig, bool disabled = false) {
  LaunchItem l;
  l.identifier = "item";
  l.label = std::move(label);
  l.program = executable("/opt/agent", std::move(sig));
  l.disabled = disabled;
  return l;
}

// The signature text is fixed because only items with a trusted signature are reported. The
// expected teams are marked inferred, as they come from matching a label prefix and not from the
// item itself.
HostDetection reported(const char* label, const char* actual, const char* expected) {
  return {
      "item",
      {ev("launch_item.identifier", "item"), ev("launch_item.label", label),
       ev("launch_item.program_path", "/opt/agent"), ev("launch_item.program_signature", "trusted"),
       ev("launch_item.actual_team", actual), ev("launch_item.expected_teams", expected, EvidenceQuality::inferred)},
      0.85f,
      Severity::medium};
}

TEST(LaunchLabelRule, ReportsALabelClaimedByAnotherTeam) {
  struct Case {
    const char* name;
    LaunchItem item;
    std::vector<HostDetection> expected;
  };
  // An empty expected list means the rule must stay silent. Apart from the differing team, the
  // reported cases need a trusted signature that names a team, an enabled item and a
  // case-sensitive prefix match.
  const Case cases[] = {
      {"signed by the catalog team", labelled("com.example.agent", trusted("AAAAAAAAAA")), {}},
      {"signed by another team",
       labelled("com.example.agent", trusted("ZZZZZZZZZZ")),
       {reported("com.example.agent", "ZZZZZZZZZZ", "AAAAAAAAAA")}},
      {"no separator needed after the prefix",
       labelled("com.example.Xyz-1", trusted("ZZZZZZZZZZ")),
       {reported("com.example.Xyz-1", "ZZZZZZZZZZ", "AAAAAAAAAA")}},
      {"two rows of one team and one of another",
       labelled("com.example.helper.x", trusted("ZZZZZZZZZZ")),
       {reported("com.example.helper.x", "ZZZZZZZZZZ", "AAAAAAAAAA,BBBBBBBBBB")}},
      {"any expected team passes", labelled("com.example.helper.x", trusted("BBBBBBBBBB")), {}},
      {"letter case matters", labelled("com.Example.agent", trusted("ZZZZZZZZZZ")), {}},
      {"no prefix matches", labelled("org.unknown.agent", trusted("ZZZZZZZZZZ")), {}},
      {"the label must be as long as the prefix", labelled("com.vendor", trusted("ZZZZZZZZZZ")), {}},
      {"unsigned", labelled("com.example.agent", unsigned_signature()), {}},
      {"invalid", labelled("com.example.agent", signature(SigningStatus::invalid, "ZZZZZZZZZZ")), {}},
      {"unknown", labelled("com.example.agent", signature(SigningStatus::unknown, "ZZZZZZZZZZ")), {}},
      {"trusted without team", labelled("com.example.agent", trusted(std::nullopt)), {}},
      {"no signature", labelled("com.example.agent", std::nullopt), {}},
      {"disabled", labelled("com.example.agent", trusted("ZZZZZZZZZZ"), true), {}},
      {"no label", labelled(std::nullopt, trusted("ZZZZZZZZZZ")), {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    const auto now = inventory(Items{c.item});
    const host::TrustedTeams teams;
    const host::KnownDnsServers known;
    const host::HostRuleContext context{std::nullopt, now, teams, known, nullptr, 1, false};
    EXPECT_EQ(LaunchLabelRule(&catalog()).evaluate(context), c.expected);
  }
}

TEST(LaunchLabelRule, UnavailableWithoutACatalog) {
  // The table above shows this same item being reported when a catalog is present, so the empty
  // result below can only come from the null catalog.
  const auto now = inventory(Items{labelled("com.example.agent", trusted("ZZZZZZZZZZ"))});
  const host::TrustedTeams teams;
  const host::KnownDnsServers known;
  const host::HostRuleContext context{std::nullopt, now, teams, known, nullptr, 1, false};
  const LaunchLabelRule rule(nullptr);
  EXPECT_FALSE(rule.available());
  EXPECT_TRUE(rule.evaluate(context).empty());
  EXPECT_TRUE(LaunchLabelRule(&catalog()).available());
}

TEST(LaunchLabelRule, RunsInTheEngineOnTheFirstInventory) {
  host::HostRuleEngine engine({}, {}, &catalog());
  // One observation only, so the finding has to appear without an earlier inventory to compare
  // with.
  engine.observe(inventory(Items{labelled("com.example.agent", trusted("ZZZZZZZZZZ"))}), 1000, false);
  const auto findings = engine.findings();
  // Stops the test here when the count is wrong, so that findings[0] is not read from an empty
  // list.
  ASSERT_EQ(findings.size(), 1u);
  // The finding's id joins the rule id and the item's identifier with a bar.
  EXPECT_EQ(findings[0].id, "APP-LABEL-001|item");
  const auto skipped = engine.evaluation().skipped_rules;
  EXPECT_TRUE(std::none_of(skipped.begin(), skipped.end(), [](const auto& s) { return s.rule_id == "APP-LABEL-001"; }));
}

}  // namespace
}  // namespace nolt_risk::catalog_rules
