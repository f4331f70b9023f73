// The network rules over Linux facts, through the engine with the bundled
// catalog: a packaged program raises nothing, the same program copied into a
// user-writable place does.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/risk/risk_engine.h"
#include "core/risk/risk_test_flows.h"

namespace nolt_risk::test {
namespace {

using domain::NetworkFlow;
using domain::Platform;
using domain::SigningStatus;

// The team the code-identity layer gives a package of Debian's archive.
constexpr const char* kDebianTeam = "DA6TWPAD7P";

// The way the application names a program that a package owns unchanged, or
// any other file (unsigned, named by its path).
NetworkFlow flow_of(std::uint32_t n, const char* path, bool packaged) {
  const std::string file = std::string(path).substr(std::string(path).rfind('/') + 1);
  NetworkFlow f = flow(n, packaged ? "signed:" + std::string(kDebianTeam) + ":" + file : "path:" + std::string(path),
                       "93.184.216.34", 443);
  f.platform = Platform::linux_;
  auto& app = *f.application;
  app.executable_path = path;
  app.display_name = file;
  if (packaged) {
    app.signing_status = SigningStatus::trusted;
    app.bundle_id = app.signing_identifier = file;
    app.team_identifier = kDebianTeam;
  } else {
    app.signing_status = SigningStatus::unsigned_;
  }
  return f;
}

std::vector<std::string> rules_found(const std::vector<NetworkFlow>& flows) {
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  EXPECT_TRUE(catalog.ok());
  const RiskEngine engine(catalog.ok() ? &*catalog : nullptr);
  std::vector<std::string> rules;
  for (const auto& finding : engine.evaluate(flows).findings) rules.push_back(finding.rule_id);
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  return rules;
}

TEST(NetworkRulesOverLinuxFacts, PackagedProgramsPassAndTheirCopiesInUserFoldersAreFound) {
  struct Case {
    const char* packaged_path;
    const char* copy_path;
    std::vector<std::string> copy_rules;
  };
  const Case cases[] = {
      {"/usr/bin/curl", "/home/u/Downloads/curl", {"APP-PATH-001", "APP-SIGN-001"}},
      {"/usr/lib/firefox-esr/firefox-esr", "/tmp/firefox-esr", {"APP-PATH-001", "APP-SIGN-001"}},
      // not a place APP-PATH-001 names, but no package vouches for it
      {"/usr/bin/python3.11", "/home/u/.local/bin/python3.11", {"APP-SIGN-001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packaged_path);
    std::vector<NetworkFlow> packaged, copied;
    for (std::uint32_t n = 1; n <= 3; ++n) {
      packaged.push_back(flow_of(n, c.packaged_path, true));
      copied.push_back(flow_of(n, c.copy_path, false));
    }
    EXPECT_EQ(rules_found(packaged), std::vector<std::string>{});
    EXPECT_EQ(rules_found(copied), c.copy_rules);
  }
}

// A development server, a local database and a local model endpoint are all
// reached over loopback: none of the rules about the internet or outside
// hosts may count them, while a LAN host still counts where the rules say.
TEST(NetworkRulesOverLinuxFacts, LoopbackIsThisComputer) {
  using domain::FlowDirection;
  using R = std::vector<std::string>;
  struct Case {
    const char* address;
    R outbound_rules;
    R inbound_rules;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, {}},
      {"127.0.0.53", {}, {}},
      {"::1", {}, {}},
      {"::ffff:127.0.0.1", {}, {}},
      {"192.168.1.20", {"NET-PORT-001", "NET-SERVICE-001"}, {}},
      {"::ffff:10.0.0.5", {"NET-PORT-001", "NET-SERVICE-001"}, {}},
      {"93.184.216.34",
       {"FILE-NET-001", "NET-BEACON-001", "NET-PORT-001", "NET-SERVICE-001", "NET-UPLOAD-001"},
       {"NET-INBOUND-001"}},
      {"2606:4700::1",
       {"FILE-NET-001", "NET-BEACON-001", "NET-PORT-001", "NET-SERVICE-001", "NET-UPLOAD-001"},
       {"NET-INBOUND-001"}},
  };
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  ASSERT_TRUE(catalog.ok());
  const RiskEngine engine(&*catalog);
  for (const auto& c : cases) {
    for (const auto direction : {FlowDirection::outbound, FlowDirection::inbound}) {
      SCOPED_TRACE(std::string(c.address) + (direction == FlowDirection::outbound ? " outbound" : " inbound"));
      // Four connections a second apart to port 8080, each sending 6 MB after
      // a read of a key file, under a tunnel service's name: every rule that
      // looks at the remote end would count them if it were outside.
      std::vector<NetworkFlow> flows;
      std::vector<domain::FileFlowCorrelation> correlations;
      for (std::uint32_t n = 1; n <= 4; ++n) {
        NetworkFlow f = flow_of(n, "/usr/bin/node", true);
        f.destination.ip_address = ip(c.address);
        f.destination.port = 8080;
        f.destination.hostname = "dev.loca.lt";
        f.direction = direction;
        f.bytes_sent = 6'000'000;
        f.bytes_sent_increased_after_unix_ms = f.first_seen_unix_ms;
        domain::FileFlowCorrelation correlation;
        correlation.flow_id = f.id;
        correlation.file_event_kinds = {domain::FileEventKind::opened_for_read};
        correlation.paths = {"/home/u/.ssh/id_ed25519"};
        correlation.quality = domain::EvidenceQuality::correlated;
        correlation.confidence = 0.9f;
        correlation.earliest_read_unix_ms = f.first_seen_unix_ms - 1;
        correlations.push_back(std::move(correlation));
        flows.push_back(std::move(f));
      }
      R rules;
      for (const auto& finding : engine.evaluate_with_context(flows, correlations, all_capabilities()).findings)
        rules.push_back(finding.rule_id);
      std::sort(rules.begin(), rules.end());
      rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
      EXPECT_EQ(rules, direction == FlowDirection::outbound ? c.outbound_rules : c.inbound_rules);
    }
  }
}

}  // namespace
}  // namespace nolt_risk::test
