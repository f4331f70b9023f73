/*
 * Checks the text that names a peer and its executable, the ownership rules behind an install
 * prefix, and the reading of a process's memory map and environment. The text, map and environment
 * tests work on plain strings and need no setup. The prefix test changes owners and modes of real
 * files, so it builds its own folder tree and is skipped unless run as root.
 */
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
  // An empty prefix stands for an install at the root, so the path starts directly with /libexec.
  EXPECT_EQ(peerRequirementText("org.nolt.inventory-helper", ""),
            R"(identifier "org.nolt.inventory-helper" and executable "/libexec/nolt/nolt-inventory-helper")");
}

// Each row breaks one rule and keeps the other argument good, so a refusal has a single cause. A
// quote in the prefix would otherwise end the quoted path early.
TEST(PeerRequirement, RefusesPeersAndPrefixesItCannotQuote) {
  struct Case {
    const char* name;
    std::string peer;
    std::string prefix;
  };
  // clang-format off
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
  // clang-format on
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
  // The first names a path outside the layout, the second pairs an identifier with another peer's
  // path, the third adds words after the closing quote, and the fourth holds a quote inside the
  // path.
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
    // Modes are set outright because create_directories is subject to the umask: under 002 the
    // folders would be group-writable and the first check would fail.
    for (const auto& p : {root_, root_ / "libexec", root_ / "libexec/nolt"}) ::chmod(p.c_str(), 0755);
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when root_ is still empty.
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_, exe_;
};

TEST_F(InstallPrefix, TrustsOnlyFoldersNobodyElseMayWrite) {
  // The refusals below mean something only if the untouched tree is accepted first.
  ASSERT_EQ(trustedInstallPrefix(exe_.string()), root_.string());
  EXPECT_FALSE(trustedInstallPrefix((root_ / "libexec/nolt/other").string()));
  // This names the same file and ends in a layout path, yet is refused for its ".." part.
  EXPECT_FALSE(trustedInstallPrefix(root_.string() + "/libexec/../libexec/nolt/nolt-network-filter"));

  ::chmod((root_ / "libexec").c_str(), 0775);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "group-writable folder";
  ::chmod((root_ / "libexec").c_str(), 01777);
  EXPECT_EQ(trustedInstallPrefix(exe_.string()), root_.string()) << "sticky folder";
  ::chmod((root_ / "libexec").c_str(), 0755);

  ::chmod(exe_.c_str(), 0757);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "world-writable file";
  ::chmod(exe_.c_str(), 0755);
  // The mode is back to 0755 by now, so the owner, uid 1, is the only reason left to refuse.
  ASSERT_EQ(::chown(exe_.c_str(), 1, 1), 0);
  EXPECT_FALSE(trustedInstallPrefix(exe_.string())) << "file of another owner";
}

TEST(PeerRequirement, TheTestProgramItselfBuildsNone) {
  // The test binary lies in the build tree, not at an install layout path.
  EXPECT_FALSE(peerCodeSigningRequirement("org.nolt").has_value());
}

}  // namespace
}  // namespace nolt_shared

namespace nolt_shared {
namespace {

TEST(LoadedCode, TakesEachFileMappedExecutableOnceAndRefusesLinesOutOfForm) {
  const std::string maps =
      "55d0c0a00000-55d0c0a02000 r--p 00000000 fd:01 131    /usr/bin/nolt\n"
      "55d0c0a02000-55d0c0a08000 r-xp 00002000 fd:01 131    /usr/bin/nolt\n"
      "7f1a00000000-7f1a00020000 r-xp 00000000 fd:01 2222   /usr/lib/a library.so\n"
      "7f1a00020000-7f1a00040000 r-xp 00020000 fd:01 2222   /usr/lib/a library.so\n"
      "7f1a00100000-7f1a00120000 rwxp 00000000 00:00 0 \n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0      [vdso]\n"
      "7f1a00200000-7f1a00220000 r-xp 00000000 103:0a 77   /tmp/x.so (deleted)\n";
  const auto mappings = executableMappings(maps);
  ASSERT_TRUE(mappings);
  // Seven lines give three entries: the r--p line is not executable, the library's two ranges
  // count once, and the anonymous and [vdso] ranges have no file behind them.
  ASSERT_EQ(mappings->size(), 3u);
  EXPECT_EQ((*mappings)[0].path, "/usr/bin/nolt");
  EXPECT_EQ((*mappings)[0].inode, 131u);
  EXPECT_EQ((*mappings)[1].path, "/usr/lib/a library.so");
  EXPECT_EQ((*mappings)[2].path, "/tmp/x.so (deleted)");
  // Device numbers are hexadecimal: 103:0a is major 259, minor 10.
  EXPECT_EQ((*mappings)[2].major, 0x103u);
  EXPECT_EQ((*mappings)[2].minor, 0x0au);
  // In turn: a device without its colon, an inode that is no number, a line without fields, and
  // permissions of two characters instead of four.
  for (const char* bad :
       {"55d0-55d1 r-xp 0 fd01 1 /a\n", "55d0-55d1 r-xp 0 fd:01 x /a\n", "garbage\n", "55d0-55d1 rx 0 fd:01 1 /a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(executableMappings(bad));
  }
}

TEST(LoadedCode, NamesTheLoaderVariableThatInjectsCode) {
  using namespace std::string_literals;
  struct Case {
    // The s suffix on the literals keeps their inner NUL bytes; a plain literal would be cut at
    // the first one. The last row has no closing NUL and must still be found.
    std::string environment;
    std::optional<std::string> set;
  };
  // clang-format off
  const Case cases[] = {
      {"PATH=/usr/bin\0HOME=/root\0"s, std::nullopt},
      {"LD_PRELOAD=\0"s, std::nullopt},
      {"MY_LD_PRELOAD=/x.so\0"s, std::nullopt},
      {"A=1\0LD_PRELOAD=/tmp/x.so\0"s, "LD_PRELOAD"},
      {"LD_LIBRARY_PATH=/tmp\0"s, "LD_LIBRARY_PATH"},
      {"LD_AUDIT=/tmp/a.so"s, "LD_AUDIT"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    EXPECT_EQ(loaderVariableSet(c.environment), c.set);
  }
}

}  // namespace
}  // namespace nolt_shared
