/*
 * Runs the three decoders on serialized bytes and compares whole error texts or the resulting
 * records. Builders start from an update that is accepted as it stands and let a case change it,
 * so a refusal comes from that change alone; malformed buffers are written out by hand instead.
 * Since texts are compared in full, the cases also pin the order of the checks: where two fields
 * are wrong, the expected message is that of the field tested first.
 */
#include "core/schema/update_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "nolt/v1/local_api.pb.h"

namespace nolt_api {
namespace {

namespace v1 = nolt::v1;

// The pointer borrows from the string, which must outlive the decode call.
const std::uint8_t* data_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A template because the three decoders return different result types. "<accepted>" cannot be
// mistaken for an error text, as those start with "invalid request: ".
template <typename F>
std::string error_of(F decode, const std::string& bytes) {
  const auto r = decode(data_of(bytes), bytes.size());
  return r.ok() ? std::string("<accepted>") : r.error().message();
}

// The change comes as a plain function pointer, so a case can pass a lambda only if it captures
// nothing. It runs last and can therefore overwrite or clear the defaults set here.
std::string block_bytes(void (*change)(v1::BlockUpdate&)) {
  v1::BlockUpdate u;
  u.set_executable_path("/Applications/Tool.app/Contents/MacOS/Tool");
  u.set_blocked(true);
  change(u);
  return u.SerializeAsString();
}

std::string trust_bytes(void (*change)(v1::TrustUpdate&)) {
  v1::TrustUpdate u;
  u.set_rule_id("NET-001");
  u.mutable_subject()->set_executable_path("/usr/bin/tool");
  u.mutable_subject()->set_signer("Developer ID: Example");
  u.set_trusted(true);
  change(u);
  return u.SerializeAsString();
}

// Leaves severity_override and auto_block unset, so a case sees an override only if it sets one
// itself.
std::string rule_bytes(void (*change)(v1::RuleSettingUpdate&)) {
  v1::RuleSettingUpdate u;
  u.set_rule_id("NET-001");
  u.set_enabled(true);
  change(u);
  return u.SerializeAsString();
}

// Joins two layers: LocalApiError::message() adds "invalid request: " and the decoding stage adds
// the rest.
const std::string kPrefix = "invalid request: failed to decode Protobuf message: ";

// In nested failures the inner field comes first, as in "BlockScope.port: BlockUpdate.scope:".
// Buffers with a zero byte need the explicit length, or the string would end at that byte.
// Literals such as "\x03" "abc" are split because a hex escape takes in every hex digit that
// follows it, here a, b and c.
TEST(UpdateDecoding, RefusesMalformedBuffersNamingMessageAndField) {
  struct Case {
    const char* name;
    int decoder;  // 0 block, 1 trust, 2 rule
    std::string bytes;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"scope port as length-delimited", 0, std::string("\x0a\x01/\x10\x01\x22\x02\x12\x00", 9),
       kPrefix + "BlockScope.port: BlockUpdate.scope: invalid wire type: LengthDelimited (expected Varint)"},
      {"blocked as length-delimited", 0, std::string("\x12\x00", 2),
       kPrefix + "BlockUpdate.blocked: invalid wire type: LengthDelimited (expected Varint)"},
      {"invalid utf-8 in the path", 0, std::string("\x0a\x02\xff\xfe", 4),
       kPrefix + "BlockUpdate.executable_path: invalid string value: data is not UTF-8 encoded"},
      {"invalid utf-8 in the signer", 1, std::string("\x12\x04\x12\x02\xff\xfe", 6),
       kPrefix + "TrustSubject.signer: TrustUpdate.subject: invalid string value: data is not UTF-8 encoded"},
      {"scope longer than the buffer", 0, std::string("\x22\x05\x08", 3),
       kPrefix + "BlockUpdate.scope: buffer underflow"},
      {"field overrunning the scope", 0, std::string("\x22\x02\x0a\x03" "abc", 7),
       kPrefix + "BlockUpdate.scope: delimited length exceeded"},
      {"truncated varint", 2, std::string("\x10\x80", 2), kPrefix + "RuleSettingUpdate.enabled: invalid varint"},
      {"truncated key", 2, std::string("\x80", 1), kPrefix + "invalid varint"},
      {"tenth byte above 1", 2, std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11),
       kPrefix + "RuleSettingUpdate.severity_override: invalid varint"},
      {"key above 32 bits", 2, std::string("\x80\x80\x80\x80\x10", 5), kPrefix + "invalid key value: 4294967296"},
      {"wire type 6", 1, "\x0e", kPrefix + "invalid wire type value: 6"},
      {"field number 0", 1, std::string("\x00", 1), kPrefix + "invalid tag value: 0"},
      {"stray end group", 1, "\x4c", kPrefix + "unexpected end group tag"},
      {"mismatched end group", 1, "\x4b\x54", kPrefix + "unexpected end group tag"},
      {"unknown field truncated", 1, std::string("\x4a\x05" "ab", 4), kPrefix + "buffer underflow"},
      {"unknown field inside the subject", 1, std::string("\x12\x02\x4d\x00", 4),
       kPrefix + "TrustUpdate.subject: buffer underflow"},
      {"groups nested 101 deep", 1, std::string(101, '\x4b') + std::string(101, '\x4c'),
       kPrefix + "recursion limit reached"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the case in a failure report, which otherwise shows only the two texts and this shared
    // line.
    SCOPED_TRACE(c.name);
    // The choice is made between calls and not between functions, since the decoders have no
    // common type. A number other than 0 or 1 runs the rule decoder.
    const std::string got = c.decoder == 0   ? error_of(decode_block_update, c.bytes)
                            : c.decoder == 1 ? error_of(decode_trust_update, c.bytes)
                                             : error_of(decode_rule_setting_update, c.bytes);
    EXPECT_EQ(got, c.message);
  }
}

TEST(UpdateDecoding, SkipsUnknownFieldsAndNestedGroupsWithinTheLimit) {
  // Serialized fields simply follow one another, so appended bytes extend a message that is
  // already valid.
  const std::string unknown = trust_bytes([](auto&) {}) + std::string("\x48\x01", 2);
  EXPECT_EQ(error_of(decode_trust_update, unknown), "<accepted>");
  // Sits exactly on the limit: 100 nested groups are accepted, while the 101 of the malformed
  // cases give "recursion limit reached".
  const std::string groups = trust_bytes([](auto&) {}) + std::string(100, '\x4b') + std::string(100, '\x4c');
  EXPECT_EQ(error_of(decode_trust_update, groups), "<accepted>");
}

TEST(UpdateDecoding, ChecksRuleSettings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // a message, or the override spelling ("none" when absent)
  };
  // An empty buffer is a well-formed message with all fields at their defaults, so it passes
  // decoding and is refused only by the rule_id check.
  const Case cases[] = {
      {"empty buffer", "", "invalid request: rule_id must not be empty"},
      {"empty rule id", rule_bytes([](auto& u) {
         // Both fields are wrong here; rule_id is tested first, so its message wins over that of
         // the severity.
         u.clear_rule_id();
         u.set_severity_override(v1::SEVERITY_UNSPECIFIED);
       }),
       "invalid request: rule_id must not be empty"},
      {"override 0", rule_bytes([](auto& u) { u.set_severity_override(v1::SEVERITY_UNSPECIFIED); }),
       "invalid request: invalid severity_override: 0"},
      {"override -2", rule_bytes([](auto& u) { u.set_severity_override(static_cast<v1::Severity>(-2)); }),
       "invalid request: invalid severity_override: -2"},
      {"override 5", rule_bytes([](auto& u) { u.set_severity_override(static_cast<v1::Severity>(5)); }),
       "invalid request: invalid severity_override: 5"},
      {"override 4", rule_bytes([](auto& u) { u.set_severity_override(v1::SEVERITY_CRITICAL); }), "critical"},
      {"no override", rule_bytes([](auto&) {}), "none"},
      // 4294967298 keeps its low 32 bits: 2.
      {"override beyond 32 bits", std::string("\x0a\x01R\x18\x82\x80\x80\x80\x10", 9), "medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_rule_setting_update(data_of(c.bytes), c.bytes.size());
    // A refused case ends here, because there is no record to read the override from.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.result);
      continue;
    }
    const auto& o = r->setting.severity_override;
    // An expected result that is an error text fails here too if the update is accepted, since no
    // spelling equals it.
    EXPECT_EQ(o ? std::string(nolt_schema::domain::spelling(*o)) : "none", c.result);
  }
  // The two flags get opposite values, so the comparison below would notice if they were swapped.
  const std::string full = rule_bytes([](auto& u) {
    u.set_enabled(false);
    u.set_auto_block(true);
  });
  const auto r = decode_rule_setting_update(data_of(full), full.size());
  // Has to be an ASSERT: the lines after it read the record, which exists only on success.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rule_id, "NET-001");
  EXPECT_EQ(r->setting, (nolt_schema::domain::RuleSetting{false, std::nullopt, true}));
}

