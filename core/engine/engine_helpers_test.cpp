/*
 * Checks the free engine helpers with hand-built domain values, without a store or a running core.
 * Small builders make ids, identities, flows and findings, and tables of cases pair an input with
 * the value the helper must give. The two attach tests gather the findings of a table into one
 * vector and pass it to a single call together with a shared list of flows. They then match
 * findings to cases by index, so they also depend on the helper keeping the order and number of
 * findings. The last test runs a real identity resolver and counts what it has stored.
 */
#include "core/engine/engine_helpers.h"

#include <gtest/gtest.h>

#include <map>

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::Uuid;

// Puts n in the last byte and zero elsewhere, so ids differ in that byte alone. The tie case in
// the recency test relies on such ids comparing in the order of n.
Uuid id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// Sets just the three fields that the signer text is expected to depend on; path and stable id
// keep their defaults.
domain::ApplicationIdentity identity(domain::SigningStatus status, std::optional<std::string> team,
                                     std::optional<std::string> signer_name) {
  domain::ApplicationIdentity id;
  id.signing_status = status;
  id.team_identifier = std::move(team);
  id.signer_name = std::move(signer_name);
  return id;
}

TEST(ApplicationSigner, TextBySigningStatus) {
  using S = domain::SigningStatus;
  struct Case {
    domain::ApplicationIdentity identity;
    const char* signer;
  };
  // For a trusted signature the team wins over the signer name, and plain "signed" is left when
  // both are absent. The last three rows carry a team on purpose: a team must not turn an
  // unsigned, invalid or unknown program into a signed one.
  const Case cases[] = {
      {identity(S::trusted, "TEAM1", "Example Ltd"), "team_signed:TEAM1"},
      {identity(S::trusted, std::nullopt, "Example Ltd"), "publisher_signed:Example Ltd"},
      {identity(S::trusted, std::nullopt, std::nullopt), "signed"},
      {identity(S::unsigned_, "TEAM1", std::nullopt), "unsigned"},
      {identity(S::invalid, "TEAM1", std::nullopt), "invalid"},
      {identity(S::unknown, "TEAM1", std::nullopt), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    EXPECT_EQ(application_signer(c.identity), c.signer);
  }
}

TEST(IsBlockable, RefusesSystemRelativeAndTranslocatedPaths) {
  struct Case {
    const char* path;
    bool blockable;
  };
  // The system directories are not refused wholesale: /usr/bin/curl may be blocked while
  // /usr/sbin/sshd and /sbin/x may not. "/a/../b" begins with a slash and is still refused because
  // of its parent step. The drive-letter path is refused here, although the trust subject test
  // below accepts one.
  const Case cases[] = {
      {"/Applications/X.app/Contents/MacOS/X", true},
      {"/usr/local/bin/tool", true},
      {"/usr/bin/curl", true},
      {"/usr/sbin/sshd", false},
      {"/sbin/x", false},
      {"relative/x", false},
      {"/a/../b", false},
      {"/private/var/folders/x/AppTranslocation/y/X.app/Contents/MacOS/X", false},
      {"C:\\Tools\\x.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the rows of the table share one assertion.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_blockable(c.path), c.blockable);
  }
}

TEST(MostRecentStored, NewestFirstCappedAtFifty) {
  std::map<Uuid, std::int64_t> times;
  std::vector<Uuid> ids;
  // Id i gets time 1000 + i, so the times run from 1000 to 1059. Keeping the 50 newest leaves ids
  // 59 down to 10, and ids 0 to 9 fall out.
  for (std::uint8_t i = 0; i < 60; ++i) {
    ids.push_back(id_of(i));
    times[id_of(i)] = 1000 + i;
  }
  auto got = most_recent_stored(ids, times);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), id_of(59));
  EXPECT_EQ(got.back(), id_of(10));

  // Id 3 comes first with time 9. Ids 1 and 2 tie at 5, so the larger id goes ahead. Id 200 is
  // asked for but has no time in the map and is left out instead of sorting last.
  std::map<Uuid, std::int64_t> tied = {{id_of(1), 5}, {id_of(2), 5}, {id_of(3), 9}};
  const std::vector<Uuid> asked = {id_of(1), id_of(2), id_of(3), id_of(200)};
  const std::vector<Uuid> expected = {id_of(3), id_of(2), id_of(1)};
  EXPECT_EQ(most_recent_stored(asked, tied), expected);
}

// With the defaults the signer text is "team_signed:TEAM1". Flows given the same `app` share a
// stable id and so count as one application when programs are gathered.
domain::NetworkFlow flow_of(const std::string& app, std::optional<std::string> path,
                            domain::SigningStatus status = domain::SigningStatus::trusted,
                            std::optional<std::string> team = "TEAM1") {
  domain::NetworkFlow flow;
  domain::ApplicationIdentity id;
  id.stable_id = app;
  id.executable_path = std::move(path);
  id.signing_status = status;
  id.team_identifier = std::move(team);
  flow.application = id;
  return flow;
}

