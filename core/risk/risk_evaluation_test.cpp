/*
 * Checks the order of findings and the joining of two evaluations. Findings are built with just
 * the fields the sort reads plus an identifier, then sorted or joined, and reduced to their
 * identifiers so that one comparison covers the whole order.
 */
#include "core/risk/risk_evaluation.h"

#include <gtest/gtest.h>

namespace nolt_risk {
namespace {

namespace domain = nolt_schema::domain;
using domain::Severity;

domain::SecurityFinding finding(const char* id, Severity severity, std::int64_t detected_at) {
  domain::SecurityFinding f;
  f.id = id;
  f.severity = severity;
  f.detected_at_unix_ms = detected_at;
  return f;
}

std::vector<std::string> ids(const std::vector<domain::SecurityFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.id);
  return out;
}

// The two findings at medium and 5 tie on both keys, so their input order must survive; low-9 is
// the newest yet comes last, since time counts only within one severity.
TEST(SortFindings, SeverityThenNewestKeepingTies) {
  // clang-format off
  std::vector<domain::SecurityFinding> findings = {
      finding("medium-5-first", Severity::medium, 5),
      finding("high-1", Severity::high, 1),
      finding("high-3", Severity::high, 3),
      finding("medium-5-second", Severity::medium, 5),
      finding("critical-0", Severity::critical, 0),
      finding("low-9", Severity::low, 9),
  };
  // clang-format on
  sort_findings(findings);
  // clang-format off
  const std::vector<std::string> expected = {"critical-0", "high-3", "high-1",
                                             "medium-5-first", "medium-5-second", "low-9"};
  // clang-format on
  EXPECT_EQ(ids(findings), expected);
}

TEST(RiskEvaluation, ExtendAppendsWithoutMergingAndSorts) {
  using domain::Capability;
  RiskEvaluation network;
  network.findings = {finding("low", Severity::low, 10)};
  network.skipped_rules = {{"APP-SIGN-001", {Capability::application_signature}}};
  RiskEvaluation host;
  // Older than the finding already in network (1 against 10), so only its severity can bring it to
  // the front.
  host.findings = {finding("high", Severity::high, 1)};
  host.skipped_rules = {{"APP-SIGN-001", {}}, {"SYS-EXT-001", {Capability::system_extension_inventory}}};
  network.extend(std::move(host));
  EXPECT_EQ(ids(network.findings), (std::vector<std::string>{"high", "low"}));
  // Skipped rules are not sorted: network's entry stays first, then host's follow in their own
  // order.
  const std::vector<SkippedRule> skipped = {
      {"APP-SIGN-001", {Capability::application_signature}},
      {"APP-SIGN-001", {}},
      {"SYS-EXT-001", {Capability::system_extension_inventory}},
  };
  EXPECT_EQ(network.skipped_rules, skipped);
}

}  // namespace
}  // namespace nolt_risk
