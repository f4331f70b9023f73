/*
 * Runs one rule at a time by its id over hand-built flows and compares whole findings, so a change
 * in severity, confidence, related ids, count, time or evidence text fails a test. Small builders
 * start from flow() and alter a field or two, which leaves one reason for a flow to count or not.
 * Flow n is seen at n * 1000 ms, and the expected ids run from newest to oldest, so flows 1 and 3
 * give ids {3, 1} and the time 3000. The path test calls its function directly, and the catalog
 * test checks just whether a finding appears.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/risk/network_rules_identity.h"
#include "core/risk/risk_engine.h"
#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;
using domain::Capability;
using domain::EvidenceQuality;
using domain::FindingEvidence;
using domain::FlowDirection;
using domain::NetworkFlow;
using domain::Platform;
using domain::SecurityFinding;
using domain::Severity;
using domain::SigningStatus;
using Q = EvidenceQuality;

// The shared default name puts the flows into one group, so a case with several flows expects a
// single finding.
NetworkFlow signed_flow(std::uint32_t n, SigningStatus status, std::string_view app = "app") {
  NetworkFlow f = flow(n, app);
  f.application->signing_status = status;
  return f;
}

// Replaces the whole capability set. Paired with all_but() on a flow that would otherwise count,
// it shows that the one missing capability silences the rule.
NetworkFlow with_flags(NetworkFlow f, domain::CollectorCapabilities flags) {
  f.capabilities = flags;
  return f;
}

TEST(NetworkRules, EachNeedsItsCapabilities) {
  using C = Capability;
  // Pins what the rules declare; a change to kCapabilities in a rule class has to be repeated
  // here.
  const std::pair<const char*, RuleNeeds> pins[] = {
      {"APP-SIGN-001", {{C::application_attribution, C::application_signature}, true}},
      {"APP-PATH-001", {{C::application_attribution, C::executable_path}, true}},
      {"NET-PORT-001", {{C::network_metadata}, true}},
      {"NET-UPLOAD-001", {{C::exact_byte_counters}, true}},
      {"NET-INBOUND-001", {{C::inbound_flows}, true}},
  };
  for (const auto& [id, needs] : pins) EXPECT_EQ(needs_of(id), needs) << id;
}

// ---- APP-SIGN-001

TEST(UntrustedSignatureRule, JudgesUnsignedAndInvalidOnlyWithTheirCapabilities) {
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<SecurityFinding> findings;
  };
  // The time is fixed at 3000, so a case that uses this helper needs flow 3 among the flows that
  // count.
  const auto sign_finding = [](Severity s, const char* value, std::vector<nolt_shared::Uuid> related) {
    const std::uint64_t count = related.size();
    return expected("APP-SIGN-001", s, "app", 0.95f, related, count, 3000,
                    {ev("application.signing_status", value, Q::exact, "collector")});
  };
  // The unsigned case passes flows 1, 2, 3 and expects {3, 1}: the trusted flow is left out and
  // the order is not that of the input. In the mixed case a single invalid flow makes the group
  // critical, yet the unsigned flow 3 stays in the related ids and the count.
  const Case cases[] = {
      {"all unknown", {signed_flow(1, SigningStatus::unknown), signed_flow(2, SigningStatus::unknown)}, {}},
      {"all trusted", {signed_flow(1, SigningStatus::trusted)}, {}},
      {"unsigned only",
       {signed_flow(1, SigningStatus::unsigned_), signed_flow(2, SigningStatus::trusted),
        signed_flow(3, SigningStatus::unsigned_)},
       {sign_finding(Severity::high, "unsigned", ids_of({3, 1}))}},
      {"invalid among unsigned is decisive",
       {signed_flow(3, SigningStatus::unsigned_), signed_flow(2, SigningStatus::invalid),
        signed_flow(1, SigningStatus::trusted)},
       {sign_finding(Severity::critical, "invalid", ids_of({3, 2}))}},
      {"no application", {flow(1, "")}, {}},
      {"flags lack the signature capability",
       {with_flags(signed_flow(1, SigningStatus::invalid), all_but(Capability::application_signature))},
       {}},
      {"flags lack attribution",
       {with_flags(signed_flow(1, SigningStatus::unsigned_), all_but(Capability::application_attribution))},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("APP-SIGN-001", c.flows), c.findings);
  }
}

// ---- APP-PATH-001

TEST(SuspiciousPath, FollowsEachPlatformsFolders) {
  struct Case {
    const char* path;
    Platform platform;
    bool suspicious;
  };
  // Several rows come in pairs that differ in one respect. The same backslash path under Downloads
  // is suspicious on Windows but not on macOS, so the platform decides and not the look of the
  // path. "/private/var/folders/ab/T/x" matches in mid-path, while "/opt/tmp/x" and the relative
  // "tmp/x" fail because the temporary folder must begin the path.
  const Case cases[] = {
      {"/Users/me/Downloads/tool.app/Contents/MacOS/tool", Platform::macos, true},
      {"/tmp/x", Platform::macos, true},
      {"/private/tmp/x", Platform::macos, true},
      {"/PRIVATE/TMP/x", Platform::macos, true},
      {"/var/tmp/x", Platform::macos, false},
      {"/opt/tmp/x", Platform::macos, false},
      {"/private/var/folders/ab/T/x", Platform::macos, true},
      {"/home/u/tmp/x", Platform::linux_, false},
      {"/home/u/downloads/x", Platform::linux_, true},
      {"C:\\Windows\\Temp\\x.exe", Platform::macos, false},
      {"C:\\Users\\Me\\Downloads\\x.exe", Platform::macos, false},
      {"C:\\Users\\Me\\AppData\\Local\\Temp\\x.exe", Platform::windows, true},
      {"C:\\Windows\\Temp\\x.exe", Platform::windows, true},
      {"C:\\Users\\Me\\Downloads\\x.exe", Platform::windows, true},
      {"D:\\Temp\\x.exe", Platform::windows, false},
      {"/tmp/x", Platform::windows, false},
      {"tmp/x", Platform::macos, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_suspicious_path(c.path, c.platform), c.suspicious);
  }
}

NetworkFlow path_flow(std::uint32_t n, const char* path, Platform platform = Platform::macos) {
  NetworkFlow f = flow(n);
  f.application->executable_path = path;
  f.platform = platform;
  return f;
}

TEST(SuspiciousPathRule, ListsDistinctSuspiciousPathsOfTheGroup) {
  // Flows 1 and 3 share a path and flow 4 is harmless, so four flows count but three paths are
  // listed. The list is sorted by character code, which puts "/" before "C", and the Windows path
  // keeps its original spelling.
  const std::vector<NetworkFlow> flows = {path_flow(1, "/tmp/b"), path_flow(2, "/tmp/a"), path_flow(3, "/tmp/b"),
                                          path_flow(4, "/Applications/Safe.app/x"),
                                          path_flow(5, "C:\\Users\\Me\\Downloads\\x.exe", Platform::windows)};
  const std::vector<SecurityFinding> want = {expected(
      "APP-PATH-001", Severity::high, "app", 0.85f, ids_of({5, 3, 2, 1}), 4, 5000,
      {ev("application.executable_path", "/tmp/a,/tmp/b,C:\\Users\\Me\\Downloads\\x.exe", Q::exact, "collector")})};
  EXPECT_EQ(run("APP-PATH-001", flows), want);
  // The path itself would count; without the executable_path capability the rule must stay silent.
  EXPECT_EQ(run("APP-PATH-001", {with_flags(path_flow(1, "/tmp/a"), all_but(Capability::executable_path))}),
            std::vector<SecurityFinding>{});
  EXPECT_EQ(run("APP-PATH-001", {flow(1)}), std::vector<SecurityFinding>{});  // no executable path
}

// ---- NET-PORT-001

NetworkFlow port_flow(std::uint32_t n, std::uint16_t port, std::string_view app = "app") {
  return flow(n, app, "10.0.0.5", port);  // the port rule does not ask for a public address
}

TEST(UncommonPortRule, SummarisesOutboundUncommonPorts) {
  // List and count are separate arguments because the list stops at twenty ports while the count
  // goes on.
  const auto port_finding = [](std::string_view app, std::vector<nolt_shared::Uuid> related, std::int64_t detected,
                               std::string list, std::string count) {
    // Counts flows, not ports: three flows on two different ports expect 3 here and "2" in the
    // evidence.
    const std::uint64_t n = related.size();
    return expected("NET-PORT-001", Severity::medium, app, 0.65f, related, n, detected,
                    {ev("network.destination_ports", list, Q::exact, "flow"),
                     ev("network.destination_port_count", count, Q::exact, "flow")});
  };
  std::vector<NetworkFlow> twenty;
  std::vector<NetworkFlow> twenty_one;
  std::string twenty_list;
  // Flow 0 gets port 9000 and flow 20 gets port 8980, so the newest flow has the lowest port.
  for (std::uint32_t i = 0; i < 21; ++i) {
    // Ports 9000 down to 8980, so the listed order must come from sorting.
    NetworkFlow f = port_flow(i, static_cast<std::uint16_t>(9000 - i));
    twenty_one.push_back(f);
    // Leaves out flow 0, and with it port 9000, so this set holds exactly the twenty ports 8980 to
    // 8999.
    if (i > 0) twenty.push_back(f);
  }
  // Serves both long cases: with twenty-one ports the highest, 9000, is the one cut off, which
  // leaves the same twenty in front of the ellipsis.
  for (std::uint32_t p = 8980; p <= 8999; ++p) twenty_list += (p == 8980 ? "" : ",") + std::to_string(p);
  std::vector<nolt_shared::Uuid> twenty_ids;
  for (std::uint32_t i = 20; i >= 1; --i) twenty_ids.push_back(flow_id(i));
  std::vector<nolt_shared::Uuid> twenty_one_ids = twenty_ids;
  // Flow 0 is the oldest, so it goes last, and the expected time stays 20000 in both long cases.
  twenty_one_ids.push_back(flow_id(0));

  // Port 22 counts when outbound, as the repeated-port case shows, so the direction alone rules
  // this flow out.
  NetworkFlow inbound = port_flow(4, 22);
  inbound.direction = FlowDirection::inbound;

  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<SecurityFinding> findings;
  };
  // Flows without an application are not dropped by this rule; they form a group of their own
  // under "unknown-application", next to the group of the named program.
  const Case cases[] = {
      {"common ports only", {port_flow(1, 443), port_flow(2, 53)}, {}},
      {"repeated port listed once",
       {port_flow(1, 8443), port_flow(2, 22), port_flow(3, 8443), port_flow(4, 443)},
       {port_finding("app", ids_of({3, 2, 1}), 3000, "22,8443", "2")}},
      {"inbound never counts", {inbound}, {}},
      {"twenty ports, no ellipsis", twenty, {port_finding("app", twenty_ids, 20000, twenty_list, "20")}},
      {"twenty-one ports, the lowest twenty and an ellipsis",
       twenty_one,
       {port_finding("app", twenty_one_ids, 20000, twenty_list + ",\u2026", "21")}},
      {"flows without an application",
       {port_flow(1, 22, ""), port_flow(2, 23, "zeta")},
       {port_finding("unknown-application", ids_of({1}), 1000, "22", "1"),
        port_finding("zeta", ids_of({2}), 2000, "23", "1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("NET-PORT-001", c.flows), c.findings);
  }
}

// The baseline for the exemption: a trusted signature, the bundle and team that the small catalog
// lists, and exact attribution. With a usual port such as 8443 or 3478 it raises nothing.
NetworkFlow catalog_app_flow(std::uint16_t port) {
  NetworkFlow f = port_flow(1, port, "chat");
  f.application->signing_status = SigningStatus::trusted;
  f.application->bundle_id = "com.example.Chat";
  f.application->team_identifier = "TEAM123456";
  f.application_quality = Q::exact;
  return f;
}

TEST(UncommonPortRule, ExemptsUsualPortsOfReliablyAttributedCatalogApps) {
  struct Case {
    const char* name;
    NetworkFlow flow;
    bool catalog;
    bool exempt;
  };
  // Applies one change to a fresh baseline flow on port 8443, so a finding in such a case can be
  // put down to that change.
  const auto changed = [](auto change) {
    NetworkFlow f = catalog_app_flow(8443);
    change(f);
    return f;
  };
  // The exemption needs all of the identity to hold together. A trusted status does not help when
  // the signature capability is missing, and bundle ids are compared with case, so
  // "com.example.chat" is not "com.example.Chat".
  const Case cases[] = {
      {"usual port", catalog_app_flow(8443), true, true},
      {"second usual port", catalog_app_flow(3478), true, true},
      {"not a usual port", catalog_app_flow(8444), true, false},
      {"no catalog", catalog_app_flow(8443), false, false},
      {"correlated attribution", changed([](NetworkFlow& f) { f.application_quality = Q::correlated; }), true, false},
      {"unknown signature", changed([](NetworkFlow& f) { f.application->signing_status = SigningStatus::unknown; }),
       true, false},
      {"signature capability missing",
       changed([](NetworkFlow& f) { f.capabilities = all_but(Capability::application_signature); }), true, false},
      {"no team", changed([](NetworkFlow& f) { f.application->team_identifier.reset(); }), true, false},
      {"other team", changed([](NetworkFlow& f) { f.application->team_identifier = "TEAM000000"; }), true, false},
      {"bundle differs in case", changed([](NetworkFlow& f) { f.application->bundle_id = "com.example.chat"; }), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null catalog is a valid setup: the rule still runs, but there is nothing to exempt the
    // port.
    const auto findings = run("NET-PORT-001", {c.flow}, c.catalog ? &small_catalog() : nullptr);
    // An exempt flow yields no finding at all, not a milder one; the content of findings is
    // covered by the test above.
    EXPECT_EQ(findings.empty(), c.exempt);
  }
}

// ---- NET-UPLOAD-001

NetworkFlow upload(std::uint32_t n, std::uint64_t bytes, std::string_view address = "8.8.8.8",
                   std::string_view app = "app") {
  // The default address is public and the default direction outbound, so the byte count alone
  // decides unless a case changes them.
  NetworkFlow f = flow(n, app, address);
  f.bytes_sent = bytes;
  return f;
}

TEST(LargeUploadRule, CountsEachFlowAtTheThresholdToPublicAddresses) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto upload_finding = [](std::string_view app, std::vector<nolt_shared::Uuid> related, std::int64_t detected,
                                 std::string total) {
    const std::uint64_t n = related.size();
    return expected("NET-UPLOAD-001", Severity::high, app, 0.8f, related, n, detected,
                    {ev("network.bytes_sent", total, Q::exact, "flow")});
  };
  // Well above the threshold, so it can be dropped for its direction alone.
  NetworkFlow inbound = upload(1, 9'000'000);
  inbound.direction = FlowDirection::inbound;
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<SecurityFinding> findings;
  };
  // The limit of 5000000 is inclusive and applies to a single flow: two flows of 3000000 raise
  // nothing although they add up to 6000000. The total covers the flows that passed, here 5000000
  // + 7000000 = 12000000, without the 100 bytes of flow 2. Flows to different addresses still
  // share one finding because the group is the application. In the saturating case a plain 64-bit
  // sum would wrap round to 4999999, so the total has to stop at the maximum.
  const Case cases[] = {
      {"exactly the threshold", {upload(1, 5'000'000)}, {upload_finding("app", ids_of({1}), 1000, "5000000")}},
      {"one byte short", {upload(1, 4'999'999)}, {}},
      {"threshold is per flow, not summed", {upload(1, 3'000'000), upload(2, 3'000'000)}, {}},
      {"private address", {upload(1, 6'000'000, "10.0.0.5")}, {}},
      {"inbound", {inbound}, {}},
      {"total in plain digits",
       {upload(1, 5'000'000), upload(2, 100, "1.1.1.1"), upload(3, 7'000'000, "2606:4700::1")},
       {upload_finding("app", ids_of({3, 1}), 3000, "12000000")}},
      {"total saturates",
       {upload(1, kMax), upload(2, 5'000'000)},
       {upload_finding("app", ids_of({2, 1}), 2000, "18446744073709551615")}},
      {"without an application",
       {upload(1, 5'000'000, "8.8.8.8", "")},
       {upload_finding("unknown-application", ids_of({1}), 1000, "5000000")}},
      {"byte counters not exact", {with_flags(upload(1, 9'000'000), all_but(Capability::exact_byte_counters))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("NET-UPLOAD-001", c.flows), c.findings);
  }
}

// ---- NET-INBOUND-001

TEST(InboundConnectionRule, CountsInboundFlowsFromPublicAddresses) {
  // The direction is a parameter so that a public address can also be tried on an outbound flow.
  const auto inbound = [](std::uint32_t n, std::string_view address, FlowDirection d = FlowDirection::inbound) {
    NetworkFlow f = flow(n, "srv", address, 22);
    f.direction = d;
    return f;
  };
  // The first two flows come from a private and a link-local address; the third has a public
  // address but the wrong direction.
  EXPECT_EQ(run("NET-INBOUND-001",
                {inbound(1, "192.168.1.10"), inbound(2, "fe80::1"), inbound(3, "8.8.8.8", FlowDirection::outbound)}),
            std::vector<SecurityFinding>{});
  const std::vector<SecurityFinding> want = {expected("NET-INBOUND-001", Severity::medium, "srv", 0.7f, ids_of({4, 2}),
                                                      2, 4000,
                                                      {ev("network.inbound_connection_count", "2", Q::exact, "flow")})};
  EXPECT_EQ(run("NET-INBOUND-001", {inbound(1, "192.168.1.10"), inbound(2, "203.0.114.1"), inbound(4, "2a00::1")}),
            want);
}

}  // namespace
}  // namespace nolt_risk