// The evidence keeps the order it is given in, which lets a case list a less preferred key first.
domain::SecurityFinding finding_of(std::optional<std::string> app,
                                   std::vector<std::pair<std::string, std::string>> evidence = {}) {
  domain::SecurityFinding f;
  f.application_id = std::move(app);
  for (auto& [key, value] : evidence) {
    domain::FindingEvidence item;
    item.key = key;
    item.value = value;
    f.evidence.push_back(item);
  }
  // A stale value must always be replaced.
  f.trust_subject = domain::TrustSubject{"/stale", "stale"};
  // With a value already present, a case that expects none fails if the helper merely passes over
  // the finding instead of clearing it.
  f.blockable_executable_path = "/stale";
  return f;
}

TEST(AttachTrustSubjects, FromFlowsOrEvidence) {
  // One shared list serves all the cases. "app:signer-differs" has one path but two teams, which
  // makes it as ambiguous as two paths do. "app:path-then-none" mixes a named path with a missing
  // one, and that counts as disagreement too.
  const std::vector<domain::NetworkFlow> flows = {
      flow_of("app:single", "/Applications/S.app/Contents/MacOS/S"),
      flow_of("app:two-paths", "/a"),
      flow_of("app:two-paths", "/b"),
      flow_of("app:no-path", std::nullopt),
      flow_of("app:invalid", "/Applications/I.app/Contents/MacOS/I", domain::SigningStatus::invalid),
      flow_of("app:signer-differs", "/c"),
      flow_of("app:signer-differs", "/c", domain::SigningStatus::trusted, "TEAM2"),
      flow_of("app:path-then-none", "/d"),
      flow_of("app:path-then-none", std::nullopt),
  };
  struct Case {
    const char* name;
    domain::SecurityFinding finding;
    std::optional<domain::TrustSubject> expected;
  };
  // Evidence counts only when the flows name no path; flows that disagree give no subject even if
  // the evidence has one. "process evidence preferred" lists the application keys first, yet the
  // process path wins, and the signer is "unknown" because the application's "signed" is not
  // borrowed for another path. "app:unknown" has no flow in the list and so uses evidence as well.
  // A signature text of "unavailable" becomes "unknown", while "invalid:T" removes the subject.
  const std::vector<Case> cases = {
      {"single flow", finding_of("app:single"),
       domain::TrustSubject{"/Applications/S.app/Contents/MacOS/S", "team_signed:TEAM1"}},
      {"ambiguous paths ignore evidence", finding_of("app:two-paths", {{"process.executable_path", "/e"}}),
       std::nullopt},
      {"ambiguous signer", finding_of("app:signer-differs"), std::nullopt},
      {"a path and no path are ambiguous", finding_of("app:path-then-none", {{"process.executable_path", "/e"}}),
       std::nullopt},
      {"no path falls back to evidence",
       finding_of("app:no-path", {{"process.executable_path", "/p"}, {"process.signature", "team_signed:T"}}),
       domain::TrustSubject{"/p", "team_signed:T"}},
      {"launch item with unavailable signature",
       finding_of(std::nullopt, {{"launch_item.program_path", "/Library/LaunchAgents/x"},
                                 {"launch_item.program_signature", "unavailable"}}),
       domain::TrustSubject{"/Library/LaunchAgents/x", "unknown"}},
      {"process evidence preferred",
       finding_of(std::nullopt, {{"application.executable_path", "/app"},
                                 {"application.current_signature", "signed"},
                                 {"process.executable_path", "/proc"}}),
       domain::TrustSubject{"/proc", "unknown"}},
      {"drive-letter path", finding_of("app:unknown", {{"process.executable_path", "C:\\Tools\\x.exe"}}),
       domain::TrustSubject{"C:\\Tools\\x.exe", "unknown"}},
      {"relative path", finding_of(std::nullopt, {{"process.executable_path", "x/y"}}), std::nullopt},
      {"invalid signer from flow", finding_of("app:invalid"), std::nullopt},
      {"invalid signer from evidence",
       finding_of(std::nullopt, {{"process.executable_path", "/x"}, {"process.signature", "invalid:T"}}), std::nullopt},
      {"no evidence", finding_of(std::nullopt), std::nullopt},
  };
  std::vector<domain::SecurityFinding> findings;
  for (const auto& c : cases) findings.push_back(c.finding);
  // One call for the whole batch, as the core does it; the loop below finds the result for case i
  // at findings[i].
  attach_trust_subjects(findings, flows);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(findings[i].trust_subject, cases[i].expected);
  }
}

