/*
 * Covers the identity path from both ends. The resolver's caching and log limit are tested with
 * fake sources whose answers the test controls, and the system source is run against the test's
 * own process, with tokens altered one field at a time to look stale, ended or foreign. Between
 * them, the two forms of filterSubject are checked for what makes a subject and for agreeing with
 * each other.
 */
#include "extension/enforcement/source_process_resolver.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"
#include "platform/log/log.h"
#include "platform/process/process_table.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

// The token's first letter picks the outcome: "s" gives a signed path, anything else an identity
// with just a process name. `reads` tells cache hits from misses, and changing `name` makes a
// fresh read distinguishable from a cached one.
class CountingSource final : public ProcessIdentitySource {
 public:
  ResolvedProcess readCodeSignature(const std::string& token) override {
    ++reads;
    ResolvedProcess p;
    if (!token.empty() && token[0] == 's') p.path.signedPath = "/opt/" + token;
    p.processName = name;
    return p;
  }
  int reads = 0;
  std::string name = "first";
};

TEST(SourceProcessResolver, AnswersFromTheCacheUntilItIsFull) {
  CountingSource source;
  SourceProcessResolver resolver(source);
  const auto held = resolver.resolve("s-a");
  EXPECT_EQ(held->processName, "first");
  source.name = "changed";
  EXPECT_EQ(resolver.resolve("s-a")->processName, "first") << "never refreshed";
  EXPECT_EQ(source.reads, 1);
  // Starting at 1 adds 4095 tokens to "s-a", which makes exactly 4096 and empties nothing yet.
  for (std::size_t i = 1; i < SourceProcessResolver::kMaxCachedTokens; ++i) resolver.resolve("s-" + std::to_string(i));
  EXPECT_EQ(resolver.cachedCount(), SourceProcessResolver::kMaxCachedTokens);
  // This miss finds the cache full, clears it and then adds itself, hence the count of one.
  resolver.resolve("s-one-more");
  EXPECT_EQ(resolver.cachedCount(), 1u);
  // What a flow holds stays as it was read; the next flow reads the process anew.
  EXPECT_EQ(held->processName, "first");
  EXPECT_EQ(resolver.resolve("s-a")->processName, "changed");
}

TEST(SourceProcessResolver, LogsWhenNoSignedPathWasReadOnceAnInterval) {
  CountingSource source;
  SourceProcessResolver resolver(source);
  nolt_platform::ScopedLogCapture logs;
  resolver.resolve("s-signed");
  resolver.resolve("u-unsigned");
  // A burst of them, one line: a short-lived program each would fill a log.
  for (int i = 0; i < 100; ++i) resolver.resolve("u-unsigned-" + std::to_string(i));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Could not read the code identity of a flow's process");
  EXPECT_EQ(records[0].category, "Identity");
  EXPECT_EQ(records[0].level, nolt_platform::LogLevel::debug);
}

TEST(ResolvedProcess, OnlyASignedPathMakesASubject) {
  ResolvedProcess byPid;
  byPid.path.byProcessID = "/usr/bin/x";
  EXPECT_FALSE(byPid.filterSubject());
  ResolvedProcess invalid;
  invalid.path.signedPath = "/usr/bin/x";
  invalid.signingIdentifier = "x";
  invalid.codeHash = "hash";
  invalid.signingStatus = nolt::v1::SIGNING_STATUS_INVALID;
  // The absent team identifier becomes an empty string, and an invalid signature clears `verified`
  // without withholding the subject.
  EXPECT_EQ(invalid.filterSubject(), (FilterSubject{"/usr/bin/x", "x", "", "hash", false}));
  invalid.signingStatus = nolt::v1::SIGNING_STATUS_TRUSTED;
  EXPECT_TRUE(invalid.filterSubject()->verified);
}

TEST(ResolvedProcess, AnIdentityAboutToGoGivesTheSameSubject) {
  ResolvedProcess full;
  full.path.signedPath = "/usr/lib/some-long-program-folder/bin/program";
  full.processName = "program";
  full.signingIdentifier = "org.example.some-long-signing-identifier";
  full.teamIdentifier = "TEAM-WITH-A-LONG-NAME";
  full.codeHash = std::string(32, 'h');
  full.signingStatus = nolt::v1::SIGNING_STATUS_TRUSTED;
  ResolvedProcess bare;
  bare.path.signedPath = "/usr/bin/x";
  bare.signingStatus = nolt::v1::SIGNING_STATUS_INVALID;
  ResolvedProcess byPid;
  byPid.path.byProcessID = "/usr/bin/x";
  for (const auto& identity : {full, bare, byPid}) {
    SCOPED_TRACE(identity.path.signedPath.value_or("(by pid)"));
    // Works on a copy, because the moving form empties its object and `identity` is still needed
    // for the comparison. Being const, `identity` picks the copying form.
    ResolvedProcess going = identity;
    EXPECT_EQ(std::move(going).filterSubject(), identity.filterSubject());
  }
}