TEST(UpdateDecoding, ChecksTrustUpdates) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: accepted
  };
  // The rule id is tried on both sides of its limit: 1024 bytes are accepted and 1025 refused. The
  // empty path and empty signer cases cover the lower end of the range for the other two texts.
  const Case cases[] = {
      {"empty buffer", "", "invalid request: subject is required"},
      {"no subject and no rule id", trust_bytes([](auto& u) {
         // With the subject and the rule id both gone, the missing subject is the one reported.
         u.clear_subject();
         u.clear_rule_id();
       }),
       "invalid request: subject is required"},
      {"1025-byte rule id", trust_bytes([](auto& u) { u.set_rule_id(std::string(1025, 'R')); }),
       "invalid request: rule_id must hold 1 to 1024 bytes"},
      {"empty rule id", trust_bytes([](auto& u) { u.clear_rule_id(); }),
       "invalid request: rule_id must hold 1 to 1024 bytes"},
      {"1024-byte rule id", trust_bytes([](auto& u) { u.set_rule_id(std::string(1024, 'R')); }), nullptr},
      {"empty path", trust_bytes([](auto& u) { u.mutable_subject()->clear_executable_path(); }),
       "invalid request: subject.executable_path must hold 1 to 1024 bytes"},
      {"empty signer", trust_bytes([](auto& u) { u.mutable_subject()->clear_signer(); }),
       "invalid request: subject.signer must hold 1 to 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_trust_update(data_of(c.bytes), c.bytes.size());
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when an error
      // exists to be read.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  const std::string ok = trust_bytes([](auto&) {});
  const auto r = decode_trust_update(data_of(ok), ok.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->subject.signer, "Developer ID: Example");
  EXPECT_TRUE(r->trusted);
}

TEST(UpdateDecoding, ChecksBlockUpdatesAndTheirScopes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: accepted
  };
  // The path with NUL passes its length of 4 explicitly; without it the string would stop at "/a"
  // and hold nothing invalid.
  const Case cases[] = {
      {"empty buffer", "", "invalid request: executable_path must not be empty"},
      {"unblock with an empty scope", block_bytes([](auto& u) {
         // Calling mutable_scope() is enough to make the scope present, though it holds no values,
         // and presence alone is refused on an unblock.
         u.set_blocked(false);
         u.mutable_scope();
       }),
       "invalid request: unblock does not accept a scope"},
      {"unblock without scope", block_bytes([](auto& u) { u.set_blocked(false); }), nullptr},
      {"present but empty rule id", block_bytes([](auto& u) { u.set_rule_id(""); }),
       "invalid request: rule_id exceeds its bounds"},
      {"rule id with a trailing blank", block_bytes([](auto& u) { u.set_rule_id("APP-ENT-001 "); }),
       "invalid request: rule_id contains invalid characters"},
      {"path with NUL", block_bytes([](auto& u) { u.set_executable_path(std::string("/a\0b", 4)); }),
       "invalid request: executable_path contains invalid characters"},
      {"bad port and transport", block_bytes([](auto& u) {
         // Neither value is acceptable, but the port is tested before the transport.
         u.mutable_scope()->set_port(70000);
         u.mutable_scope()->set_transport("icmp");
       }),
       "invalid request: invalid port"},
      {"upper-case transport", block_bytes([](auto& u) {
         // The port is valid, so only the spelling of the transport can cause the refusal.
         u.mutable_scope()->set_port(443);
         u.mutable_scope()->set_transport("TCP");
       }),
       "invalid request: invalid transport"},
      {"31-byte sha256", block_bytes([](auto& u) { u.mutable_scope()->set_sha256(std::string(31, 'x')); }),
       "invalid request: invalid SHA-256 length"},
      {"negative expiry", block_bytes([](auto& u) { u.mutable_scope()->set_expires_at_unix_ms(-5); }),
       "invalid request: scope.expires_at_unix_ms must be positive"},
      {"short code hash", block_bytes([](auto& u) {
         // Three bytes pass scope_from_wire, which copies a code hash without testing its length;
         // the refusal comes from validate_and_normalize.
         u.mutable_scope()->set_signing_id("com.example");
         u.mutable_scope()->set_code_hash(std::string(3, 'h'));
       }),
       "invalid request: scope.code_hash must be 20 to 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_block_update(data_of(c.bytes), c.bytes.size());
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().code(), "api.invalid_request");
    }
  }
}

