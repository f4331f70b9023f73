/*
 * Checks the trust decisions of CodeSigning and the parsing beneath them against a fixture package
 * database. PackagedRoot builds a small file system in a temporary folder for each test, with file
 * contents chosen to match the fixture's digests or deliberately unlisted, and removes it
 * afterwards. Tests of CodeSigning inspect files under that root, and some then change a file or
 * the database to see what a later call on the same object says. The PackageDatabase and AptLists
 * tests need no such root: they load the fixture folders directly or parse text given inline.
 */
#include "platform/code_signing/apt_lists.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>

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
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("nolt-cs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "usr/sbin");
    fs::create_directories(root_ / "usr/local/lib/tool");
    fs::create_directories(root_ / "usr/local/bin");
    fs::create_directories(root_ / "usr/lib/systemd");
    fs::create_directories(root_ / "usr/libexec/sysd");
    fs::create_directories(root_ / "usr/lib/sysd");
    // The links must exist before a test creates its CodeSigning, whose constructor is where
    // aliases are looked up. usr/sbin gets no such link, so /sbin is no alias in this root.
    fs::create_directory_symlink("usr/bin", root_ / "bin");
    fs::create_directory_symlink("usr/lib", root_ / "lib");
    // The exact bytes matter, newline included: files expected to be valid must hash to the MD5
    // the fixture database records for their path.
    write("usr/bin/hello", "hello\n");
    write("usr/local/lib/tool/tool", "tool\n");
    write("usr/sbin/sysd", "daemon\n");
    // Has the same bytes as usr/bin/hello, which shows that known content alone earns no trust:
    // the path must belong to an installed package.
    write("usr/bin/gone", "hello\n");
    write("usr/bin/stray", "stray\n");
    write("usr/lib/systemd/sysd-helper", "helper\n");
    write("usr/libexec/sysd/worker", "worker\n");
    write("usr/lib/sysd/lib", "lib\n");
    write("usr/local/bin/local", "local\n");
    write("usr/bin/nolt", "nolt\n");
    write("usr/bin/fake", "fake\n");
  }
  // remove_all deletes the links bin and lib themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the caller inspects it. An existing file is truncated in place and keeps its inode; the folder
  // must already exist.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  CodeInspection inspect(CodeSigning& signing, const std::string& rel) {
    return signing.inspectPath((root_ / rel).string());
  }
  fs::path root_;
};

// Teams as base32 SHA-256 prefixes, worked out apart from the code.
constexpr const char* kDebianTeam = "DA6TWPAD7P";     // origin "Debian"
constexpr const char* kSysdTeam = "6CABX5QFCQ";       // origin "Sysd Project"
constexpr const char* kToolMakerTeam = "4GUEEGKHED";  // maintainer "Tool Maker"
// Comes from the same macro as the team in the code under test, so the expectation for
// usr/bin/nolt follows the build's setting.
constexpr std::string_view kProductTeam = NOLT_TRUSTED_TEAM_ID;