// The real source on this very process, with no package database: the test
// program is unsigned but still names its executable.
TEST(SystemIdentitySource, ReadsTheRunningProcessAndRefusesAStaleToken) {
  nolt_platform::ProcessTable processes;
  nolt_platform::CodeSigning signing("/nonexistent-package-db");
  SystemIdentitySource source(processes, signing, std::nullopt);
  const auto token = processes.tokenOf(::getpid());
  ASSERT_TRUE(token);
  const auto self = source.readCodeSignature(token->bytes());
  EXPECT_EQ(self.path.signedPath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(self.path.byProcessID);
  EXPECT_EQ(self.signingStatus, nolt::v1::SIGNING_STATUS_UNSIGNED);
  EXPECT_TRUE(self.processName.has_value());
  EXPECT_FALSE(self.isNolt);

  auto stale = *token;
  stale.startTime += 1;  // the pid as a later process would hold it
  const auto old = source.readCodeSignature(stale.bytes());
  // Comparing with a whole empty value also proves that the process name and the path found by pid
  // are absent, not just the signed path.
  EXPECT_EQ(old, ResolvedProcess{}) << "nothing of the live process leaks to an old token";
  // One byte short of a full token, so it cannot be decoded and nothing is looked up.
  EXPECT_EQ(source.readCodeSignature(token->bytes().substr(0, 31)), ResolvedProcess{});
}

TEST(SystemIdentitySource, AnEndedProcessIsReadFromItsExecutableOnlyWhileTheFileIsItsImage) {
  nolt_platform::ProcessTable processes;
  nolt_platform::CodeSigning signing("/nonexistent-package-db");
  SystemIdentitySource source(processes, signing, std::nullopt);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto live = processes.tokenOf(::getpid());
  ASSERT_TRUE(live);
  auto ended = *live;
  // Far above the highest pid Linux hands out. The device and inode stay those of the test
  // program, so its file still matches the token.
  ended.pid = 0x7ffffff0;  // no such process
  ended.startTime = 0;

  const auto read = source.readCodeSignature(ended.bytes(), self);
  EXPECT_EQ(read.path.signedPath, self);
  EXPECT_EQ(read.signingStatus, nolt::v1::SIGNING_STATUS_UNSIGNED);

  auto other = ended;
  // The path is unchanged and the file readable; the differing inode alone makes the source refuse
  // it.
  other.inode += 1;  // another image than the file at the path
  EXPECT_FALSE(source.readCodeSignature(other.bytes(), self).path.signedPath);
  // A regular file that opens normally, so it is the comparison of device and inode that turns it
  // away.
  EXPECT_FALSE(source.readCodeSignature(ended.bytes(), "/proc/self/status").path.signedPath) << "not that file";
  EXPECT_FALSE(source.readCodeSignature(ended.bytes(), "").path.signedPath);

  // The live process is read as ever, whatever path is offered.
  EXPECT_EQ(source.readCodeSignature(live->bytes(), "/bin/true").path.signedPath, self);
}

TEST(SourceProcessResolver, AnIdentityReadWithoutItsFileIsReadAgainWithIt) {
  // The two forms answer differently, so a signed path can come just from a call that passed one
  // on.
  struct Source final : ProcessIdentitySource {
    ResolvedProcess readCodeSignature(const std::string&) override { return {}; }
    ResolvedProcess readCodeSignature(const std::string&, const std::string& path) override {
      ResolvedProcess p;
      p.path.signedPath = path;
      return p;
    }
  } source;
  SourceProcessResolver resolver(source);
  // Caches an identity without a path. The next call offers one, so that entry counts as a miss
  // and is replaced, and the last call is answered from the replacement.
  EXPECT_FALSE(resolver.resolve("t")->path.signedPath);
  EXPECT_EQ(resolver.resolve("t", "/usr/bin/curl")->path.signedPath, "/usr/bin/curl");
  EXPECT_EQ(resolver.resolve("t")->path.signedPath, "/usr/bin/curl") << "cached since";
}

}  // namespace
}  // namespace nolt_extension
