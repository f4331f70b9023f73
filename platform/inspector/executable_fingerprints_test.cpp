/*
 * Tests the fingerprints on real files under a temporary root, with a small package database that
 * the fixture writes there. SetUp creates the program, then the database holding its MD5, then the
 * CodeSigning object that the fingerprints refer to. Expected digests come from the OpenSSL
 * helpers here. The cases cover which paths and files are measured, how the cache is reused and
 * emptied, a file that grows during hashing, and when a reply carries an identity.
 */
#include "platform/inspector/executable_fingerprints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace nolt_inspector {
namespace {

namespace fs = std::filesystem;

// clang-format off
const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0') + "program body";
// clang-format on

std::string sha256(const std::string& bytes) {
  // EVP_Digest writes straight into the string, so it must already have the 32 bytes of a SHA-256.
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr);
  return out;
}

std::string md5Hex(const std::string& bytes) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, two lowercase digits per byte: 0x7f becomes "7f".
  for (unsigned char b : d) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// A root folder holding test programs and a package database that owns one.
class FingerprintFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-fp-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "dpkg/info");
    write("usr/bin/packaged", kElf, 0755);
    std::ofstream(root_ / "dpkg/status") << "Package: packaged\nStatus: install ok installed\n"
                                            "Architecture: amd64\nVersion: 1\n\n";
    // The listed path has no leading slash and is relative to the root handed to CodeSigning
    // below. The line keeps the MD5 of the original content, so a later rewrite of the program no
    // longer matches it.
    std::ofstream(root_ / "dpkg/info/packaged.md5sums") << md5Hex(kElf) << "  usr/bin/packaged\n";
    signing_ = std::make_unique<nolt_platform::CodeSigning>((root_ / "dpkg").string(), root_.string());
    fingerprints_ = std::make_unique<ExecutableFingerprints>(*signing_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string write(const std::string& rel, const std::string& content, fs::perms mode) {
    const auto path = root_ / rel;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode is set and the file is measured.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
    return path.string();
  }
  std::string write(const std::string& rel, const std::string& content, int mode) {
    return write(rel, content, static_cast<fs::perms>(mode));
  }
  fs::path root_;
  // Declared before `fingerprints_`, which holds a reference to it: members are destroyed in
  // reverse order, so the user goes first.
  std::unique_ptr<nolt_platform::CodeSigning> signing_;
  std::unique_ptr<ExecutableFingerprints> fingerprints_;
};

TEST_F(FingerprintFixture, MeasuresOnlyPlainPathsToExecutableBinaries) {
  const auto elf = write("elf", kElf, 0700);
  // These bytes read little-endian as 0xfeedfacf, one of the accepted magic numbers.
  const auto macho = write("macho", std::string("\xcf\xfa\xed\xfe", 4) + "rest", 0001);
  fs::create_directories(root_ / "sub");
  fs::create_symlink(elf, root_ / "link");
  const auto script = write("script", "#!/bin/sh\necho hi\n", 0755);
  const auto noExec = write("noexec", kElf, 0644);
  const auto empty = write("empty", "", 0755);
  // clang-format off
  const auto tiny = write("tiny", "\x7f" "E", 0755);
  // clang-format on
  const std::string base = root_.string();
  struct Case {
    std::string path;
    bool measured;
  };
  // "/./elf" and "/sub/../elf" name the same file, but only the ".." form is refused. The last
  // path is built with an explicit length of 8, since a plain literal would end at its NUL.
  const Case cases[] = {
      {elf, true},
      {macho, true},
      {base + "/./elf", true},
      {base + "/sub/../elf", false},
      {"elf", false},
      {base + "/link", false},
      {script, false},
      {noExec, false},
      {empty, false},
      {tiny, false},
      {base + "/missing", false},
      {"/" + std::string(1024, 'a'), false},
      {std::string("/tmp/a\0b", 8), false},
  };
  for (const auto& c : cases) {
    const auto d = fingerprints_->digest(c.path, false);
    EXPECT_EQ(d.has_value(), c.measured) << c.path;
  }
  // The loop has already measured this path, so this checks the digest that the cache hands back.
  EXPECT_EQ(fingerprints_->digest(elf, false), sha256(kElf));
  // 1024 bytes is the longest accepted path: it is looked at (and missing).
  EXPECT_TRUE(isPlainAbsolutePath("/" + std::string(1023, 'a')));
  EXPECT_FALSE(isPlainAbsolutePath("/" + std::string(1024, 'a')));
}

