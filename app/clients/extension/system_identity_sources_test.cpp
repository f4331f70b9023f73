// A packaged program's identity over a fixture package database and apt
// lists: its package's catalog row names it, as a bundle would.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/clients/extension/system_identity_sources.h"
#include "core/catalog/public_catalog.h"

namespace nolt_app {
namespace {

namespace fs = std::filesystem;

// The team of the archive origin "Debian": base32 SHA-256, worked out apart.
constexpr const char* kDebianTeam = "DA6TWPAD7P";
// The tests pass kFirefox + 1, which drops the leading slash: root_ / "/usr/lib/..." would discard
// root_, since joining an absolute path onto an fs::path replaces it, and the test would look at
// the real machine.
constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";

// Builds a small system root in the temporary directory. The installed program and the copy in
// Downloads hold the same bytes, so a differing result can come only from where the file lies.
class PackagedFirefox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the trees of tests running side by side apart.
    root_ = fs::temp_directory_path() / ("nolt-ids-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "usr/lib/firefox-esr");
    fs::create_directories(root_ / "home/u/Downloads");
    fs::create_directories(root_ / "var/lib/dpkg/info");
    fs::create_directories(root_ / "var/lib/apt/lists");
    write("usr/lib/firefox-esr/firefox-esr", "firefox\n");
    write("home/u/Downloads/firefox-esr", "firefox\n");
    write("var/lib/dpkg/status",
          "Package: firefox-esr\nStatus: install ok installed\nArchitecture: amd64\nVersion: 128.0esr-1\n"
          "Maintainer: Maintainers of Mozilla-related packages <team+pkg-mozilla@tracker.debian.org>\n");
    // md5sum of "firefox\n".
    write("var/lib/dpkg/info/firefox-esr.md5sums",
          "38144139eb6ab85bb6e881ba8e4bbb9b  usr/lib/firefox-esr/firefox-esr\n");
    // Debian is the starting origin; a test that needs another calls offerFrom again before it
    // resolves.
    offerFrom("Debian");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the next read. The parent folder must exist already.
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  // The offered version equals the installed one in the dpkg status file; between two calls the
  // Origin line alone differs.
  void offerFrom(const std::string& origin) {
    write("var/lib/apt/lists/deb.example.org_debian_dists_stable_InRelease", "Origin: " + origin + "\n");
    write("var/lib/apt/lists/deb.example.org_debian_dists_stable_main_binary-amd64_Packages",
          "Package: firefox-esr\nVersion: 128.0esr-1\n");
  }
  // The identity as the application builds it from what the daemon captured
  // with its own code-signing layer.
  ApplicationIdentity resolve(const std::string& rel) {
    nolt_platform::ProcessTable processes;
    // Built afresh for each call, so a file rewritten between two calls is inspected again.
    nolt_platform::CodeSigning signing((root_ / "var/lib/dpkg").string(), root_.string());
    SystemIdentitySources sources(processes, signing);
    const std::string path = (root_ / rel).string();
    const auto inspection = signing.inspectPath(path);
    nolt::macos::v1::CapturedProcessIdentity captured;
    captured.set_executable_path(path);
    captured.set_identified_by_audit_token(true);
    // Identifier and team stay unset when the inspection gives none, instead of becoming empty
    // strings.
    if (inspection.info.identifier) captured.set_signing_identifier(*inspection.info.identifier);
    if (inspection.info.teamIdentifier) captured.set_team_identifier(*inspection.info.teamIdentifier);
    captured.set_signing_status(inspection.validity == nolt_shared::SignatureValidity::valid
                                    ? nolt::v1::SIGNING_STATUS_TRUSTED
                                    : nolt::v1::SIGNING_STATUS_UNSIGNED);
    // With both optional arguments empty, the captured identity is what the resolver has to go by.
    return ApplicationIdentityResolver(sources).resolve(std::nullopt, std::nullopt, &captured);
  }
  fs::path root_;
};

TEST_F(PackagedFirefox, TheCatalogRowNamesThePackagedBrowserOnly) {
  const auto packaged = resolve(kFirefox + 1);
  EXPECT_EQ(packaged.name, "Firefox");
  EXPECT_EQ(packaged.bundleIdentifier, "firefox-esr");
  EXPECT_EQ(packaged.teamIdentifier, kDebianTeam);
  EXPECT_EQ(packaged.signingStatus, SigningStatus::trusted);
  // The row the rules read for that identity.
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  ASSERT_TRUE(catalog);
  const auto* row = catalog->known_app(*packaged.bundleIdentifier, *packaged.teamIdentifier);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->category, "browser");
  EXPECT_EQ(row->vendor, "Mozilla");

  // The file list names the installed path, not this one, so equal bytes earn no catalog name.
  EXPECT_EQ(resolve("home/u/Downloads/firefox-esr").name, "firefox-esr") << "a copy is nobody's";
  // As long as the packaged content, 8 bytes, so the checksum and not the size has to reveal the
  // change.
  write("usr/lib/firefox-esr/firefox-esr", "firefoy\n");
  EXPECT_EQ(resolve(kFirefox + 1).name, "firefox-esr") << "changed since it was packaged";
}

TEST_F(PackagedFirefox, AnotherVouchersPackageOfTheSameNameIsNotTheCatalogs) {
  // The package stays vouched for, hence still trusted, but by another team. The plain name shows
  // that the catalog row needs the team to match as well as the package name.
  offerFrom("Somebody Else");
  const auto other = resolve(kFirefox + 1);
  EXPECT_EQ(other.signingStatus, SigningStatus::trusted);
  EXPECT_NE(other.teamIdentifier, kDebianTeam);
  EXPECT_EQ(other.name, "firefox-esr");
}

}  // namespace
}  // namespace nolt_app