TEST(UpdateDecoding, TurnsTheWireScopeIntoANormalisedScope) {
  // All empty: nothing restricted, so no scope at all.
  std::string bytes = block_bytes([](auto& u) { u.mutable_scope(); });
  auto r = decode_block_update(data_of(bytes), bytes.size());
  ASSERT_TRUE(r.ok());
  // Dropping the empty scope must not drop the block itself.
  EXPECT_TRUE(r->blocked);
  EXPECT_FALSE(r->scope);
  EXPECT_FALSE(r->rule_id);

  // Fills the scope with values that differ from the defaults, so a field lost on the way shows up
  // below. The 20-byte code hash is the shortest accepted length.
  bytes = block_bytes([](auto& u) {
    u.set_rule_id("NET-004");
    auto* s = u.mutable_scope();
    s->set_host("Example.COM");
    s->set_port(443);
    s->set_transport("udp");
    s->set_expires_at_unix_ms(1700000000000);
    s->set_include_children(true);
    s->set_signing_id("com.example.tool");
    s->set_team_id("ABCDE12345");
    s->set_code_hash(std::string(20, '\x01'));
    s->set_sha256(std::string(32, '\x02'));
  });
  r = decode_block_update(data_of(bytes), bytes.size());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->scope);
  // Refers into r, so it must not be used once r is assigned again further down.
  const auto& s = *r->scope;
  EXPECT_EQ(r->rule_id, "NET-004");
  // The host was sent as "Example.COM"; normalisation lowers its case.
  EXPECT_EQ(s.host, "example.com");
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.transport, nolt_schema::domain::TransportProtocol::udp);
  EXPECT_EQ(s.expires_at_unix_ms, 1700000000000);
  EXPECT_TRUE(s.include_children);
  EXPECT_EQ(s.team_id, "ABCDE12345");
  EXPECT_EQ(s.code_hash, std::vector<std::uint8_t>(20, 1));
  ASSERT_TRUE(s.sha256);
  // Reading the last of the 32 bytes shows that the digest was copied to its end.
  EXPECT_EQ((*s.sha256)[31], 2);

  // A repeated scope merges into the first.
  bytes += std::string("\x22\x02\x28\x00", 4);  // include_children = false
  r = decode_block_update(data_of(bytes), bytes.size());
  ASSERT_TRUE(r.ok());
  // The second scope carries this one field, so it replaces true with false, while port 443
  // survives from the first scope.
  EXPECT_FALSE(r->scope->include_children);
  EXPECT_EQ(r->scope->port, 443);
}

}  // namespace
}  // namespace nolt_api
