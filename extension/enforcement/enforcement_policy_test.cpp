/*
 * Exercises the decoding of serialized enforcement policies and the saving and loading of the
 * policy file. Small builders make a well-formed policy of version 0 (a bare path list) or version
 * 2 (programs and a revision); the decoding tests alter it, serialize it and check the decoder's
 * answer. The file tests work below a temporary folder of their own and look at modes, at refusal
 * on load and at what a killed writer leaves behind. The last test decodes fixture files from disk
 * instead of messages built here.
 */
#include "extension/enforcement/enforcement_policy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace nolt_extension {
namespace {

namespace fs = std::filesystem;
using nolt::macos::v1::EnforcementPolicy;

constexpr char kRevision[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// An empty revision is refused in version 2, so the builder sets a good one. An empty list gives a
// base to which tests add programs themselves.
EnforcementPolicy v2(std::initializer_list<const char*> paths) {
  EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision(kRevision);
  for (const char* p : paths) policy.add_programs()->set_executable_path(p);
  return policy;
}

// Leaves the version at its default of 0. The paths are std::string, not const char*, so that one
// can carry a zero byte in its middle.
EnforcementPolicy v0(std::initializer_list<std::string> paths) {
  EnforcementPolicy policy;
  for (const auto& p : paths) policy.add_blocked_executable_paths(p);
  return policy;
}

// Serializing writes unknown fields too, which is how the cases that add field 99 reach the
// decoder.
std::string bytesOf(const EnforcementPolicy& policy) { return policy.SerializeAsString(); }

// Differs from an accepted policy in its version alone; the file test saves it to show that
// loading refuses it.
EnforcementPolicy version3() {
  auto policy = v2({"/opt/tool"});
  policy.set_version(3);
  return policy;
}

TEST(DecodeEnforcementPolicy, RefusesWholePoliciesOutOfForm) {
  struct Case {
    const char* name;
    EnforcementPolicy policy;
    bool accepted;
  };
  // The scope exists as soon as mutable_scope() is called, and programs(0) is there because v2 was
  // given one path. The edits capture nothing, so they convert to plain function pointers.
  auto withScope = [](void (*edit)(nolt::v1::BlockScope&)) {
    auto p = v2({"/usr/bin/curl"});
    edit(*p.mutable_programs(0)->mutable_scope());
    return p;
  };
  auto version = [](std::uint32_t v) {
    auto p = v2({"/usr/bin/curl"});
    p.set_version(v);
    return p;
  };
  auto revision = [](const char* r) {
    auto p = v2({"/usr/bin/curl"});
    p.set_revision(r);
    return p;
  };
  auto v0WithRevision = v0({"/usr/bin/curl"});
  v0WithRevision.set_revision("anything");
  auto v2WithPath = v2({});
  v2WithPath.add_blocked_executable_paths("/usr/bin/curl");
  auto v0WithProgram = v0({});
  v0WithProgram.add_programs()->set_executable_path("/usr/bin/curl");
  auto unknownTop = v2({"/usr/bin/curl"});
  // Field 99 has no generated setter, so it is added through reflection as a varint.
  unknownTop.GetReflection()->MutableUnknownFields(&unknownTop)->AddVarint(99, 1);
  auto unknownProgram = v2({"/usr/bin/curl"});
  unknownProgram.mutable_programs(0)
      ->GetReflection()
      ->MutableUnknownFields(unknownProgram.mutable_programs(0))
      ->AddVarint(99, 1);
  // The scope gets a valid port first, so the unknown field is what puts it out of form.
  auto unknownScope = withScope([](nolt::v1::BlockScope& s) { s.set_port(443); });
  auto* scope = unknownScope.mutable_programs(0)->mutable_scope();
  scope->GetReflection()->MutableUnknownFields(scope)->AddVarint(99, 1);

  // Refusal is for the whole policy: one bad path or scope leaves no value at all. The zero-byte
  // path passes its length, 8, because a plain literal would end at "/opt/x" and be accepted. A
  // repeated path is accepted in version 0 but refused in version 2.
  const Case cases[] = {
      {"version 0 path", v0({"/usr/bin/curl"}), true},
      {"version 1", version(1), false},
      {"version 3", version(3), false},
      {"version 2 program", v2({"/usr/bin/curl"}), true},
      {"version 2 with a path list", v2WithPath, false},
      {"version 0 with a program", v0WithProgram, false},
      {"empty revision", revision(""), false},
      {"braced revision", revision("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), false},
      {"bare hex revision", revision("6F9619FF8B86D011B42D00C04FC964FF"), false},
      {"lower-case revision", revision("6f9619ff-8b86-d011-b42d-00c04fc964ff"), true},
      {"version 0 ignores revision", v0WithRevision, true},
      {"system daemon", v0({"/usr/sbin/sshd"}), false},
      {"systemd helper", v2({"/usr/lib/systemd/systemd-resolved"}), false},
      {"local program", v0({"/usr/local/bin/x"}), true},
      {"relative path", v0({"bin/x"}), false},
      {"dot-dot path", v0({"/opt/../bin/x"}), false},
      {"translocated path", v0({"/tmp/AppTranslocation/x"}), false},
      {"version 0 zero byte", v0({std::string("/opt/x\0y", 8)}), false},
      {"version 0 duplicate", v0({"/opt/x", "/opt/x"}), true},
      {"version 2 duplicate", v2({"/opt/x", "/opt/x"}), false},
      {"port 70000", withScope([](nolt::v1::BlockScope& s) { s.set_port(70000); }), false},
      {"transport TCP", withScope([](nolt::v1::BlockScope& s) { s.set_transport("TCP"); }), false},
      {"negative expiry", withScope([](nolt::v1::BlockScope& s) { s.set_expires_at_unix_ms(-5); }), false},
      {"host ending in dot", withScope([](nolt::v1::BlockScope& s) { s.set_host("example.com."); }), false},
      {"half a pin", withScope([](nolt::v1::BlockScope& s) { s.set_signing_id("curl"); }), false},
      {"unknown field", unknownTop, false},
      {"unknown field in a program", unknownProgram, false},
      {"unknown field in a scope", unknownScope, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeEnforcementPolicy(bytesOf(c.policy)).has_value(), c.accepted);
  }
}

TEST(DecodeEnforcementPolicy, CountsAndSizesAtTheirLimits) {
  EnforcementPolicy many = v2({});
  // Each path carries its index because version 2 refuses duplicates. 1024 programs pass, and the
  // one added below makes 1025, which is refused.
  for (int i = 0; i < 1024; ++i) many.add_programs()->set_executable_path("/opt/p" + std::to_string(i));
  const auto decoded = decodeEnforcementPolicy(bytesOf(many));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rules.size(), 1024u);
  many.add_programs()->set_executable_path("/opt/one-more");
  EXPECT_FALSE(decodeEnforcementPolicy(bytesOf(many)));

  EnforcementPolicy mixed;
  for (int i = 0; i < 1000; ++i) mixed.add_blocked_executable_paths("/opt/p" + std::to_string(i));
  for (int i = 0; i < 25; ++i) mixed.add_programs()->set_executable_path("/opt/q" + std::to_string(i));
  EXPECT_FALSE(decodeEnforcementPolicy(bytesOf(mixed)));

  // No bytes at all are a valid protobuf message with every field at its default, so this is an
  // accepted version 0 policy without rules, not an error.
  const auto empty = decodeEnforcementPolicy("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(empty->policy.version(), 0u);

  // A version 0 policy padded to exactly 1 MiB with one long revision field.
  EnforcementPolicy padded = v0({"/opt/x"});
  // Starts 16 bytes short to leave room for the path field and for the tags and lengths of both
  // fields.
  padded.set_revision(std::string(kMaxPolicyBytes - 16, 'r'));
  std::string bytes = bytesOf(padded);
  while (bytes.size() < kMaxPolicyBytes) {
    // Adds exactly the missing bytes. At this size the length prefix stays three bytes long (it
    // does from 16384 to 2097151), so each added character lengthens the message by one byte and
    // the limit is hit exactly.
    padded.set_revision(padded.revision() + std::string(kMaxPolicyBytes - bytes.size(), 'r'));
    bytes = bytesOf(padded);
  }
  ASSERT_EQ(bytes.size(), kMaxPolicyBytes);
  EXPECT_TRUE(decodeEnforcementPolicy(bytes));
  // One byte past the limit is refused, so the limit itself is the largest accepted size.
  padded.set_revision(padded.revision() + "r");
  EXPECT_FALSE(decodeEnforcementPolicy(bytesOf(padded)));
}

TEST(DecodeEnforcementPolicy, CopiesTheScopeIntoTheRule) {
  auto policy = v2({"/opt/tool"});
  auto* scope = policy.mutable_programs(0)->mutable_scope();
  // The capital letter must survive decoding: the rule keeps the host as sent, and lower-casing
  // happens when a PreparedRule is built.
  scope->set_host("Example.com");
  scope->set_port(443);
  scope->set_transport("tcp");
  scope->set_expires_at_unix_ms(42);
  scope->set_include_children(true);
  scope->set_signing_id("tool");
  scope->set_team_id("TEAM");
  // 20 bytes is the shortest code hash a pin may have, and 32 the only length for the SHA-256.
  // With the signing id set, both are required.
  scope->set_code_hash(std::string(20, 'h'));
  scope->set_sha256(std::string(32, 's'));
  const auto decoded = decodeEnforcementPolicy(bytesOf(policy));
  ASSERT_TRUE(decoded);
  // clang-format off
  const FilterRule want{"/opt/tool", "Example.com", 443, "tcp", 42, true, "tool", "TEAM",
                        std::string(20, 'h'), std::string(32, 's')};
  // clang-format on
  EXPECT_EQ(decoded->rules.at("/opt/tool"), want);
  // Every byte has its continuation bit set, so the first field tag never ends and parsing fails.
  EXPECT_FALSE(decodeEnforcementPolicy("\xff\xff\xff"));
}

// Gives each test its own folder, named by process id and test name, so that parallel runs do not
// share files. Nothing is created here: saving has to make the missing folders itself.
class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nolt-policy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = (dir_ / "state" / kPolicyFileName).string();
  }
  // remove_all accepts a folder that was never made.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(PolicyFile, SavesPrivatelyAndLoadsOnlyAcceptedPolicies) {
  const std::string bytes = bytesOf(v2({"/opt/tool"}));
  ASSERT_TRUE(savePolicyFile(path_, bytes));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, and only the
  // owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto rules = loadPolicyFile(path_);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->count("/opt/tool"), 1u);
  // Saving succeeds with a policy the decoder refuses: the check of content happens on loading.
  ASSERT_TRUE(savePolicyFile(path_, bytesOf(version3())));
  EXPECT_FALSE(loadPolicyFile(path_));
  EXPECT_FALSE(loadPolicyFile((dir_ / "missing").string()));
}

TEST_F(PolicyFile, FailsWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_);
  // The stream is a temporary, so the file is written and closed before the save below finds it in
  // the folder's place.
  std::ofstream(dir_ / "state") << "a file where the folder should be";
  EXPECT_FALSE(savePolicyFile(path_, "x"));
}

// A writer killed at any moment leaves either the old or the new policy.
TEST_F(PolicyFile, AKilledWriterNeverLeavesATornFile) {
  // The two policies differ in length and content, so a cut or mixed file equals neither.
  const std::string small = bytesOf(v2({"/opt/a"}));
  EnforcementPolicy big = v2({});
  for (int i = 0; i < 1000; ++i) big.add_programs()->set_executable_path("/opt/long/path/" + std::to_string(i));
  const std::string large = bytesOf(big);
  // Saved before the first fork so that a whole policy is there even if the child dies before
  // finishing one write.
  ASSERT_TRUE(savePolicyFile(path_, small));
  // The wait before the kill grows from 1 ms in round 0 to 14.3 ms in round 19 (1000 + 19 * 700
  // microseconds), to hit different points of a save.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it cannot run on into the parent's checks.
    if (child == 0) {
      for (;;) {
        (void)savePolicyFile(path_, large);
        (void)savePolicyFile(path_, small);
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes to the file while it is read.
    SCOPED_TRACE(round);
    std::ifstream in(path_, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == small || got == large);
    EXPECT_TRUE(loadPolicyFile(path_));
  }
}

}  // namespace
}  // namespace nolt_extension

namespace nolt_extension {
namespace {

// A file that cannot be opened reads as an empty string, which decodes as an empty policy; a
// missing fixture therefore shows at the rule lookups, not at ASSERT_TRUE.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(NOLT_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DecodeEnforcementPolicy, AcceptsTheHandWrittenSeedPolicies) {
  const auto v2 = decodeEnforcementPolicy(readFixture("enforcement_policy_corpus/v2"));
  ASSERT_TRUE(v2);
  const auto& curl = v2->rules.at("/usr/bin/curl");
  EXPECT_EQ(curl.host, "example.com");
  EXPECT_EQ(curl.port, 443u);
  EXPECT_TRUE(curl.includeChildren);
  // Read from the decoded message, as a FilterRule has no such field.
  EXPECT_TRUE(v2->policy.ask_first());
  const auto v0 = decodeEnforcementPolicy(readFixture("enforcement_policy_corpus/v0"));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->rules.count("/opt/tool"), 1u);
}

}  // namespace
}  // namespace nolt_extension
