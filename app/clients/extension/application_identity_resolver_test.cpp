// The identity resolver over scripted system sources.

#include <gtest/gtest.h>

#include <map>

#include "app/clients/extension/application_identity_resolver.h"
#include "app/model/ui_language.h"
#include "shared/identity/audit_token.h"

namespace nolt_app {
namespace {

using nolt::macos::v1::CapturedProcessIdentity;

class FakeSources final : public IdentitySources {
 public:
  std::map<std::int64_t, RunningApplication> running;
  // One answer for every token, so only liveTokens shows which token was really asked about.
  LiveCodeIdentity live;
  std::map<std::int64_t, std::string> paths, names;
  std::map<std::string, ApplicationBundle> bundles;
  std::vector<std::string> liveTokens;  // tokens the live lookup was asked with
  std::vector<std::string> bundlesOpened;

  std::optional<RunningApplication> runningApplication(std::int64_t pid) override {
    auto it = running.find(pid);
    return it == running.end() ? std::nullopt : std::optional(it->second);
  }
  LiveCodeIdentity liveCode(std::string_view token) override {
    liveTokens.emplace_back(token);
    return live;
  }
  std::optional<std::string> processPath(std::int64_t pid) override { return find(paths, pid); }
  std::optional<std::string> processName(std::int64_t pid) override { return find(names, pid); }
  std::optional<ApplicationBundle> openBundle(const std::string& folder) override {
    bundlesOpened.push_back(folder);
    auto it = bundles.find(folder);
    return it == bundles.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Keeps a missing entry (nullopt) apart from an entry holding an empty string, which is returned
  // as it is. FallbackNamesInOrder needs both.
  static std::optional<std::string> find(const std::map<std::int64_t, std::string>& m, std::int64_t pid) {
    auto it = m.find(pid);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  }
};

// Only the pid varies, so two calls with the same pid give the same bytes and tests can build a
// token again instead of keeping it.
std::string tokenFor(std::uint32_t pid) {
  nolt_shared::AuditToken t;
  t.euid = 1000;
  t.pid = pid;
  t.startTime = 77;
  t.device = 5;
  t.inode = 9;
  return t.bytes();
}

// The expected instance ID is "pid:pidversion". The version is read back from the token's own
// bytes, so no expectation has to spell out its value.
std::string instanceOf(std::uint32_t pid) {
  return std::to_string(pid) + ":" + std::to_string(nolt_shared::AuditToken::fromBytes(tokenFor(pid))->pidversion());
}

// The signing identifier is "curl" whatever the path, so a test with another path can tell whether
// a value came from the signature or from the file.
LiveCodeIdentity signedTool(const std::string& path) {
  LiveCodeIdentity l;
  l.lookup = LiveCodeIdentity::Lookup::found;
  l.status = SigningStatus::trusted;
  l.kind = SignatureKind::applePlatform;
  l.signingIdentifier = "curl";
  l.teamIdentifier = "DEBIAN";
  l.mainExecutable = path;
  return l;
}

// The fallback names are localized text and the UI language is shared by the whole process, so it
// is set before each test and put to simplified Chinese afterwards. `sources` is declared before
// `resolver` because the resolver is built from it; tests change the sources later and the
// resolver sees the changes.
struct EnglishTexts : ::testing::Test {
  void SetUp() override { setCurrentUILanguage(UILanguage::english); }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
  FakeSources sources;
  ApplicationIdentityResolver resolver{sources};
};

TEST_F(EnglishTexts, NothingKnownGivesUnknownProcess) {
  const ApplicationIdentity id = resolver.resolve(std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(id.name, "Unknown process");
  EXPECT_FALSE(id.processID);
  EXPECT_FALSE(id.executablePath);
  EXPECT_FALSE(id.stableID);
  EXPECT_EQ(id.signingStatus, SigningStatus::unknown);
  EXPECT_EQ(id.attribution, AttributionQuality::unavailable);
  // Without a token there is nothing to ask the live lookup about, so it is not called.
  EXPECT_TRUE(sources.liveTokens.empty());
}

// The second argument, the process token, is chosen over the app token even when it cannot be
// read. The full app token and the running application for pid 412 are there as bait: falling back
// to either would give a pid, or the name "App".
TEST_F(EnglishTexts, ShortProcessTokenStaysTheChosenOne) {
  const std::string shortToken = tokenFor(412).substr(0, 31);
  sources.running[412] = RunningApplication{"/usr/bin/app", std::nullopt, "App", "org.app"};
  const ApplicationIdentity id = resolver.resolve(tokenFor(412), shortToken, nullptr);
  EXPECT_FALSE(id.processID);
  EXPECT_FALSE(id.processInstanceID);
  EXPECT_EQ(id.signingStatus, SigningStatus::unknown);
  EXPECT_EQ(id.attribution, AttributionQuality::unavailable);
  EXPECT_EQ(id.name, "Unknown process");
  // The live lookup got exactly the 31 bytes it was given, nothing past them.
  ASSERT_EQ(sources.liveTokens.size(), 1u);
  EXPECT_EQ(sources.liveTokens[0], shortToken);
}

TEST_F(EnglishTexts, CommandLineToolFromLiveCode) {
  sources.live = signedTool("/usr/bin/curl");
  // A differing path in the process table, to show that the live code's executable is preferred
  // when the lookup succeeds.
  sources.paths[412] = "/usr/bin/curl-old";
  const ApplicationIdentity id = resolver.resolve(std::nullopt, tokenFor(412), nullptr);
  EXPECT_EQ(id.name, "curl");
  EXPECT_EQ(id.executablePath, "/usr/bin/curl");
  EXPECT_EQ(id.attribution, AttributionQuality::exact);
  // No bundle is scripted here, so the signing identifier fills this field.
  EXPECT_EQ(id.bundleIdentifier, "curl");
  EXPECT_EQ(id.signingStatus, SigningStatus::trusted);
  EXPECT_EQ(id.signatureKind, SignatureKind::applePlatform);
  EXPECT_EQ(id.teamIdentifier, "DEBIAN");
  EXPECT_EQ(id.processID, 412);
  EXPECT_EQ(id.processInstanceID, instanceOf(412));
}

// With no live identity the path comes from the process table, which makes the attribution partial
// and adds the PID to the name. Code found to be unsigned is reported as such, while a failed
// lookup says nothing about signing and stays unknown.
TEST_F(EnglishTexts, FailedLiveLookupsGivePartialNamedByPid) {
  struct Case {
    LiveCodeIdentity::Lookup lookup;
    SigningStatus expected;
  };
  for (const Case& c : {Case{LiveCodeIdentity::Lookup::failed, SigningStatus::unknown},
                        Case{LiveCodeIdentity::Lookup::unsignedCode, SigningStatus::unsigned_}}) {
    sources.live = LiveCodeIdentity{};
    sources.live.lookup = c.lookup;
    // The explicit length of 24 (19 for the path, 1 for the NUL, 4 for "junk") keeps the bytes
    // after the NUL in the string. The resolver must cut at the NUL, or they would end up in the
    // path and the name.
    sources.paths[412] = std::string("/usr/local/bin/tool\0junk", 24);
    const ApplicationIdentity id = resolver.resolve(tokenFor(412), std::nullopt, nullptr);
    EXPECT_EQ(id.name, "tool (PID 412)");
    EXPECT_EQ(id.executablePath, "/usr/local/bin/tool");
    EXPECT_EQ(id.attribution, AttributionQuality::partial);
    EXPECT_EQ(id.signingStatus, c.expected);
    EXPECT_FALSE(id.bundleIdentifier);
  }
}

TEST_F(EnglishTexts, FallbackNamesInOrder) {
  sources.live.lookup = LiveCodeIdentity::Lookup::failed;
  // No path: the captured process name, then the process table's name.
  CapturedProcessIdentity named;
  named.set_process_name("worker");
  EXPECT_EQ(resolver.resolve(std::nullopt, tokenFor(7), &named).name, "worker (PID 7)");
  sources.names[7] = "kworker";
  EXPECT_EQ(resolver.resolve(std::nullopt, tokenFor(7), nullptr).name, "kworker (PID 7)");
  // An empty name in the process table counts as no name, so the last fallback is used.
  sources.names[7] = "";
  EXPECT_EQ(resolver.resolve(std::nullopt, tokenFor(7), nullptr).name, "Unknown process (PID 7)");
}

// Lying inside a .app folder is not enough: the bundle describes the program only if its main
// executable is that program. The helper therefore keeps its file name and gets no version,
// although its enclosing bundle was opened.
TEST_F(EnglishTexts, BundleOnlyWhenItsMainExecutableIsTheProgram) {
  sources.live = signedTool("/opt/Big.app/Contents/Helpers/helper");
  sources.bundles["/opt/Big.app"] =
      ApplicationBundle{"/opt/Big.app/Contents/MacOS/Big", "Big", "Big", "2.0", "org.big"};
  ApplicationIdentity id = resolver.resolve(std::nullopt, tokenFor(9), nullptr);
  EXPECT_EQ(sources.bundlesOpened, std::vector<std::string>{"/opt/Big.app"});
  EXPECT_EQ(id.name, "helper");
  EXPECT_FALSE(id.version);

  // With ".." folded away this is /opt/Big.app/Contents/MacOS/Big, the bundle's main executable,
  // so the paths must be compared in normalized form.
  sources.live = signedTool("/opt/Big.app/Contents/MacOS/../MacOS/Big");
  id = resolver.resolve(std::nullopt, tokenFor(9), nullptr);
  EXPECT_EQ(id.name, "Big");
  EXPECT_EQ(id.version, "2.0");
  EXPECT_EQ(id.bundleIdentifier, "curl");  // the signing identifier wins over the bundle's
}

// A captured identity marked as identified by the audit token is used in place of a live lookup;
// without that mark only its path is still taken.
TEST_F(EnglishTexts, CapturedIdentityUseAndStatus) {
  CapturedProcessIdentity c;
  c.set_executable_path("/usr/bin/ssh");
  c.set_signing_identifier("openssh-client");
  c.set_signing_status(nolt::v1::SIGNING_STATUS_INVALID);
  c.set_signature_kind(nolt::v1::SIGNATURE_KIND_APPLE_PLATFORM);
  c.set_identified_by_audit_token(true);
  ApplicationIdentity id = resolver.resolve(std::nullopt, tokenFor(20), &c);
  EXPECT_TRUE(sources.liveTokens.empty());
  EXPECT_EQ(id.signingStatus, SigningStatus::invalid);
  // The captured kind is dropped because the signature is invalid. The same kind is kept below
  // once the status is trusted.
  EXPECT_EQ(id.signatureKind, SignatureKind::unspecified);
  EXPECT_EQ(id.attribution, AttributionQuality::exact);
  EXPECT_EQ(id.name, "ssh");

  c.set_signing_status(nolt::v1::SIGNING_STATUS_TRUSTED);
  EXPECT_EQ(resolver.resolve(std::nullopt, tokenFor(20), &c).signatureKind, SignatureKind::applePlatform);
  // A number outside the enum, as a protobuf message can carry, must become unknown and not be
  // passed on.
  c.set_signing_status(static_cast<nolt::v1::SigningStatus>(99));
  EXPECT_EQ(resolver.resolve(std::nullopt, tokenFor(20), &c).signingStatus, SigningStatus::unknown);

  // Not identified by the token: the path still starts the search, signing
  // comes from the live code.
  c.set_identified_by_audit_token(false);
  sources.live = LiveCodeIdentity{};
  id = resolver.resolve(std::nullopt, tokenFor(20), &c);
  // The count covers the whole test, so this also shows that the three resolutions above made no
  // live lookup.
  ASSERT_EQ(sources.liveTokens.size(), 1u);
  EXPECT_EQ(id.executablePath, "/usr/bin/ssh");
  // The same path gave plain "ssh" above; the PID is added now that the token no longer vouches
  // for it.
  EXPECT_EQ(id.name, "ssh (PID 20)");
  EXPECT_EQ(id.signingStatus, SigningStatus::unknown);
}

// Each source gives a different value, so every expectation shows who won: name, path and
// identifier come from the running application, and the bundle adds only the version. Its main
// executable, /elsewhere, does not match and is not held against it here.
TEST_F(EnglishTexts, RunningApplicationWins) {
  sources.running[30] = RunningApplication{"/opt/Ed.app/Contents/MacOS/Ed", "/opt/Ed.app", "Editor", "org.ed"};
  sources.bundles["/opt/Ed.app"] = ApplicationBundle{"/elsewhere", "Ed Display", "Ed", "1.4", "org.bundle"};
  sources.live = signedTool("/ignored");
  const ApplicationIdentity id = resolver.resolve(std::nullopt, tokenFor(30), nullptr);
  EXPECT_EQ(id.name, "Editor");
  EXPECT_EQ(id.executablePath, "/opt/Ed.app/Contents/MacOS/Ed");
  EXPECT_EQ(id.version, "1.4");  // a running application's bundle is taken as it is
  EXPECT_EQ(id.bundleIdentifier, "org.ed");
  EXPECT_EQ(id.attribution, AttributionQuality::exact);
}

// The innermost .app folder wins when they are nested. The path is normalized first:
// /a/B.app/x/../../y is really /a/y, which lies in no bundle. A relative path gives nothing.
TEST(EnclosingBundleFolderTest, NearestAppFolder) {
  EXPECT_EQ(enclosingBundleFolder("/a/B.app/Contents/MacOS/B"), "/a/B.app");
  EXPECT_EQ(enclosingBundleFolder("/a/B.app/C.app/x"), "/a/B.app/C.app");
  EXPECT_EQ(enclosingBundleFolder("/a/B.app/x/../../y"), std::nullopt);
  EXPECT_EQ(enclosingBundleFolder("/usr/bin/curl"), std::nullopt);
  EXPECT_EQ(enclosingBundleFolder("relative"), std::nullopt);
}

}  // namespace
}  // namespace nolt_app