// One CodeSigning serves the whole table, so the cases share a single database snapshot. Validity
// and platform are separate columns because a trusted file need not be a platform binary:
// usr/bin/hello is valid yet lies in a folder that isBlockableExecutablePath accepts.
TEST_F(PackagedRoot, TrustsOwnedUnchangedFilesOnly) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  struct Case {
    const char* rel;
    SignatureValidity validity;
    const char* identifier;  // nullptr: none
    std::optional<std::string> team;
    bool platform;
  };
  // Without a product team, the product's package is vouched for like others, and its case below
  // then expects the archive's team.
  const std::optional<std::string> productTeam =
      kProductTeam.empty() ? std::nullopt : std::optional<std::string>(kProductTeam);
  const Case cases[] = {
      // listed as /bin/hello; the lz4 list of the "Debian" archive offers 2.10-3
      {"usr/bin/hello", SignatureValidity::valid, "hello", kDebianTeam, false},
      // pkg:arch.md5sums; the archive offers 1.1 only, the list that offers 1.0
      // has no Release file: still the archive's (so apt update changes no team)
      {"usr/local/lib/tool/tool", SignatureValidity::valid, "tool", kDebianTeam, false},
      // no archive offers it (the list without a Release file counts for nothing)
      {"usr/local/bin/local", SignatureValidity::valid, "local", kToolMakerTeam, false},
      // a system folder; a flat archive's gzip list
      {"usr/sbin/sysd", SignatureValidity::valid, "sysd", kSysdTeam, true},
      {"usr/lib/systemd/sysd-helper", SignatureValidity::valid, "sysd", kSysdTeam, true},  // listed under /lib
      {"usr/libexec/sysd/worker", SignatureValidity::valid, "sysd", kSysdTeam, true},
      {"usr/lib/sysd/lib", SignatureValidity::valid, "sysd", kSysdTeam, false},  // not a system folder
      // the product's package, although the "Debian" archive offers it too
      {"usr/bin/nolt", SignatureValidity::valid, "nolt", productTeam.value_or(kDebianTeam), false},
      {"usr/bin/gone", SignatureValidity::unsigned_code, nullptr, std::nullopt, false},   // package removed
      {"usr/bin/stray", SignatureValidity::unsigned_code, nullptr, std::nullopt, false},  // nobody's file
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
    EXPECT_EQ(got.info.teamIdentifier, c.team);
    EXPECT_EQ(got.info.platformBinary, c.platform);
    // The hash is raw SHA-256, 32 bytes rather than 64 hex digits. The cases that are not valid
    // here are unowned files, which inspect() returns before hashing.
    EXPECT_EQ(got.info.codeHash.size(), c.validity == SignatureValidity::valid ? 32u : 0u);
  }
}

TEST(PackageDatabase, OnlyTheProductsPackageCarriesTheProductsTeam) {
  // "fake" names the product's maintainer, whose name gives the product's team.
  const std::string productTeam = PackageDatabase::teamIdentifierOf("Nolt");
  // Fixes the value the rest of the test builds on: the name "Nolt" really gives the team that is
  // passed to load() as the product's.
  ASSERT_EQ(productTeam, "ORCYLL2SC4");
  const auto db = PackageDatabase::load(NOLT_TESTDATA_DIR "/dpkg", NOLT_TESTDATA_DIR "/apt/lists", productTeam);
  ASSERT_TRUE(db);
  // find() returns null for an unlisted path, so the assertion must stop the test before the next
  // line dereferences it.
  ASSERT_NE(db->find("/usr/bin/nolt"), nullptr);
  EXPECT_EQ(db->find("/usr/bin/nolt")->team, productTeam);
  ASSERT_NE(db->find("/usr/bin/fake"), nullptr);
  // The maintainer's name hashes to the product's team, but the package is not the product's, so
  // load() leaves the team empty.
  EXPECT_EQ(db->find("/usr/bin/fake")->team, "") << "a look-alike gets no team rather than the product's";
  // Without a product team the product's package is vouched for like any other.
  const auto plain = PackageDatabase::load(NOLT_TESTDATA_DIR "/dpkg", NOLT_TESTDATA_DIR "/apt/lists", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("/usr/bin/nolt")->team, kDebianTeam);
  // With no product team to protect, the same maintainer's name gives its ordinary team.
  EXPECT_EQ(plain->find("/usr/bin/fake")->team, productTeam);
  // No lists: every package falls back to its maintainer.
  const auto bare = PackageDatabase::load(NOLT_TESTDATA_DIR "/dpkg", NOLT_TESTDATA_DIR "/no-lists", "");
  ASSERT_TRUE(bare);
  // Looked up as the package lists it, under /bin: the database matches paths exactly, and the
  // aliases are known to CodeSigning alone.
  EXPECT_EQ(bare->find("/bin/hello")->team, "6EMQY5E6B5");  // "Hello Maintainers"

  // Who a team stands for, as a person reads it.
  ASSERT_NE(db->voucherOf(kDebianTeam), nullptr);
  EXPECT_EQ(*db->voucherOf(kDebianTeam), "Debian");
  ASSERT_NE(db->voucherOf(productTeam), nullptr);
  // This name is recorded when load() meets the product's package; the look-alike adds no entry.
  EXPECT_EQ(*db->voucherOf(productTeam), "Nolt");
  ASSERT_NE(bare->voucherOf("6EMQY5E6B5"), nullptr);
  EXPECT_EQ(*bare->voucherOf("6EMQY5E6B5"), "Hello Maintainers");
  EXPECT_EQ(db->voucherOf("NOSUCHTEAM"), nullptr);
}

