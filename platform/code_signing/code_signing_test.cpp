#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;
using nolt_shared::SignatureValidity;

// A file system root with a merged /usr (bin → usr/bin) and the fixture
// programs the fixture database lists.
class PackagedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("nolt-cs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "usr/sbin");
    fs::create_directories(root_ / "usr/local/lib/tool");
    fs::create_directory_symlink("usr/bin", root_ / "bin");
    write("usr/bin/hello", "hello\n");
    write("usr/local/lib/tool/tool", "tool\n");
    write("usr/sbin/sysd", "daemon\n");
    write("usr/bin/gone", "hello\n");
    write("usr/bin/stray", "stray\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  CodeInspection inspect(CodeSigning& signing, const std::string& rel) {
    return signing.inspectPath((root_ / rel).string());
  }
  fs::path root_;
};

TEST_F(PackagedRoot, TrustsOwnedUnchangedFilesOnly) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  struct Case {
    const char* rel;
    SignatureValidity validity;
    const char* identifier;  // nullptr: none
    bool platform;
  };
  const Case cases[] = {
      {"usr/bin/hello", SignatureValidity::valid, "hello", false},             // listed as /bin/hello
      {"usr/local/lib/tool/tool", SignatureValidity::valid, "tool", false},   // pkg:arch.md5sums
      {"usr/sbin/sysd", SignatureValidity::valid, "sysd", true},              // a system folder
      {"usr/bin/gone", SignatureValidity::unsigned_code, nullptr, false},     // package removed
      {"usr/bin/stray", SignatureValidity::unsigned_code, nullptr, false},    // nobody's file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto got = inspect(signing, c.rel);
    EXPECT_EQ(got.validity, c.validity);
    EXPECT_EQ(got.info.mainExecutable, (root_ / c.rel).string()) << "every file names itself";
    EXPECT_EQ(got.info.identifier.has_value(), c.identifier != nullptr);
    if (c.identifier) {
      EXPECT_EQ(*got.info.identifier, c.identifier);
    }
    EXPECT_EQ(got.info.platformBinary, c.platform);
    EXPECT_EQ(got.info.codeHash.size(), c.validity == SignatureValidity::valid ? 32u : 0u);
  }
}

TEST_F(PackagedRoot, AFileChangedByOneByteIsInvalidAndHashesAnew) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  const auto before = inspect(signing, "usr/bin/hello");
  ASSERT_EQ(before.validity, SignatureValidity::valid);
  write("usr/bin/hello", "hellp\n");  // same size, new content: a new file version
  const auto after = inspect(signing, "usr/bin/hello");
  EXPECT_EQ(after.validity, SignatureValidity::invalid);
  EXPECT_EQ(after.info.identifier, "hello");
  EXPECT_FALSE(after.info.platformBinary);
  EXPECT_NE(after.info.codeHash, before.info.codeHash);
}

TEST_F(PackagedRoot, MissingDatabaseLeavesEverythingUnsigned) {
  CodeSigning signing((root_ / "no-such-dpkg").string(), root_.string());
  EXPECT_EQ(inspect(signing, "usr/bin/hello").validity, SignatureValidity::unsigned_code);
  EXPECT_FALSE(inspect(signing, "usr/bin/none").info.mainExecutable.has_value());
}

TEST_F(PackagedRoot, ARequirementIsMetOnlyByItsOwnTrustedFile) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  const std::string hello = (root_ / "usr/bin/hello").string();
  const std::string stray = (root_ / "usr/bin/stray").string();
  auto meets = [&](const std::string& named, const std::string& running) {
    OwnedFd fd(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    return signing.meets(nolt_shared::PeerRequirement{"org.nolt", named}, fd.get(), running);
  };
  EXPECT_TRUE(meets(hello, hello));
  EXPECT_TRUE(meets((root_ / "bin/hello").string(), hello)) << "the same file by another path";
  EXPECT_FALSE(meets(hello, stray)) << "another file";
  EXPECT_FALSE(meets(stray, stray)) << "not trusted";
  write("usr/bin/hello", "hellp\n");
  EXPECT_FALSE(meets(hello, hello)) << "changed since it was packaged";
}

TEST(PackageDatabase, ParsesOnlyWellFormedLines) {
  const auto entries = PackageDatabase::parseMd5sums(
      "B1946AC92492D2347C6235B4D2611184  usr/bin/x\n"
      "b1946ac92492d2347c6235b4d261118  usr/bin/short\n"
      "b1946ac92492d2347c6235b4d2611184 usr/bin/one-blank\n"
      "g1946ac92492d2347c6235b4d2611184  usr/bin/not-hex\n"
      "b1946ac92492d2347c6235b4d2611184  /usr/bin/absolute\n"
      "b1946ac92492d2347c6235b4d2611184  usr/bin/with blank");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "/usr/bin/x");
  EXPECT_EQ(entries[0].second, "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(entries[1].first, "/usr/bin/with blank");
  const auto installed = PackageDatabase::parseInstalled(
      "Package: a\nStatus: install ok installed\n\nPackage: b\nStatus: deinstall ok config-files\n\n"
      "Package: c\nStatus: hold ok installed\r\n\nStatus: install ok installed\n\nPackage: d\n");
  EXPECT_EQ(installed, (std::set<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace nolt_platform
