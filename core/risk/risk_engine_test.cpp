/*
 * Compares the risk engine's findings and skipped rules with expectations worked out separately
 * here. Small builders make flows and file correlations, which go through a whole RiskEngine or
 * straight into one step, such as file_network_findings or a single rule's pass. Two capability
 * sets matter: the union carried by the flows decides which table rules are skipped, while the set
 * given by the collectors decides on the file rule. Two larger flow tables, drawn from fixed
 * seeds, feed the determinism and batching tests, which also demand a report from every listed
 * rule so that equality cannot rest on empty results.
 */
#include "core/risk/risk_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/risk/risk_test_flows.h"
#include "shared/rules/rule_table.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;
using domain::Capability;
using domain::CollectorCapabilities;
using domain::NetworkFlow;
using domain::FileEventKind;
using domain::FileFlowCorrelation;
using domain::FlowDirection;
using domain::SecurityFinding;
using domain::Severity;
using C = Capability;
using Q = domain::EvidenceQuality;
using Findings = std::vector<SecurityFinding>;

// The network rows of the rule list, in list order, then the file rule.
std::vector<std::string> listed_rule_ids() {
  std::vector<std::string> ids;
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    if (row.engine == nolt_shared::rules::RuleEngine::network) ids.emplace_back(row.id);
  }
  // The file rule has to come last: the first test removes it with pop_back to get the ids of the
  // table rules alone.
  ids.emplace_back(kFileNetworkRuleId);
  return ids;
}

// What an evaluation should skip: each table rule in order, with the
// capabilities no flow carries, or with none when it is unavailable; then the
// file rule with those of its capabilities the collectors do not report.
std::vector<SkippedRule> expected_skips(const RiskEngine& engine, const CollectorCapabilities& carried,
                                        const CollectorCapabilities& given) {
  std::vector<SkippedRule> skipped;
  for (const auto& rule : engine.rules()) {
    // An unavailable rule whose capabilities are all carried still gets an entry, with an empty
    // list. That is how a rule without its catalog differs from one that lacks data.
    std::vector<Capability> missing = missing_capabilities(rule->capabilities(), carried);
    if (!missing.empty() || !rule->available()) skipped.push_back({std::string(rule->id()), std::move(missing)});
  }
  // Judged by the given flags, not the carried ones, and without an availability check. Flows that
  // carry everything therefore do not save the file rule when the collectors report nothing.
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, given);
  if (!missing.empty()) skipped.push_back({std::string(kFileNetworkRuleId), std::move(missing)});
  return skipped;
}

TEST(RiskEngine, ListsTheNetworkRowsWithTheFileRuleLast) {
  std::vector<std::string> listed = listed_rule_ids();
  // More than one id means at least one table rule besides the file rule, so the last comparison
  // cannot pass on two empty lists.
  ASSERT_GT(listed.size(), 1u);
  const RiskEngine engine(&small_catalog());
  EXPECT_EQ(engine.rule_ids(), listed);
  // An engine without a catalog still lists all its rules; the lack shows up in the skipped rules
  // instead.
  EXPECT_EQ(RiskEngine(nullptr).rule_ids(), listed);
  std::vector<std::string> table;
  for (const auto& rule : engine.rules()) table.emplace_back(rule->id());
  listed.pop_back();
  EXPECT_EQ(table, listed);
}