// Both inspections use the same object, so the first one's digests are in the cache. The second
// must miss them through the file's new change time, since device, inode and size stay the same.
TEST_F(PackagedRoot, AFileChangedByOneByteIsInvalidAndHashesAnew) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  const auto before = inspect(signing, "usr/bin/hello");
  ASSERT_EQ(before.validity, SignatureValidity::valid);
  write("usr/bin/hello", "hellp\n");  // same size, new content: a new file version
  const auto after = inspect(signing, "usr/bin/hello");
  EXPECT_EQ(after.validity, SignatureValidity::invalid);
  EXPECT_EQ(after.info.identifier, "hello");
  EXPECT_EQ(after.info.teamIdentifier, kDebianTeam) << "the package still names who vouched for it";
  EXPECT_FALSE(after.info.platformBinary);
  EXPECT_NE(after.info.codeHash, before.info.codeHash);
}

TEST_F(PackagedRoot, TheDatabaseGenerationChangesWithTheDatabaseAndLoadsNothing) {
  const fs::path dpkg = root_ / "dpkg";
  // Works on a copy because the test changes the status file's time. No apt/lists folder lies
  // beside the copy, so the lists' half of the stamp is -1 throughout.
  fs::copy(NOLT_TESTDATA_DIR "/dpkg", dpkg, fs::copy_options::recursive);
  CodeSigning signing(dpkg.string(), root_.string());
  const auto unread = signing.databaseGeneration();
  EXPECT_EQ(signing.databaseGeneration(), unread) << "numbering it does not load it";
  ASSERT_EQ(inspect(signing, "usr/bin/hello").validity, SignatureValidity::valid);
  const auto loaded = signing.databaseGeneration();
  EXPECT_NE(loaded, unread);
  EXPECT_EQ(signing.databaseGeneration(), loaded) << "an unchanged database";
  // Moving the time by five seconds makes the stamp differ without waiting for the clock. The
  // content stays the same, which shows that the time alone triggers the reload.
  fs::last_write_time(dpkg / "status", fs::last_write_time(dpkg / "status") + std::chrono::seconds(5));
  EXPECT_NE(signing.databaseGeneration(), loaded) << "dpkg's status changed";
}

TEST_F(PackagedRoot, APreloadReadsTheDatabaseOnceAndAStoppedOneKeepsNothing) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  std::stop_source stopped;
  // Stopping before the call makes the outcome certain: load() sees the request at its first
  // check, and preload() counts the files of an empty database.
  stopped.request_stop();
  EXPECT_EQ(signing.preload(stopped.get_token()), 0u);
  const auto unread = signing.databaseGeneration();
  EXPECT_EQ(inspect(signing, "usr/bin/hello").validity, SignatureValidity::valid) << "loaded afresh";
  const auto loaded = signing.databaseGeneration();
  // Had the stopped load been stored, the inspection would have found an empty database, and the
  // number would not have moved here.
  EXPECT_NE(loaded, unread);
  // A default stop token can never ask to stop, so this call returns the count of the snapshot the
  // inspection loaded.
  EXPECT_GT(signing.preload({}), 0u);
  EXPECT_EQ(signing.databaseGeneration(), loaded) << "an unchanged database is not read again";
}

// A failed load acts as an empty database. The existing file is then unsigned but still opens,
// whereas usr/bin/none cannot be opened and so does not even name itself.
TEST_F(PackagedRoot, MissingDatabaseLeavesEverythingUnsigned) {
  CodeSigning signing((root_ / "no-such-dpkg").string(), root_.string());
  EXPECT_EQ(inspect(signing, "usr/bin/hello").validity, SignatureValidity::unsigned_code);
  EXPECT_FALSE(inspect(signing, "usr/bin/none").info.mainExecutable.has_value());
}

