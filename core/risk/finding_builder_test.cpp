/*
 * Checks the findings made from flow pointers field by field, then the order and cap of the
 * related flows, and last the two text helpers. The flows come from shared test helpers, and the
 * tests overwrite last-seen times where the order matters. Expected orders rest on flow_id giving
 * greater identifiers for greater numbers.
 */
#include "core/risk/finding_builder.h"

#include <gtest/gtest.h>

#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;
using domain::EvidenceQuality;
using domain::NetworkFlow;
using domain::Severity;

// The pointers lead into the caller's vector, which must outlive them and must not grow while they
// are in use.
std::vector<const NetworkFlow*> refs(const std::vector<NetworkFlow>& flows) {
  std::vector<const NetworkFlow*> out;
  for (const auto& f : flows) out.push_back(&f);
  return out;
}

TEST(MakeFinding, FillsEveryFieldFromRuleApplicationAndFlows) {
  std::vector<NetworkFlow> flows = {flow(1), flow(2), flow(3)};
  flows[0].last_seen_unix_ms = 9'000;
  flows[1].last_seen_unix_ms = 4'000;
  flows[2].last_seen_unix_ms = 9'000;  // ties with the first: greater id first
  std::vector evidence = {make_evidence("network.bytes_sent", "12", EvidenceQuality::exact, "flow"),
                          make_evidence("a.b", "x", EvidenceQuality::inferred, "risk_engine")};
  // `evidence` is passed as a copy, so it can still serve as the expected value below.
  const auto finding = make_finding("NET-X-001", Severity::high, "app|with|bars", 1.5f, refs(flows), evidence);

  domain::SecurityFinding expected;
  expected.id = "NET-X-001|app|with|bars";
  expected.rule_id = "NET-X-001";
  expected.severity = Severity::high;
  expected.title_key = "finding.NET-X-001.title";
  expected.summary_key = "finding.NET-X-001.summary";
  expected.remediation_key = "finding.NET-X-001.remediation";
  expected.application_id = "app|with|bars";
  // Flows 3 and 1 share time 9000 and the greater identifier leads; flow 2, at 4000, comes last.
  expected.related_flow_ids = ids_of({3, 1, 2});
  expected.related_flow_count = 3;
  expected.evidence = evidence;
  expected.confidence = 1.5f;  // not clamped
  expected.detected_at_unix_ms = 9'000;
  // Comparing whole objects also catches a field that was set but not expected.
  EXPECT_EQ(finding, expected);
}

TEST(MakeFinding, CapsListedFlowsAtFiftyNewestAndCountsAll) {
  struct Case {
    const char* name;
    std::uint32_t flows;
    std::size_t listed;
  };
  // The counts sit on both sides of the cap of 50, with no flows as the case where the detection
  // time falls back to 0.
  const Case cases[] = {{"none", 0, 0}, {"fifty", 50, 50}, {"fifty-one", 51, 50}, {"many", 400, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NetworkFlow> flows;
    // Shuffled times: flow n last seen at ((n * 37) mod count) seconds.
    for (std::uint32_t n = 0; n < c.flows; ++n) {
      flows.push_back(flow(n));
      // 37 shares no factor with 50, 51 or 400, so each flow gets its own time and the times cover
      // 0 to count - 1 seconds without ties.
      flows.back().last_seen_unix_ms = static_cast<std::int64_t>((n * 37) % c.flows) * 1000;
    }
    const auto finding = make_finding("R", Severity::low, "a", 0.5f, refs(flows), {});
    EXPECT_EQ(finding.related_flow_count, c.flows);
    ASSERT_EQ(finding.related_flow_ids.size(), c.listed);
    EXPECT_EQ(finding.detected_at_unix_ms, c.flows == 0 ? 0 : static_cast<std::int64_t>(c.flows - 1) * 1000);
    // Turns the listed identifiers back into times, so that the order can be checked without
    // knowing which flow got which time.
    std::vector<std::int64_t> times;
    for (const auto& id : finding.related_flow_ids) {
      for (const auto& f : flows) {
        if (f.id == id) times.push_back(f.last_seen_unix_ms);
      }
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      // With 400 flows the list must run from 399000 down to 350000 without a gap.
      EXPECT_EQ(times[i], static_cast<std::int64_t>(c.flows - 1 - i) * 1000);
    }
  }
}

TEST(MakeFinding, OldestOfFiftyOneIsLeftOut) {
  std::vector<NetworkFlow> flows;
  for (std::uint32_t n = 0; n < 51; ++n) flows.push_back(flow(n));
  const auto finding = make_finding("R", Severity::low, "a", 0.5f, refs(flows), {});
  // Identifiers 50 down to 1 fill the 50 places, and flow 0 is the one dropped.
  EXPECT_EQ(finding.related_flow_ids.front(), flow_id(50));
  EXPECT_EQ(finding.related_flow_ids.back(), flow_id(1));
  EXPECT_EQ(finding.related_flow_count, 51u);
}

TEST(JoinDistinct, SortsByBytesDropsRepeatsKeepsEmptyText) {
  // Uppercase letters have smaller byte values than lowercase ones, so "B" comes before "a".
  EXPECT_EQ(join_distinct({"b", "a", "b", "B"}), "B,a,b");
  EXPECT_EQ(join_distinct({"", "x"}), ",x");
  EXPECT_EQ(join_distinct({}), "");
}

TEST(DestinationText, WritesAddressAndPortWithoutBrackets) {
  domain::Destination d;
  d.port = 443;
  d.ip_address = ip("1.2.3.4");
  EXPECT_EQ(destination_text(d), "1.2.3.4:443");
  // The run of zero groups is shortened to "::" by the address's own text form; only ":443" is
  // added to it.
  d.ip_address = ip("2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(destination_text(d), "2001:db8::1:443");
}

}  // namespace
}  // namespace nolt_risk