TEST_F(FingerprintFixture, SparseFileOfOneGibibyteIsMeasuredOneByteMoreIsNot) {
  const auto path = write("big", kElf, 0755);
  // Extending the file leaves a hole that reads as zeros and takes hardly any disk space, while
  // the ELF start stays in place. The whole 2^30 bytes are still hashed, in 4096 reads of 256 KiB
  // if none comes up short.
  ASSERT_EQ(::truncate(path.c_str(), kMaxFingerprintFileBytes), 0);
  EXPECT_TRUE(fingerprints_->digest(path, false).has_value());
  // The size test comes before the cache lookup, so the digest cached a moment ago cannot answer
  // for the larger file.
  ASSERT_EQ(::truncate(path.c_str(), kMaxFingerprintFileBytes + 1), 0);
  EXPECT_FALSE(fingerprints_->digest(path, false).has_value());
}

TEST_F(FingerprintFixture, ChangedFileIsMeasuredAgainAndCacheEmptiesWhenFull) {
  const auto path = write("prog", kElf, 0755);
  const auto first = fingerprints_->digest(path, false);
  ASSERT_TRUE(first);
  // Appending changes the stamp: the cached digest is not reused.
  std::ofstream(path, std::ios::app | std::ios::binary) << "more";
  // Four more bytes change the size in the stamp, so the test does not depend on the resolution of
  // file times.
  EXPECT_EQ(fingerprints_->digest(path, false), sha256(kElf + "more"));
  EXPECT_EQ(fingerprints_->digest(path, true), sha256(kElf + "more"));

  // Re-measuring "prog" replaced its entry, so the count starts at 1 and the files p1 to p1023
  // fill the cache to 1024.
  for (std::size_t i = fingerprints_->cacheSize(); i < kMaxFingerprintCacheEntries; ++i) {
    ASSERT_TRUE(fingerprints_->digest(write("p" + std::to_string(i), kElf, 0755), false));
  }
  EXPECT_EQ(fingerprints_->cacheSize(), kMaxFingerprintCacheEntries);
  const auto other = write("other", kElf, 0755);
  ASSERT_TRUE(fingerprints_->digest(other, false));
  // The path after the 1024th empties the whole cache and is then stored alone.
  EXPECT_EQ(fingerprints_->cacheSize(), 1u);
}

TEST_F(FingerprintFixture, FileAppendedToWhileHashedIsNotMeasuredNorCached) {
  // 32 MiB take about 129 reads, long enough for the appender, which writes roughly every 200
  // microseconds, to hit the hashing.
  const auto path = write("growing", kElf + std::string(32u << 20, 'x'), 0755);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!stop) {
      // Appending leaves the bytes being hashed as they are, so only the stamp comparison can
      // notice it.
      if (::write(fd, "y", 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  std::optional<std::string> digest;
  for (int i = 0; i < 3; ++i) digest = fingerprints_->digest(path, false);
  stop = true;
  appender.join();
  EXPECT_FALSE(digest);
  // `digest` holds the last of the three results; the empty cache shows that the first two failed
  // as well, since a success would have stored an entry.
  EXPECT_EQ(fingerprints_->cacheSize(), 0u);
  // Once it stops changing it is measured.
  EXPECT_TRUE(fingerprints_->digest(path, false));
}

TEST_F(FingerprintFixture, IdentityOnlyForOneSignedPath) {
  const auto packaged = (root_ / "usr/bin/packaged").string();
  const auto stray = write("usr/bin/stray", kElf, 0755);

  auto reply = fingerprints_->fingerprintBatch({packaged}, false, true);
  ASSERT_EQ(reply.digests_size(), 1);
  EXPECT_EQ(reply.digests(0), sha256(kElf));
  EXPECT_EQ(reply.signing_id(), "packaged");
  EXPECT_EQ(reply.code_hash(), sha256(kElf));
  EXPECT_EQ(reply.team_id(), "");

  struct Case {
    std::vector<std::string> paths;
    bool include;
  };
  const Case unidentified[] = {
      {{packaged, packaged}, true},  // two paths
      {{packaged}, false},           // not asked for
      {{stray}, true},               // unsigned
      {{root_.string() + "/none"}, true},
  };
  for (const auto& c : unidentified) {
    reply = fingerprints_->fingerprintBatch(c.paths, false, c.include);
    // Withholding the identity does not shorten the reply: each path still has its digest, empty
    // for the missing file.
    EXPECT_EQ(reply.digests_size(), static_cast<int>(c.paths.size()));
    EXPECT_EQ(reply.signing_id(), "");
    EXPECT_EQ(reply.code_hash(), "");
  }
  // Changed by one byte: the package's recorded digest no longer matches.
  std::string changed = kElf;
  // Flips one bit, turning the final "y" into "x", so the length stays the same. The file is still
  // measured, but it loses its identity.
  changed.back() ^= 1;
  write("usr/bin/packaged", changed, 0755);
  reply = fingerprints_->fingerprintBatch({packaged}, false, true);
  EXPECT_EQ(reply.digests(0), sha256(changed));
  EXPECT_EQ(reply.signing_id(), "");
}

}  // namespace
}  // namespace nolt_inspector