TEST_F(PackagedRoot, ARequirementIsMetOnlyByItsOwnTrustedFile) {
  CodeSigning signing(NOLT_TESTDATA_DIR "/dpkg", root_.string());
  const std::string hello = (root_ / "usr/bin/hello").string();
  const std::string stray = (root_ / "usr/bin/stray").string();
  // `named` is the path in the requirement and may run through a link; `running` is the file
  // opened and must be canonical, since inspect() looks it up by that path.
  auto meets = [&](const std::string& named, const std::string& running) {
    OwnedFd fd(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    return signing.meets(nolt_shared::PeerRequirement{"org.nolt", named}, fd.get(), running);
  };
  EXPECT_TRUE(meets(hello, hello));
  EXPECT_TRUE(meets((root_ / "bin/hello").string(), hello)) << "the same file by another path";
  EXPECT_FALSE(meets(hello, stray)) << "another file";
  // The identity check passes here, so the refusal comes from inspect(), which finds no owner.
  EXPECT_FALSE(meets(stray, stray)) << "not trusted";
  const std::string nolt = (root_ / "usr/bin/nolt").string();
  EXPECT_TRUE(meets(nolt, nolt)) << "installed by Nolt's own package";
  write("usr/bin/hello", "hellp\n");
  // Device and inode still match after the rewrite, so this refusal rests on the digest.
  EXPECT_FALSE(meets(hello, hello)) << "changed since it was packaged";
}

TEST(PackageDatabase, ParsesOnlyWellFormedLines) {
  // The first line has an upper-case digest and is accepted. The short digest has 31 digits, which
  // moves the path's first letter into column 34, where the second blank must stand. The last line
  // has no newline and a blank within its path, and both are fine.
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
  // Package b has only its configuration left, and c's status ends in a carriage return that must
  // be stripped. The third stanza has no name and the fourth no status; both are dropped, which
  // also shows that "installed" does not carry over to d.
  const auto installed = PackageDatabase::parseInstalled(
      "Package: a\nStatus: install ok installed\nVersion: 1:2.0-1\nMaintainer: Ann <ann@example.org>\n\n"
      "Package: b\nStatus: deinstall ok config-files\n\n"
      "Package: c\nStatus: hold ok installed\r\n\nStatus: install ok installed\n\nPackage: d\n");
  EXPECT_EQ(installed,
            (std::map<std::string, InstalledPackage>{{"a", {"1:2.0-1", "Ann <ann@example.org>"}}, {"c", {}}}));
}

TEST(PackageDatabase, TeamsAndMaintainerNames) {
  struct Case {
    std::string_view voucher;
    std::string_view team;
  };
  // Worked out with Python's hashlib and base64.b32encode.
  const Case teams[] = {{"Debian", "DA6TWPAD7P"}, {"Debian Security", "6UIXRVXO7P"}, {"", ""}};
  // The empty voucher must give an empty team, not the hash of an empty text.
  for (const auto& c : teams) EXPECT_EQ(PackageDatabase::teamIdentifierOf(c.voucher), c.team) << c.voucher;
  EXPECT_EQ(PackageDatabase::maintainerName("Jo Doe <jo@example.org>"), "Jo Doe");
  EXPECT_EQ(PackageDatabase::maintainerName("jo@example.org"), "jo@example.org");
  // Nothing stands before the "<", so the whole text is kept rather than an empty name.
  EXPECT_EQ(PackageDatabase::maintainerName("<jo@example.org>"), "<jo@example.org>");
}

TEST(AptLists, ReadsTheOriginOfTheSignedPartOnly) {
  EXPECT_EQ(AptLists::releaseOrigin("Origin: Debian\nLabel: Debian\n"), "Debian");
  // The only Origin line stands after the signature's beginning, outside the signed text, and so
  // must not count.
  EXPECT_EQ(AptLists::releaseOrigin("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nLabel: x\n"
                                    "-----BEGIN PGP SIGNATURE-----\nOrigin: later\n"),
            std::nullopt);
  // A field that holds nothing but blanks is treated as absent; a control character or 300
  // characters of text likewise give no origin.
  EXPECT_EQ(AptLists::releaseOrigin("Label: x\nOrigin:   \n"), std::nullopt);
  EXPECT_EQ(AptLists::releaseOrigin(std::string("Origin: a\x01b\n")), std::nullopt);
  EXPECT_EQ(AptLists::releaseOrigin("Origin: " + std::string(300, 'x') + "\n"), std::nullopt);
}

}  // namespace
}  // namespace nolt_platform
