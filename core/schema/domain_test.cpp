/*
 * Pins down the behaviour of the domain records: enum numbers and spellings, trust and rule
 * lookups, block expiry, the checks on block input, and the Windows package identity forms. The
 * larger checks are tables of cases run through one loop, where the expected message also fixes
 * which check fires first. Each test builds its own values, so none depends on another having run.
 */
#include "core/schema/domain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/schema/windows_identity.h"

namespace nolt_schema::domain {
namespace {

// The signing enums accept wire number 0 as unknown, while Platform and Severity refuse 0, so a
// zero there cannot pass for a real value. Spellings drop the trailing underscore that some
// enumerators carry, and reading one back is case-sensitive.
TEST(DomainEnums, WireNumbersFollowPositionExceptForTheSigningEnums) {
  EXPECT_EQ(to_wire(SigningStatus::unknown), 0);
  EXPECT_EQ(to_wire(SignatureKind::unknown), 0);
  EXPECT_EQ(to_wire(SignatureKind::windows_authenticode), 5);
  EXPECT_EQ(to_wire(Severity::low), 1);
  EXPECT_EQ(to_wire(Platform::linux_), 3);
  EXPECT_EQ(spelling(SigningStatus::unsigned_), "unsigned");
  EXPECT_EQ(spelling(Platform::linux_), "linux");
  EXPECT_FALSE(from_wire<Platform>(0));
  EXPECT_FALSE(from_wire<Severity>(0));
  EXPECT_FALSE(from_wire<FlowEventKind>(6));
  EXPECT_EQ(from_wire<SigningStatus>(0), SigningStatus::unknown);
  EXPECT_EQ(from_spelling<FileEventKind>("modified"), FileEventKind::modified);
  EXPECT_FALSE(from_spelling<FileEventKind>("Modified"));
}

TEST(DomainEnums, CapabilityNamesAreTheTwentyFlagNames) {
  EXPECT_EQ(capability_name(Capability::process_events), "process_events");
  EXPECT_EQ(capability_name(Capability::device_management), "device_management");
  // The set drops duplicates, so a size equal to kCapabilityCount proves that no two capabilities
  // share a name.
  std::set<std::string_view> names(kCapabilityNames.begin(), kCapabilityNames.end());
  EXPECT_EQ(names.size(), kCapabilityCount);
  CollectorCapabilities c;
  // Setting by enumerator must reach the same flag as the named field, and must leave the other
  // flag checked here alone.
  c.set(Capability::process_events, true);
  EXPECT_TRUE(c.process_events);
  EXPECT_TRUE(c.has(Capability::process_events));
  EXPECT_FALSE(c.has(Capability::file_events));
}

TEST(TrustState, MatchesRuleAndSubjectExactly) {
  TrustState t;
  const TrustSubject subject{"/Applications/Tool.app/Contents/MacOS/Tool", "Developer ID: Example"};
  EXPECT_FALSE(t.contains("NET-001", subject));
  // A trusted binary for the very same subject must not make the rule's finding trusted, as only
  // behaviours are searched.
  t.binaries.push_back(TrustedBinary{subject, {}, 1});
  EXPECT_FALSE(t.contains("NET-001", subject));
  t.behaviors.push_back(TrustedBehavior{"NET-001", subject, 1});
  EXPECT_TRUE(t.contains("NET-001", subject));
  EXPECT_FALSE(t.contains("NET-002", subject));
  // Same path, but the signer differs in case alone, which is enough to break the match.
  EXPECT_FALSE(t.contains("NET-001", TrustSubject{subject.executable_path, "developer id: example"}));
}

TEST(RuleSettings, StoresOnlySettingsThatDifferFromTheDefault) {
  RuleSettings s;
  EXPECT_TRUE(s.is_enabled("NET-001"));
  EXPECT_EQ(s.get("NET-001"), RuleSetting{});
  // Each of these three settings departs from the default in a different field, so each must be
  // stored even though the other two fields are at their defaults.
  s.set("NET-001", RuleSetting{false, std::nullopt, false});
  s.set("NET-002", RuleSetting{true, Severity::high, false});
  s.set("NET-003", RuleSetting{true, std::nullopt, true});
  EXPECT_EQ(s.rules.size(), 3u);
  EXPECT_FALSE(s.is_enabled("NET-001"));
  // Replaces the entry in place: the override changes from high to low and the count stays at
  // three. An override of any severity keeps the setting from being a default.
  s.set("NET-002", RuleSetting{true, Severity::low, false});
  EXPECT_EQ(s.get("NET-002").severity_override, Severity::low);
  EXPECT_EQ(s.rules.size(), 3u);
  // Writing the default back removes the entry, yet the rule still reads as enabled because a
  // missing entry means the default.
  s.set("NET-001", RuleSetting{});
  EXPECT_FALSE(s.rules.contains("NET-001"));
  EXPECT_TRUE(s.is_enabled("NET-001"));
}

// At time 100 both "/a" blocks are due, one expiring exactly then and one at 50, while "/c" at 101
// stays. "/b" has no scope and "/d" has a scope without expiry, so neither can fall due. The
// survivors keep their order, and the two "/a" blocks give one allowed path.
TEST(EnforcementState, ExpiresDueBlocksAndExemptsTheirPaths) {
  // The scope is present even when the expiry is nullopt, which makes "/d" a different case from
  // "/b", whose scope is absent.
  auto timed = [](const char* path, std::optional<std::int64_t> expiry) {
    BlockScope scope;
    scope.expires_at_unix_ms = expiry;
    return BlockedProgram{path, BlockSource::manual, std::nullopt, 0, scope};
  };
  EnforcementState e;
  // clang-format off
  e.blocked_programs = {
      timed("/a", 100),
      BlockedProgram{"/b", BlockSource::automatic, std::string("R-001"), 0, std::nullopt},
      timed("/c", 101),
      timed("/a", 50),
      timed("/d", std::nullopt),
  };
  // clang-format on
  e.expire_blocks(100);
  std::vector<std::string> left;
  for (const auto& p : e.blocked_programs) left.push_back(p.executable_path);
  EXPECT_EQ(left, (std::vector<std::string>{"/b", "/c", "/d"}));
  EXPECT_EQ(e.user_allowed_paths, (std::set<std::string>{"/a"}));
}

// ---- Block scope checks.

BlockScope pinned(std::size_t code_hash_bytes = 20) {
  // Fills the three fields a complete pin needs and leaves team_id absent, since it is optional.
  // The size parameter lets the cases probe both ends of the code hash range.
  BlockScope s;
  s.signing_id = "com.example.tool";
  s.code_hash = std::vector<std::uint8_t>(code_hash_bytes, 0xAB);
  s.sha256 = Sha256{};
  return s;
}

TEST(BlockScope, NormalisesHosts) {
  struct Case {
    std::string host;
    std::string result;  // a normalised host or a message
  };
  // The longest label that is accepted; the case with 64 letters before ".com" is one too many.
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, the
  // longest host accepted. One more "b" gives a label of 62, still short enough, so that case
  // fails on the total length alone.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // clang-format off
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"123.a", "123.a"},
      {"localhost", "localhost"},
      {label63 + ".com", label63 + ".com"},
      {host253, host253},
      {"", "scope.host exceeds its bounds"},
      {host253 + "b", "scope.host exceeds its bounds"},
      {"exa mple.com", "scope.host contains invalid characters"},
      {"b\xc3\xbc" "cher.de", "scope.host contains invalid characters"},
      {"a\tb", "scope.host contains invalid characters"},
      {"-a.com", "scope.host must be an IP address or DNS name"},
      {"a-.com", "scope.host must be an IP address or DNS name"},
      {"a..com", "scope.host must be an IP address or DNS name"},
      {".a.com", "scope.host must be an IP address or DNS name"},
      {"a.com.", "scope.host must be an IP address or DNS name"},
      {"1.2.3", "scope.host must be an IP address or DNS name"},
      {"a.123", "scope.host must be an IP address or DNS name"},
      {"192.0.2.01", "scope.host must be an IP address or DNS name"},
      {"fe80::1%en0", "scope.host must be an IP address or DNS name"},
      {"[::1]", "scope.host must be an IP address or DNS name"},
      {"a_b.com", "scope.host must be an IP address or DNS name"},
      {std::string(64, 'a') + ".com", "scope.host must be an IP address or DNS name"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto r = normalize_block_host(c.host);
    // One column can hold both outcomes because every message contains blanks, which no accepted
    // host can.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result);
  }
}

// Cases with two faults prove the order of the checks. Host is reported before port and port
// before expiry; inside the pin, a bad team id comes before a missing code hash, and a 33-byte
// code hash before a missing sha256.
TEST(BlockScope, ChecksInOrderAndReportsTheFirstFault) {
  struct Case {
    const char* name;
    BlockScope scope;
    const char* message;  // nullptr: passes
  };
  // Takes the scope by value, so each case edits its own copy. The change is a generic parameter
  // because every lambda has its own type.
  auto with = [](BlockScope s, auto change) {
    change(s);
    return s;
  };
  const char* kPin = "scope identity pin requires signing_id, code_hash, and sha256";
  // clang-format off
  const Case cases[] = {
      {"bad host and port 0", with(BlockScope{}, [](auto& s) { s.host = "a..b"; s.port = 0; }),
       "scope.host must be an IP address or DNS name"},
      {"port 0 and negative expiry", with(BlockScope{}, [](auto& s) { s.port = 0; s.expires_at_unix_ms = -1; }),
       "scope.port must be 1..=65535"},
      {"expiry at the epoch", with(BlockScope{}, [](auto& s) { s.expires_at_unix_ms = 0; }),
       "scope.expires_at_unix_ms must be positive"},
      {"only team id", with(BlockScope{}, [](auto& s) { s.team_id = "ABCDE12345"; }), kPin},
      {"no code hash", with(pinned(), [](auto& s) { s.code_hash.reset(); }), kPin},
      {"no sha256", with(pinned(), [](auto& s) { s.sha256.reset(); }), kPin},
      {"19-byte code hash", pinned(19), "scope.code_hash must be 20 to 32 bytes"},
      {"33-byte code hash without sha256", with(pinned(33), [](auto& s) { s.sha256.reset(); }),
       "scope.code_hash must be 20 to 32 bytes"},
      {"20-byte code hash", pinned(20), nullptr},
      {"32-byte code hash", pinned(32), nullptr},
      {"leading blank in signing id", with(pinned(), [](auto& s) { s.signing_id = " com.example.tool"; }),
       "scope.signing_id is invalid"},
      {"257-byte signing id", with(pinned(), [](auto& s) { s.signing_id = std::string(257, 'a'); }),
       "scope.signing_id is invalid"},
      {"control in signing id", with(pinned(), [](auto& s) { s.signing_id = "com.\x7f"; }),
       "scope.signing_id is invalid"},
      {"inner blank in signing id", with(pinned(), [](auto& s) { s.signing_id = "com.example tool"; }), nullptr},
      {"blank in team id", with(pinned(), [](auto& s) { s.team_id = "AB CD"; }), "scope.team_id is invalid"},
      {"no-break space in team id", with(pinned(), [](auto& s) { s.team_id = "AB\u00a0CD"; }),
       "scope.team_id is invalid"},
      {"65-byte team id", with(pinned(), [](auto& s) { s.team_id = std::string(65, 'A'); }),
       "scope.team_id is invalid"},
      {"bad team id before missing code hash",
       with(pinned(), [](auto& s) { s.team_id = ""; s.code_hash.reset(); }), "scope.team_id is invalid"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // All cases fail at the same source lines, so the trace is what names the one at fault.
    SCOPED_TRACE(c.name);
    const auto r = BlockScope::validate_and_normalize(c.scope);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // The ASSERT leaves the test before error() is read from a successful result. It also skips
      // the remaining cases, whereas a failed EXPECT lets the loop go on.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(BlockScope, AnEmptyScopeRestrictsNothing) {
  // Two layers are checked: the result is a success, and the optional inside it is empty.
  const auto none = BlockScope::validate_and_normalize(BlockScope{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  BlockScope children;
  // Covering child processes is a choice of its own, so this scope must come back unchanged
  // instead of being reduced to nothing.
  children.include_children = true;
  const auto kept = BlockScope::validate_and_normalize(children);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, children);
  BlockScope host;
  host.host = "Example.COM";
  host.transport = TransportProtocol::udp;
  const auto normalised = BlockScope::validate_and_normalize(host);
  // The && tests the result first and then the optional inside it, since the lines below
  // dereference both.
  ASSERT_TRUE(normalised.ok() && *normalised);
  EXPECT_EQ((*normalised)->host, "example.com");
  EXPECT_EQ((*normalised)->transport, TransportProtocol::udp);
}

TEST(BlockScope, ChecksRuleIdsAndPaths) {
  struct Case {
    std::string text;
    bool rule;  // a rule id, else an executable path
    const char* message;
  };
  // "/" plus 1023 letters is 1024 bytes and passes; one more letter fails. Rule ids may hold inner
  // blanks but not a trailing one, while paths may begin and end with blanks. The explicit length
  // 8 for "/bin/\0sh" keeps the NUL and what follows it, where a plain literal would stop after
  // "/bin/".
  const Case cases[] = {
      {std::string(256, 'R'), true, nullptr},
      {std::string(257, 'R'), true, "rule_id exceeds its bounds"},
      {"", true, "rule_id exceeds its bounds"},
      {"APP-ENT-001 ", true, "rule_id contains invalid characters"},
      {"APP\nENT", true, "rule_id contains invalid characters"},
      {"APP ENT 001", true, nullptr},
      {"/" + std::string(1023, 'p'), false, nullptr},
      {"/" + std::string(1024, 'p'), false, "executable_path exceeds its bounds"},
      {"", false, "executable_path must not be empty"},
      {std::string("/bin/\0sh", 8), false, "executable_path contains invalid characters"},
      {" relative path ", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = c.rule ? validate_block_rule_id(c.text) : validate_block_executable_path(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// ---- Windows package identity.

TEST(WindowsIdentity, AcceptsOnlyTheExactForms) {
  namespace w = nolt_schema::windows_identity;
  // A name, an underscore and a 13-character suffix. The cases vary one part at a time: names of 2
  // and 51 characters fail while 50 passes, and a suffix fails with 12 characters or when it
  // contains i or u.
  const std::string family = "Example.App_1a2b3c4d5e6f7";
  struct Case {
    std::string family;
    std::string id;  // empty: test the family name alone
    bool valid;
  };
  // Each of these characters takes four UTF-8 bytes but two UTF-16 units, so 32 of them are 128
  // bytes and 64 units. They pass and a 33rd fails, which shows that the limit of 64 on the part
  // after "!" counts UTF-16 units, not bytes or characters.
  std::string astral;
  for (int i = 0; i < 32; ++i) astral += "\U0001F600";
  const Case cases[] = {
      {family, "", true},
      {"Example.App_1A2B3C4D5E6F7", "", true},
      {"Ex_1a2b3c4d5e6f7", "", false},
      {std::string(51, 'a') + "_1a2b3c4d5e6f7", "", false},
      {std::string(50, 'a') + "_1a2b3c4d5e6f7", "", true},
      {"Example App_1a2b3c4d5e6f7", "", false},
      {"Example.App_1a2b3c4d5e6f", "", false},
      {"Example.App_1a2b3c4d5e6fi", "", false},
      {"Example.App_1a2b3c4d5e6fu", "", false},
      {"Example.App1a2b3c4d5e6f7", "", false},
      {family, family + "!App", true},
      {family, "example.app_1A2B3C4D5E6F7!App", true},
      {family, family + "!", false},
      {family, family + "!My App", false},
      {family, family + "!a!b", false},
      {family, "Other.App_1a2b3c4d5e6f7!App", false},
      {family, family + "!" + std::string(64, 'a'), true},
      {family, family + "!" + std::string(65, 'a'), false},
      {family, family + "!" + astral, true},
      {family, family + "!" + astral + "\U0001F600", false},
      {family, family + "!a\u2028", false},
      {"Ex_1a2b3c4d5e6f7", "Ex_1a2b3c4d5e6f7!App", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + c.id);
    // An empty id selects the family-name check, so this table cannot express an empty app id.
    // With an id, both arguments must be valid and the id must begin with the family name,
    // compared without regard to case.
    if (c.id.empty()) {
      EXPECT_EQ(w::is_windows_package_family_name(c.family), c.valid);
    } else {
      EXPECT_EQ(w::is_windows_packaged_app_id(c.family, c.id), c.valid);
    }
  }
}

}  // namespace
}  // namespace nolt_schema::domain
