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

}  // namespace
}  // namespace nolt_risk::test