// Blocking needs no agreement between the flows, unlike trust: "app:two-paths" gives "/b" here and
// no trust subject in the test above.
TEST(AttachBlockablePaths, LastFlowWinsThenEvidence) {
  // clang-format off
  const std::vector<domain::NetworkFlow> flows = {
      flow_of("app:two-paths", "/a"),
      flow_of("app:two-paths", "/b"),
      flow_of("app:system", "/usr/sbin/sshd"),
      flow_of("app:no-path", std::nullopt),
      flow_of("app:path-then-none", "/d"),
      flow_of("app:path-then-none", std::nullopt),
  };
  // clang-format on
  struct Case {
    const char* name;
    domain::SecurityFinding finding;
    std::optional<std::string> expected;
  };
  // Evidence is a substitute for a missing path, not for a refused one. "app:system" names
  // /usr/sbin/sshd, which may not be blocked, and the result is none although the evidence offers
  // "/e". In "app:path-then-none" the later flow without a path does not erase "/d".
  const std::vector<Case> cases = {
      {"later flow", finding_of("app:two-paths", {{"process.executable_path", "/e"}}), "/b"},
      {"system path from flow, no fallback", finding_of("app:system", {{"process.executable_path", "/e"}}),
       std::nullopt},
      {"app without path uses evidence", finding_of("app:no-path", {{"launch_item.program_path", "/l"}}), "/l"},
      {"later flow without path keeps the earlier one",
       finding_of("app:path-then-none", {{"process.executable_path", "/e"}}), "/d"},
      {"process evidence preferred",
       finding_of(std::nullopt, {{"application.executable_path", "/app"}, {"process.executable_path", "/proc"}}),
       "/proc"},
      {"drive letter never blockable", finding_of(std::nullopt, {{"process.executable_path", "C:\\x.exe"}}),
       std::nullopt},
      {"nothing", finding_of(std::nullopt), std::nullopt},
  };
  std::vector<domain::SecurityFinding> findings;
  for (const auto& c : cases) findings.push_back(c.finding);
  attach_blockable_paths(findings, flows);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(findings[i].blockable_executable_path, cases[i].expected);
  }
}

TEST(Persistable, StripsLocationOnly) {
  domain::NetworkFlow flow;
  flow.destination.hostname = "a.example";
  flow.destination.ip_address = *nolt_shared::IpAddress::parse("192.0.2.1");
  flow.destination.port = 443;
  flow.destination.country_code = "US";
  flow.destination.autonomous_system_number = 64500;
  flow.capabilities.destination_enrichment = true;
  // A second capability is switched on to show that the helper clears the enrichment flag alone
  // and does not reset the whole set.
  flow.capabilities.network_metadata = true;
  auto stored = persistable(flow);
  EXPECT_EQ(stored.destination.country_code, std::nullopt);
  EXPECT_EQ(stored.destination.autonomous_system_number, std::nullopt);
  EXPECT_FALSE(stored.capabilities.destination_enrichment);
  EXPECT_TRUE(stored.capabilities.network_metadata);
  EXPECT_EQ(stored.destination.hostname, "a.example");
  EXPECT_EQ(stored.destination.port, 443);
  EXPECT_EQ(flow.destination.country_code, "US");  // the held flow keeps it
}

TEST(ResolveApplicationIdentity, OnlyNetworkWithIdentityAndProcessPayloads) {
  nolt_identity::IdentityResolver resolver;
  domain::NetworkObservation network;
  domain::ApplicationIdentity app;
  app.bundle_id = "com.x";
  network.application = app;
  // The payload holds a copy of `network`, so the resolved identity has to be read back through
  // the variant and not from the local variable.
  domain::ObservationPayload payload = network;
  resolve_application_identity(resolver, payload);
  EXPECT_EQ(std::get<domain::NetworkObservation>(payload).application->stable_id, "bundle:com.x");

  // A network observation without an application must stay without one; resolving must not invent
  // an empty identity for it.
  domain::ObservationPayload anonymous = domain::NetworkObservation{};
  resolve_application_identity(resolver, anonymous);
  EXPECT_FALSE(std::get<domain::NetworkObservation>(anonymous).application.has_value());

  domain::ProcessObservation process;
  // With no bundle id to go by, the stable id is built from the process id.
  process.application.process_id = 4242;
  domain::ObservationPayload process_payload = process;
  resolve_application_identity(resolver, process_payload);
  EXPECT_EQ(std::get<domain::ProcessObservation>(process_payload).application.stable_id, "pid:4242");
  // Two entries, the bundle and the process. The anonymous payload in between added none.
  EXPECT_EQ(resolver.size(), 2u);
}

}  // namespace
}  // namespace nolt_core
