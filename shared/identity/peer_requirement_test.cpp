#include "shared/identity/peer_requirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

namespace fs = std::filesystem;

TEST(PeerRequirement, TextNamesThePeerAndItsExecutable) {
  EXPECT_EQ(peerRequirementText("org.nolt", "/usr"), R"(identifier "org.nolt" and executable "/usr/bin/nolt")");
  EXPECT_EQ(peerRequirementText("org.nolt.network-filter", "/opt/nolt"),
            R"(identifier "org.nolt.network-filter" and executable "/opt/nolt/libexec/nolt/nolt-network-filter")");
  EXPECT_EQ(peerRequirementText("org.nolt.inventory-helper", ""),
            R"(identifier "org.nolt.inventory-helper" and executable "/libexec/nolt/nolt-inventory-helper")");
}

TEST(PeerRequirement, RefusesPeersAndPrefixesItCannotQuote) {
  struct Case { const char* name; std::string peer; std::string prefix; };
  const Case cases[] = {
      {"peer in other case", "org.Nolt", "/usr"},
      {"unknown peer", "org.nolt.other", "/usr"},
      {"relative prefix", "org.nolt", "usr"},
      {"prefix ending in slash", "org.nolt", "/usr/"},
      {"quote", "org.nolt", "/opt/a\"b"},
      {"backslash", "org.nolt", "/opt/a\\b"},
      {"newline", "org.nolt", "/opt/a\nb"},
      {"delete byte", "org.nolt", "/opt/a\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(peerRequirementText(c.peer, c.prefix).has_value());
  }
}

TEST(PeerRequirement, ParsesOnlyWhatItBuilds) {
  const auto text = peerRequirementText("org.nolt", "/usr/local");
  ASSERT_TRUE(text);
  const auto parts = parsePeerRequirement(*text);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->identifier, "org.nolt");
  EXPECT_EQ(parts->executable, "/usr/local/bin/nolt");
  const std::string refused[] = {
      R"(identifier "org.nolt" and executable "/usr/bin/other")",
      R"(identifier "org.nolt.network-filter" and executable "/usr/bin/nolt")",
      R"(identifier "org.nolt" and executable "/usr/bin/nolt" or anything)",
      R"(identifier "org.nolt" and executable "/a"b/bin/nolt")",
      R"(anchor apple generic and identifier "org.nolt")",
      "",
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parsePeerRequirement(t).has_value());
  }
}

// Builds <tmp>/nolt-prefix-<pid>/libexec/nolt/nolt-network-filter owned by the
// running user; the trust test needs root to own it.
class InstallPrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the install folders";
    root_ = fs::temp_directory_path() / ("nolt-prefix-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "libexec/nolt");
    exe_ = root_ / "libexec/nolt/nolt-network-filter";
    std::ofstream(exe_) << "#!/bin/true\n";
    for (const auto& p : {root_, root_ / "libexec", root_ / "libexec/nolt"}) ::chmod(p.c_str(), 0755);
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_, exe_;
};

TEST_F(InstallPrefix, TrustsOnlyFoldersNobodyElseMayWrite) {
  ASSERT_EQ(trustedInstallPrefix(exe_.string()), root_.string());
  EXPECT_FALSE(trustedInstallPrefix((root_ / "libexec/nolt/other").string()));
  EXPECT_FALSE(trustedInstallPrefix(root_.string() + "/libexec/../libexec/nolt/nolt-network-filter"));

  ::chmod((root_ / "libexec").c_str(), 0775);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "group-writable folder";
  ::chmod((root_ / "libexec").c_str(), 01777);
  EXPECT_EQ(trustedInstallPrefix(exe_.string()), root_.string()) << "sticky folder";
  ::chmod((root_ / "libexec").c_str(), 0755);

  ::chmod(exe_.c_str(), 0757);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "world-writable file";
  ::chmod(exe_.c_str(), 0755);
  ASSERT_EQ(::chown(exe_.c_str(), 1, 1), 0);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "file of another owner";
}

TEST(PeerRequirement, TheTestProgramItselfBuildsNone) {
  // The test binary lies in the build tree, not at an install layout path.
  EXPECT_FALSE(peerCodeSigningRequirement("org.nolt").has_value());
}

}  // namespace
}  // namespace nolt_shared