TEST(RiskEngine, SkipsRulesByCarriedCapabilitiesAvailabilityAndGivenFlags) {
  struct Case {
    const char* name;
    std::vector<CollectorCapabilities> flow_flags;  // one flow per entry
    CollectorCapabilities given;
    bool catalog;
  };
  // The fourth case shows that carried capabilities are a union. One flow has network metadata and
  // application attribution, the other domain attribution, so a rule that needs all three is not
  // skipped although neither flow has them all. The given flags in that case lack application
  // attribution, so the file rule is skipped while the table rules still see it.
  const Case cases[] = {
      {"no flows, no flags", {}, CollectorCapabilities{}, true},
      {"no flows, all flags", {}, all_capabilities(), true},
      {"only network metadata", {capabilities({C::network_metadata})}, all_capabilities(), true},
      {"capabilities spread over two flows count together",
       {capabilities({C::network_metadata, C::application_attribution}), capabilities({C::domain_attribution})},
       capabilities({C::file_events, C::exact_byte_counters}),
       true},
      {"null catalog with every capability", {all_capabilities()}, all_capabilities(), false},
      {"everything carried", {all_capabilities()}, all_capabilities(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NetworkFlow> flows;
    CollectorCapabilities carried;
    for (std::size_t i = 0; i < c.flow_flags.size(); ++i) {
      flows.push_back(flow(static_cast<std::uint32_t>(i)));
      flows.back().capabilities = c.flow_flags[i];
      // Builds the union independently of the engine, so the expectation does not depend on how
      // the engine collects it.
      domain::or_capabilities(carried, c.flow_flags[i]);
    }
    const RiskEngine engine(c.catalog ? &small_catalog() : nullptr);
    const RiskEvaluation evaluation = engine.evaluate_with_context(flows, {}, c.given);
    EXPECT_EQ(evaluation.skipped_rules, expected_skips(engine, carried, c.given));
    // The plain flows must trigger nothing; only the skipped rules vary between the cases.
    EXPECT_TRUE(evaluation.findings.empty());
  }
  // Without flows every table rule misses all it needs; with every capability
  // carried only a rule that needs the catalog is skipped, and only without it.
  const RiskEngine engine(&small_catalog());
  const auto none = engine.evaluate_with_context({}, {}, CollectorCapabilities{}).skipped_rules;
  // Stops the test on a wrong size because the loop below indexes none by rule position. The extra
  // entry is the file rule.
  ASSERT_EQ(none.size(), engine.rules().size() + 1);
  for (std::size_t i = 0; i < engine.rules().size(); ++i) {
    const auto needed = engine.rules()[i]->capabilities();
    // Compares the full list in the rule's own order, so a shortened or reordered list of
    // capabilities fails as well.
    EXPECT_EQ(none[i].missing_capabilities, std::vector<Capability>(needed.begin(), needed.end())) << none[i].rule_id;
    EXPECT_FALSE(needed.empty()) << none[i].rule_id << " should need some capability";
  }
  // One flow straight from the builder has to carry every capability, or the empty skip list
  // expected next would not hold.
  const std::vector<NetworkFlow> everything = {flow(1)};
  EXPECT_EQ(engine.evaluate_with_context(everything, {}, all_capabilities()).skipped_rules, std::vector<SkippedRule>{});
  const auto uncatalogued = RiskEngine(nullptr).evaluate_with_context(everything, {}, all_capabilities()).skipped_rules;
  EXPECT_FALSE(uncatalogued.empty()) << "some rule should need the catalog";
  // Everything is carried here, so a skip can come only from the absent catalog and must name no
  // capability.
  for (const auto& skipped : uncatalogued) EXPECT_TRUE(skipped.missing_capabilities.empty()) << skipped.rule_id;
}

// No flows are involved in unavailable_rules, so the given flags take both roles in
// expected_skips: they stand in for the carried set of the table rules and serve the file rule as
// usual.
TEST(RiskEngine, UnavailableRulesJudgeOnlyTheGivenFlags) {
  const RiskEngine engine(&small_catalog());
  const RiskEngine without_catalog(nullptr);
  EXPECT_EQ(engine.unavailable_rules(all_capabilities()), std::vector<SkippedRule>{});
  EXPECT_EQ(engine.unavailable_rules(CollectorCapabilities{}),
            expected_skips(engine, CollectorCapabilities{}, CollectorCapabilities{}));
  EXPECT_EQ(without_catalog.unavailable_rules(all_capabilities()),
            expected_skips(without_catalog, all_capabilities(), all_capabilities()));
  // Withdraws one capability at a time, which ties each rule to its exact needs. A rule that
  // wrongly ignored one would be absent from the result in that round.
  for (std::size_t k = 0; k < domain::kCapabilityCount; ++k) {
    const CollectorCapabilities given = all_but(static_cast<Capability>(k));
    SCOPED_TRACE(k);
    EXPECT_EQ(engine.unavailable_rules(given), expected_skips(engine, given, given));
  }
  EXPECT_EQ(engine.unavailable_rules(all_but(C::exact_byte_counters)).back(),
            (SkippedRule{std::string(kFileNetworkRuleId), {C::exact_byte_counters}}));
}

// ---- FILE-NET-001

// An outbound flow that sent `bytes`, its sent count seen growing after 1,000 ms.
NetworkFlow sender(std::uint32_t n, std::uint64_t bytes, std::string_view app = "app",
                   std::string_view address = "8.8.8.8", std::uint16_t port = 443) {
  // An empty app stands for a flow without an application, which the selection test relies on.
  NetworkFlow f = flow(n, app, address, port);
  f.bytes_sent = bytes;
  // The two times bracket the growth: it happened after 1,000 ms and was noticed by 2,000 ms.
  // Since reads() puts the earliest read at 500 ms, the whole bracket lies after the read, which
  // the file rule reports as "true" with exact quality. Moving either builder's times changes the
  // answer in most expectations below.
  f.bytes_sent_increased_after_unix_ms = 1'000;
  f.bytes_sent_changed_unix_ms = 2'000;
  return f;
}

// A correlation of flow n with reads of `paths`, the earliest at 500 ms.
FileFlowCorrelation reads(std::uint32_t n, std::vector<std::string> paths, float confidence = 0.9f) {
  FileFlowCorrelation c;
  c.flow_id = flow_id(n);
  // Must come before the paths are moved, since their size sets the number of kinds. Each path
  // gets its own read event at the same index.
  c.file_event_kinds.assign(paths.size(), FileEventKind::opened_for_read);
  c.paths = std::move(paths);
  c.confidence = confidence;
  c.quality = Q::correlated;
  c.earliest_read_unix_ms = 500;
  return c;
}

SecurityFinding file_net(Severity severity, float confidence, std::vector<nolt_shared::Uuid> related,
                         std::int64_t detected, std::string paths, Q path_quality, std::string bytes,
                         std::string destinations, std::string answer, Q answer_quality, std::string_view app = "app") {
  // The count handed on is simply the number of related ids, so this helper fits findings in which
  // the two agree. The four evidence items are compared in the order written here.
  const std::uint64_t n = related.size();
  return expected("FILE-NET-001", severity, app, confidence, related, n, detected,
                  {ev("file.read_paths", std::move(paths), path_quality, "correlation_engine"),
                   ev("network.bytes_sent", std::move(bytes), Q::exact, "flow"),
                   ev("network.destinations", std::move(destinations), Q::exact, "flow"),
                   ev("network.post_read_bytes_observed", std::move(answer), answer_quality, "flow")});
}

TEST(FileNetworkFinding, SelectsOutboundPublicSendsAfterReads) {
  FileFlowCorrelation writes = reads(1, {"/tmp/a", "/tmp/b", "/tmp/c"});
  // Replaces the read events from the builder. None of the three kinds is a read, so the paths
  // must not count however many bytes were sent.
  writes.file_event_kinds = {FileEventKind::wrote, FileEventKind::renamed, FileEventKind::executed};
  NetworkFlow inbound = sender(1, 9'000'000);
  inbound.direction = FlowDirection::inbound;
  NetworkFlow unattributed = sender(1, 9'000'000, "");
  NetworkFlow inexact = sender(1, 9'000'000);
  inexact.capabilities = all_but(C::exact_byte_counters);
  // Apart from the pair around the limit, the rejected cases mostly change one property of a flow
  // that would otherwise be reported, so a failure points at a single condition.
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<FileFlowCorrelation> correlations;
    bool found;
  };
  // The byte minimum is inclusive and applies to each flow, not to the sum. In the last case
  // 600,000 + 700,000 = 1,300,000 bytes belong to one application, yet neither flow reaches
  // 1,000,000 and nothing is reported.
  const Case cases[] = {
      {"999,999 bytes", {sender(1, 999'999)}, {reads(1, {"/tmp/x.txt"})}, false},
      {"1,000,000 bytes", {sender(1, 1'000'000)}, {reads(1, {"/tmp/x.txt"})}, true},
      {"no read among the events", {sender(1, 9'000'000)}, {writes}, false},
      {"private destination", {sender(1, 9'000'000, "app", "10.0.0.5")}, {reads(1, {"/tmp/x"})}, false},
      {"link-local IPv6 destination", {sender(1, 9'000'000, "app", "fe80::1")}, {reads(1, {"/tmp/x"})}, false},
      {"inbound", {inbound}, {reads(1, {"/tmp/x"})}, false},
      {"no application", {unattributed}, {reads(1, {"/tmp/x"})}, false},
      {"flow lacks exact byte counters", {inexact}, {reads(1, {"/tmp/x"})}, false},
      {"flow not in the list", {sender(2, 9'000'000)}, {reads(1, {"/tmp/x"})}, false},
      {"each flow below the minimum",
       {sender(1, 600'000), sender(2, 700'000)},
       {reads(1, {"/tmp/x"}), reads(2, {"/tmp/y"})},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_network_findings(c.flows, c.correlations).size(), c.found ? 1u : 0u);
  }
}

TEST(FileNetworkFinding, BuildsSeverityEvidenceAndConfidence) {
  std::vector<std::string> eleven;
  // The letters a to k give eleven paths, three more than the evidence shows. The last is then
  // replaced by a sensitive one, and the finding must still be high: severity looks at all paths
  // read, not just at the eight listed.
  for (char c = 'a'; c <= 'k'; ++c) eleven.push_back(std::string("/tmp/") + c);
  eleven.back() = "/tmp/z/.ssh/id";  // sorts last, beyond the eight shown
  const std::string first_eight = "/tmp/a,/tmp/b,/tmp/c,/tmp/d,/tmp/e,/tmp/f,/tmp/g,/tmp/h";
  // Paired with a correlated reading of flow 1 at 0.9, this must pull the finding down to
  // confidence 0.7 and inferred path quality, so the weakest correlation sets both.
  FileFlowCorrelation inferred = reads(2, {"/tmp/y"}, 0.7f);
  inferred.quality = Q::inferred;
  // Without a read time nothing can be said about sending after the read. Used alone, it gives
  // "unknown", inferred path quality and a confidence of 0.55 instead of 0.9. Next to a pair that
  // does prove growth after the read, it lowers nothing and the finding keeps 0.9.
  FileFlowCorrelation no_read_time = reads(2, {"/tmp/y"});
  no_read_time.earliest_read_unix_ms.reset();
  // Here the growth lies between 100 and 400 ms, before the read at 500 ms, so the answer is
  // "false". The case uses a confidence of 0.3, which must stay 0.3 and not be raised to 0.55.
  NetworkFlow stopped_before = sender(1, 2'000'000);
  stopped_before.bytes_sent_increased_after_unix_ms = 100;
  stopped_before.bytes_sent_changed_unix_ms = 400;
  FileFlowCorrelation mixed = reads(1, {"/tmp/r", "/tmp/w", "/tmp/r2"});
  // Index 0 is a read and keeps /tmp/r, index 1 is a write and drops /tmp/w, and index 2 has no
  // kind, so /tmp/r2 is dropped as well. Reading past the shorter list would be the mistake to
  // catch.
  mixed.file_event_kinds = {FileEventKind::opened_for_read, FileEventKind::wrote};  // shorter than the paths
  // With no usable confidence at all the finding is expected at 1.0, so NaN neither spreads into
  // the result nor lowers it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case states the complete finding. For the large send, 15,000,000 + 6,000,000 = 21,000,000
  // bytes raise a plain path to high, the lower confidence 0.6 wins, and the shared path and
  // destination appear once. Related ids run from the newest flow to the oldest, and the detection
  // time is that of the newest, 2,000 ms for flow 2.
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<FileFlowCorrelation> correlations;
    SecurityFinding finding;
  };
  // clang-format off
  const Case cases[] = {
      {"plain read, medium", {sender(1, 2'000'000)}, {reads(1, {"/tmp/x.txt"})},
       file_net(Severity::medium, 0.9f, ids_of({1}), 1000, "/tmp/x.txt", Q::correlated, "2000000", "8.8.8.8:443",
                "true", Q::exact)},
      {"sensitive read, high", {sender(1, 2'000'000)}, {reads(1, {"/Users/me/Documents/plan.txt"})},
       file_net(Severity::high, 0.9f, ids_of({1}), 1000, "/Users/me/Documents/plan.txt", Q::correlated, "2000000",
                "8.8.8.8:443", "true", Q::exact)},
      {"twenty million in all, high; one destination listed once",
       {sender(1, 15'000'000), sender(2, 6'000'000)}, {reads(1, {"/tmp/x"}, 0.8f), reads(2, {"/tmp/x"}, 0.6f)},
       file_net(Severity::high, 0.6f, ids_of({2, 1}), 2000, "/tmp/x", Q::correlated, "21000000", "8.8.8.8:443",
                "true", Q::exact)},
      {"eleven paths, a sensitive one not shown", {sender(1, 2'000'000)}, {reads(1, eleven)},
       file_net(Severity::high, 0.9f, ids_of({1}), 1000, first_eight, Q::correlated, "2000000", "8.8.8.8:443",
                "true", Q::exact)},
      {"every confidence not a number", {sender(1, 2'000'000)}, {reads(1, {"/tmp/x"}, nan)},
       file_net(Severity::medium, 1.0f, ids_of({1}), 1000, "/tmp/x", Q::correlated, "2000000", "8.8.8.8:443",
                "true", Q::exact)},
      {"an inferred correlation lowers the path quality",
       {sender(1, 2'000'000), sender(2, 2'000'000, "app", "2606:4700::1")},
       {reads(1, {"/tmp/x"}), inferred},
       file_net(Severity::medium, 0.7f, ids_of({2, 1}), 2000, "/tmp/x,/tmp/y", Q::inferred, "4000000",
                "2606:4700::1:443,8.8.8.8:443", "true", Q::exact)},
      {"one pair proves growth after the read",
       {sender(1, 2'000'000), sender(2, 2'000'000, "app", "1.1.1.1")}, {reads(1, {"/tmp/x"}), no_read_time},
       file_net(Severity::medium, 0.9f, ids_of({2, 1}), 2000, "/tmp/x,/tmp/y", Q::correlated, "4000000",
                "1.1.1.1:443,8.8.8.8:443", "true", Q::exact)},
      {"no read time, unknown", {sender(2, 2'000'000)}, {no_read_time},
       file_net(Severity::medium, 0.55f, ids_of({2}), 2000, "/tmp/y", Q::inferred, "2000000", "8.8.8.8:443",
                "unknown", Q::unavailable)},
      {"sending stopped before the read", {stopped_before}, {reads(1, {"/tmp/x"}, 0.3f)},
       file_net(Severity::medium, 0.3f, ids_of({1}), 1000, "/tmp/x", Q::inferred, "2000000", "8.8.8.8:443", "false",
                Q::inferred)},
      {"kinds and paths read by position", {sender(1, 2'000'000)}, {mixed},
       file_net(Severity::medium, 0.9f, ids_of({1}), 1000, "/tmp/r", Q::correlated, "2000000", "8.8.8.8:443", "true",
                Q::exact)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole findings, so a change to the wording, order or quality of the evidence fails
    // here too.
    EXPECT_EQ(file_network_findings(c.flows, c.correlations), Findings{c.finding});
  }
}

TEST(FileNetworkFinding, TakesTheFirstFlowOfARepeatedIdentifier) {
  // Two flows share an identifier; only the first in list order is named.
  const std::vector<NetworkFlow> first_small = {sender(1, 10, "small"), sender(1, 2'000'000, "large")};
  // A correlation names its flow by identifier alone and resolves to the first match. With the
  // small flow first, its 10 bytes miss the minimum and nothing is reported, even though a later
  // flow with the same identifier sent 2,000,000.
  const std::vector<NetworkFlow> first_large = {sender(1, 2'000'000, "large"), sender(1, 10, "small")};
  const std::vector<FileFlowCorrelation> correlations = {reads(1, {"/tmp/x"})};
  EXPECT_EQ(file_network_findings(first_small, correlations), Findings{});
  EXPECT_EQ(finding_ids(file_network_findings(first_large, correlations)),
            std::vector<std::string>{"FILE-NET-001|large"});
}

TEST(FileNetworkFinding, RunsOnlyWithItsThreeGivenFlags) {
  const std::vector<NetworkFlow> flows = {sender(1, 2'000'000)};
  const std::vector<FileFlowCorrelation> correlations = {reads(1, {"/tmp/x"})};
  const RiskEngine engine(&small_catalog());
  // The expected list holds a single id, so these 2,000,000 bytes must not set off a table rule
  // either.
  const auto with_all = engine.evaluate_with_context(flows, correlations, all_capabilities());
  EXPECT_EQ(finding_ids(with_all.findings), std::vector<std::string>{"FILE-NET-001|app"});
  // The flow still carries file events; only the given flags change. The file rule must go by the
  // latter, and no table rule may join it in the skip list.
  const auto without = engine.evaluate_with_context(flows, correlations, all_but(C::file_events));
  EXPECT_TRUE(without.findings.empty());
  EXPECT_EQ(without.skipped_rules, (std::vector<SkippedRule>{{"FILE-NET-001", {C::file_events}}}));
  // With nothing given, the capabilities appear in the order the rule declares them, not sorted by
  // name.
  EXPECT_EQ(engine.unavailable_rules(CollectorCapabilities{}).back(),
            (SkippedRule{"FILE-NET-001", {C::file_events, C::application_attribution, C::exact_byte_counters}}));
}

// ---- Shared first steps

TEST(GroupByApplication, GroupsInKeyOrderKeepingListOrder) {
  // Keys sort by byte value, so "B" comes before "a". Flow 2 has no application and joins flow 5,
  // whose application really has the name "unknown-application". Within "b", flow 1 stays ahead of
  // flow 4 as in the list.
  const std::vector<NetworkFlow> flows = {
      flow(1, "b"), flow(2, ""), flow(3, "a"), flow(4, "b"), flow(5, "unknown-application"), flow(6, "B")};
  std::vector<const NetworkFlow*> refs;
  // Iterates by reference so that the pointers refer to the elements of flows; a copy in the loop
  // would leave them dangling.
  for (const auto& f : flows) refs.push_back(&f);
  std::vector<std::pair<std::string, std::vector<nolt_shared::Uuid>>> got;
  for (const auto& group : group_by_application(refs)) {
    std::vector<nolt_shared::Uuid> ids;
    for (const NetworkFlow* f : group.flows) ids.push_back(f->id);
    got.emplace_back(std::string(group.key), ids);
  }
  const std::vector<std::pair<std::string, std::vector<nolt_shared::Uuid>>> want = {
      {"B", ids_of({6})}, {"a", ids_of({3})}, {"b", ids_of({1, 4})}, {"unknown-application", ids_of({2, 5})}};
  EXPECT_EQ(got, want);
}

TEST(FlowsWithCapabilities, KeepsFlowsCarryingEveryRequiredCapability) {
  std::vector<NetworkFlow> flows = {flow(1), flow(2), flow(3)};
  // Flow 2 lacks one of the two required capabilities and is dropped. Flow 3 has exactly those two
  // and stays, so having further ones is not needed.
  flows[1].capabilities = all_but(C::executable_path);
  flows[2].capabilities = capabilities({C::executable_path, C::application_attribution});
  const std::array required = {C::application_attribution, C::executable_path};
  std::vector<nolt_shared::Uuid> kept;
  for (const NetworkFlow* f : flows_with_capabilities(flows, required)) kept.push_back(f->id);
  EXPECT_EQ(kept, ids_of({1, 3}));
  // An empty requirement filters nothing out.
  EXPECT_EQ(flows_with_capabilities(flows, {}).size(), 3u);
}

// ---- Determinism

// A fixed-seed mix that makes every rule report for several applications.
std::vector<NetworkFlow> mixed_flows() {
  // The draws below share one generator, so adding, removing or reordering a draw changes all
  // later flows and may stop some rule from reporting.
  std::mt19937 random(7);
  const char* apps[] = {"c", "a", "b", "d|x"};
  const char* addresses[] = {"8.8.8.8", "1.1.1.1", "2606:4700::1", "10.0.0.1", "9.9.9.9"};
  const char* countries[] = {"US", "DE", "FR"};
  const char* hosts[] = {"x.ngrok.io", "pastebin.com", "example.com"};
  std::vector<NetworkFlow> flows;
  for (std::uint32_t n = 0; n < 400; ++n) {
    NetworkFlow f =
        flow(n, apps[random() % 4], addresses[random() % 5], static_cast<std::uint16_t>(440 + random() % 6));
    if (random() % 9 == 0) f.application.reset();
    // Integer division puts four flows in each minute: n = 4 to 7 all start at 60,000 ms.
    f.first_seen_unix_ms = static_cast<std::int64_t>(n / 4) * 60'000;
    f.last_seen_unix_ms = f.first_seen_unix_ms + static_cast<std::int64_t>(random() % 3) * 1000;
    f.direction = random() % 7 == 0 ? FlowDirection::inbound : FlowDirection::outbound;
    f.bytes_sent = random() % 8'000'000;
    // The first 200 flows keep to one country and one network, giving a settled history. From n =
    // 200, which is minute 50, both vary.
    f.destination.country_code = countries[n < 200 ? 0 : random() % 3];
    f.destination.autonomous_system_number = 64'500 + (n < 200 ? 0 : random() % 3);
    f.destination.hostname = hosts[random() % 3];
    // About one flow in nine has lost its application above, so this check has to come before its
    // fields are written.
    if (f.application) {
      f.application->signing_status = static_cast<domain::SigningStatus>(random() % 4);
      f.application->executable_path = random() % 2 ? "/tmp/tool" : "/Applications/Tool.app/tool";
    }
    if (n % 10 == 0) {  // one steady series
      // Overwrites the whole flow, including the random fields set above. Every tenth n qualifies,
      // so the starts lie exactly 10,000 ms apart, all with the same application, address and
      // port.
      f = flow(n, "b", "9.9.9.9", 8000);
      f.first_seen_unix_ms = static_cast<std::int64_t>(n) * 1000;
    }
    flows.push_back(f);
  }
  // The first number the loop did not use, so that the added flows do not begin on an identifier
  // already taken.
  std::uint32_t next = 400;
  add_registered_mix_flows(flows, next);
  return flows;
}

TEST(RiskEngine, SameInputGivesSameEvaluationInEveryEngine) {
  const auto flows = mixed_flows();
  std::vector<FileFlowCorrelation> correlations;
  // Every third flow gets a read, with five different paths in turn. Some name flows that the file
  // rule has to reject, such as those to the private address.
  for (std::uint32_t n = 0; n < 400; n += 3) correlations.push_back(reads(n, {"/tmp/f" + std::to_string(n % 5)}));
  const auto first = RiskEngine(&small_catalog()).evaluate_with_context(flows, correlations, all_capabilities());
  const auto second = RiskEngine(&small_catalog()).evaluate_with_context(flows, correlations, all_capabilities());
  EXPECT_EQ(first.findings, second.findings);
  EXPECT_EQ(first.skipped_rules, second.skipped_rules);
  std::set<std::string> rules;
  for (const auto& f : first.findings) rules.insert(f.rule_id);
  // Two equal but empty results would prove nothing about a rule, so each listed one must report
  // at least once.
  for (const auto& id : listed_rule_ids()) EXPECT_TRUE(rules.contains(id)) << "the mix should make " << id << " report";
}

TEST(RiskEngine, TiedFindingsComeOutInTableThenApplicationOrder) {
  std::vector<NetworkFlow> flows;
  std::uint32_t n = 0;
  // The applications are added out of name order, so the sorted result cannot simply mirror the
  // list. All nine flows were last seen at 7,000 ms, which leaves the detection time unable to
  // separate findings of equal severity.
  for (const char* app : {"c", "a", "b"}) {
    NetworkFlow upload = flow(++n, app);
    upload.bytes_sent = 5'000'000;
    upload.last_seen_unix_ms = 7'000;
    NetworkFlow inbound = flow(++n, app);
    inbound.direction = FlowDirection::inbound;
    inbound.last_seen_unix_ms = 7'000;
    NetworkFlow odd_port = flow(++n, app, "8.8.8.8", 22);
    odd_port.last_seen_unix_ms = 7'000;
    flows.insert(flows.end(), {upload, inbound, odd_port});
  }
  const auto evaluation = RiskEngine(&small_catalog()).evaluate(flows);
  // Upload (high) first; then port and inbound (medium, table order), each by
  // application; what other rules make of these flows is theirs.
  std::vector<SecurityFinding> three;
  // Keeps the engine's order while dropping other rules, so the comparison below still tests the
  // sorting.
  for (const auto& f : evaluation.findings) {
    if (f.rule_id == "NET-UPLOAD-001" || f.rule_id == "NET-PORT-001" || f.rule_id == "NET-INBOUND-001") {
      three.push_back(f);
    }
  }
  EXPECT_EQ(finding_ids(three),
            (std::vector<std::string>{"NET-UPLOAD-001|a", "NET-UPLOAD-001|b", "NET-UPLOAD-001|c", "NET-PORT-001|a",
                                      "NET-PORT-001|b", "NET-PORT-001|c", "NET-INBOUND-001|a", "NET-INBOUND-001|b",
                                      "NET-INBOUND-001|c"}));
}

// ---- Batched passes

// A fixed-seed day of many applications, one far larger than the rest, in
// list order by last-seen time as the core passes them, so that the engine's
// batches of groups split the table several times.
std::vector<NetworkFlow> many_application_flows() {
  std::mt19937 random(20261227);
  const char* addresses[] = {"8.8.8.8", "1.1.1.1", "2606:4700::1", "10.0.0.1", "9.9.9.9", "::ffff:10.1.1.1"};
  const char* countries[] = {"US", "DE", "FR", "JP"};
  const char* hosts[] = {"x.ngrok.io", "pastebin.com", "example.com", "transfer.sh"};
  const std::uint16_t ports[] = {443, 443, 80, 53, 22, 8443, 3478, 9000};
  std::vector<NetworkFlow> flows;
  for (std::uint32_t n = 0; n < 15'000; ++n) {
    // A third of the flows go to app-0, about 5,000, and the rest spread over 300 others at
    // roughly 33 each. That gives one very large group beside many small ones.
    const std::uint32_t app = random() % 3 == 0 ? 0 : 1 + random() % 300;
    NetworkFlow f = flow(n, "app-" + std::to_string(app), addresses[random() % 6], ports[random() % 8]);
    if (random() % 40 == 0) f.application.reset();
    f.first_seen_unix_ms = static_cast<std::int64_t>(random() % 86'400) * 1000;
    f.last_seen_unix_ms = f.first_seen_unix_ms + static_cast<std::int64_t>(random() % 600) * 1000;
    f.direction = random() % 15 == 0 ? FlowDirection::inbound : FlowDirection::outbound;
    // One flow in fifty sends from 5,000,000 to 5,999,999 bytes; the others stay below 100,000.
    f.bytes_sent = random() % 50 == 0 ? 5'000'000 + random() % 1'000'000 : random() % 100'000;
    // The history settles on one country and network, then strays late in the day.
    const bool late = f.first_seen_unix_ms > 70'000'000;
    // Late means a start after 70,000,000 ms, about 19:27 into the day. Before that, country and
    // network are fixed to the first entry.
    f.destination.country_code = countries[late ? random() % 4 : 0];
    f.destination.autonomous_system_number = 64'500 + (late ? random() % 4 : 0);
    if (random() % 3 == 0) f.destination.hostname = hosts[random() % 4];
    if (f.application) {
      // These traits follow from the application number, not from a draw, so all flows of one
      // application agree. Apps 5 and 42 are unsigned, for example, and apps 4 and 27 run from
      // /tmp.
      f.application->signing_status = app % 37 == 5 ? domain::SigningStatus::unsigned_ : domain::SigningStatus::trusted;
      f.application->executable_path = app % 23 == 4 ? "/tmp/tool-" + std::to_string(app) : "/Applications/T.app/t";
      if (app % 5 == 0) {
        f.application->bundle_id = "com.example.Chat";
        f.application->team_identifier = "TEAM123456";
      }
    }
    // Takes one capability from about one flow in eleven. Other flows still supply it to the
    // union, so the rules run but have to leave out the flows that lack it.
    if (random() % 11 == 0) f.capabilities.set(static_cast<Capability>(random() % domain::kCapabilityCount), false);
    flows.push_back(f);
  }
  // Steady series, one a minute, for a few applications and the large one.
  std::uint32_t n = 15'000;
  for (const std::uint32_t app : {0u, 7u, 150u, 299u}) {
    for (int i = 0; i < 12; ++i, ++n) {
      NetworkFlow f = flow(n, "app-" + std::to_string(app), "9.9.9.9", static_cast<std::uint16_t>(7000 + app));
      // Starts are exactly 60,000 ms apart, shifted by the application number: app-7 begins at
      // 10,000,007 ms. Its own port, 7007, keeps the series apart from the random flows of the
      // same application.
      f.first_seen_unix_ms = 10'000'000 + static_cast<std::int64_t>(i) * 60'000 + app;
      f.last_seen_unix_ms = f.first_seen_unix_ms + 1000;
      flows.push_back(f);
    }
  }
  // By now n has moved on by 4 * 12 = 48 to 15,048, past the numbers used above.
  add_registered_mix_flows(flows, n);
  // Newest first, with ties left in the order they were added. The sort has to come after all
  // additions and before the identifiers are repeated, because that step copies them by position:
  // flow 7,000 takes the identifier of flow 500.
  std::stable_sort(flows.begin(), flows.end(), [](const NetworkFlow& a, const NetworkFlow& b) {
    return a.last_seen_unix_ms > b.last_seen_unix_ms;
  });
  // Some identifiers repeat, in flows of other applications and batches.
  for (std::size_t i = 7'000; i < flows.size(); i += 97) flows[i].id = flows[i - 6'500].id;
  return flows;
}

// Reads before sends for every 50th flow, named by identifier.
std::vector<FileFlowCorrelation> many_reads(const std::vector<NetworkFlow>& flows) {
  std::vector<FileFlowCorrelation> correlations;
  for (std::size_t i = 0; i < flows.size(); i += 50) {
    FileFlowCorrelation c = reads(0, {"/Users/me/.ssh/id_" + std::to_string(i % 3), "/tmp/x"});
    // Replaces the identifier made by the builder with the one the flow really has, since sorting
    // and repetition have broken the link between position and number.
    c.flow_id = flows[i].id;
    correlations.push_back(std::move(c));
  }
  return correlations;
}

TEST(RiskEngine, BatchedPassesEqualEachRuleRunAlone) {
  const auto flows = many_application_flows();
  const RiskEngine engine(&small_catalog());
  CollectorCapabilities carried;
  // The reference decides on skips from the union over the whole table, not per batch. A batch in
  // which nobody carries a capability must not cause a skip.
  for (const NetworkFlow& f : flows) domain::or_capabilities(carried, f.capabilities);
  RiskEvaluation reference;
  for (const auto& rule : engine.rules()) {
    std::vector<Capability> missing = missing_capabilities(rule->capabilities(), carried);
    if (!missing.empty() || !rule->available()) {
      reference.skipped_rules.push_back(SkippedRule{std::string(rule->id()), std::move(missing)});
      continue;
    }
    // Runs the rule by itself over all flows, which gives the result that the engine's shared
    // passes have to match.
    const Findings found = rule->evaluate(flows);
    reference.findings.insert(reference.findings.end(), found.begin(), found.end());
  }
  const auto correlations = many_reads(flows);
  const Findings file_findings = file_network_findings(flows, correlations);
  // Findings are gathered in table order with the file rule's last, and only then sorted, so that
  // ties can settle in the engine's order.
  reference.findings.insert(reference.findings.end(), file_findings.begin(), file_findings.end());
  sort_findings(reference.findings);

  const RiskEvaluation evaluation = engine.evaluate_with_context(flows, correlations, all_capabilities());
  EXPECT_EQ(evaluation.findings, reference.findings);
  EXPECT_EQ(evaluation.skipped_rules, reference.skipped_rules);
  std::map<std::string, int> per_rule;
  for (const auto& f : evaluation.findings) ++per_rule[f.rule_id];
  for (const auto& id : listed_rule_ids()) EXPECT_TRUE(per_rule.contains(id)) << id << " should report";
  // More than one finding per rule makes it likely that results come from different groups, which
  // is where splitting into batches could go wrong.
  for (const auto& [rule, count] : per_rule) EXPECT_GT(count, 1) << rule << " should report for several applications";
}

TEST(RiskEngine, APassFedOneGroupAtATimeEqualsOneRun) {
  const auto flows = many_application_flows();
  const RiskEngine engine(&small_catalog());
  const FlowTable table(flows);
  for (const auto& rule : engine.rules()) {
    Findings piecewise;
    // One pass serves all the ranges, so whatever it keeps between runs is part of the test.
    // Starting a new pass per group would hide errors there.
    const auto pass = rule->start(table);
    // Ranges are half open: {g, g + 1} covers group g alone. Going up by one visits each group
    // once, in table order.
    for (std::size_t g = 0; g < table.groups().size(); ++g) pass->run(GroupRange{g, g + 1}, piecewise);
    // An empty range at the end, such as {300, 300} for 300 groups, must be accepted and add
    // nothing.
    pass->run(GroupRange{table.groups().size(), table.groups().size()}, piecewise);
    // Nothing is sorted here, so the pieces must also come out in the same order as the single
    // run.
    EXPECT_EQ(piecewise, rule->evaluate_table(table)) << rule->id();
  }
}

}  // namespace
}  // namespace nolt_risk
