// The boundary helpers: bounded decode, checked encode, unknown-field refusal
// and where the runtime's own log lines go.
#include <string>

#include <gtest/gtest.h>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"
#include "platform/log/log.h"
#include "schema/message_checks.h"
#include "schema/message_equality.h"
#include "schema/protobuf_log.h"
#include "schema/schema_test_util.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_wire {
namespace {

using testing::unhex;
namespace v1 = nolt::v1;
namespace mac = nolt::macos::v1;

// Pins the limits as plain numbers, so that changing a shift in the header shows up here: 1 << 20
// is 1048576, 2 << 20 is 2097152 and 64 << 10 is 65536.
TEST(WireLimits, NameTheBoundaryCaps) {
  EXPECT_EQ(kMaxMessageBytes, 1048576u);
  EXPECT_EQ(kMaxEnforcementControlBytes, 256u);
  EXPECT_EQ(kMaxUpdateRequestBytes, 4096u);
  EXPECT_EQ(kMaxAiInputBytes, 524288u);
  EXPECT_EQ(kMaxFingerprintRequestBytes, 2097152u);
  EXPECT_EQ(kMaxFingerprintReplyBytes, 65536u);
  EXPECT_EQ(kMaxNestingDepth, 100);
}

// A control whose encoding is exactly `size` bytes (one allow_request).
std::string control_of_size(std::size_t size) {
  mac::EnforcementControl control;
  // For 256 bytes this makes a string of 253: one key byte, two length bytes, then the text. A
  // length takes two bytes only from 128 to 16383, so `size` must be at least 131; at 130 the text
  // of 127 would need one length byte and the total would be 129.
  control.set_allow_request(std::string(size - 3, 'a'));  // key + two length bytes
  std::string bytes = control.SerializeAsString();
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST(DecodeBounded, RefusesEmptyAndOversizedInputBeforeParsing) {
  // Exactly at the cap must still decode, which shows that the limit is inclusive.
  const std::string at_cap = control_of_size(kMaxEnforcementControlBytes);
  auto ok = decode_bounded<mac::EnforcementControl>(at_cap, kMaxEnforcementControlBytes);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->allow_request().size(), kMaxEnforcementControlBytes - 3);

  // Well formed but one byte longer, 257 against 256, so size is the only ground for refusing it.
  const std::string over = control_of_size(kMaxEnforcementControlBytes + 1);
  auto too_large = decode_bounded<mac::EnforcementControl>(over, kMaxEnforcementControlBytes);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), WireErrorKind::too_large);
  EXPECT_STREQ(too_large.error().code(), "wire.too_large");

  // Garbage over the cap is refused for its size: it was never parsed.
  const std::string garbage(kMaxEnforcementControlBytes + 1, '\xFF');
  EXPECT_EQ(decode_bounded<mac::EnforcementControl>(garbage, kMaxEnforcementControlBytes).error().kind(),
            WireErrorKind::too_large);

  // Zero bytes encode a default message, yet stand for no message at all.
  auto empty = decode_bounded<mac::EnforcementControl>("", kMaxEnforcementControlBytes);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), WireErrorKind::empty_input);
  EXPECT_STREQ(empty.error().code(), "wire.empty_input");
}

TEST(DecodeBounded, ReplacesWhatTheMessageHeld) {
  v1::TrustSubject subject;
  subject.set_executable_path("/old");
  // Key 0x12 is field 2 with a length-delimited value, 01 its length and 61 the letter "a". The
  // input carries a signer and no path, so the old path can vanish only if decoding clears the
  // message first.
  ASSERT_TRUE(decode_bounded(unhex("12 01 61"), kMaxMessageBytes, subject).ok());
  EXPECT_EQ(subject.executable_path(), "");
  EXPECT_EQ(subject.signer(), "a");
}

// Two programs, only the first with a scope: enough to plant an unknown field at the top, in a
// list element and in a message inside a list element.
mac::EnforcementPolicy scoped_policy() {
  mac::EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision("2F1E8B4C-5A0D-4E8F-9B7A-3C6D1E2F4A5B");
  auto* program = policy.add_programs();
  program->set_executable_path("/usr/bin/curl");
  program->mutable_scope()->set_port(443);
  policy.add_programs()->set_executable_path("/usr/bin/wget");
  return policy;
}

TEST(CheckNoUnknownFields, LooksIntoEveryNestedMessage) {
  const std::string clean = scoped_policy().SerializeAsString();
  auto decoded = decode_bounded<mac::EnforcementPolicy>(clean, kMaxMessageBytes);
  ASSERT_TRUE(decoded.ok());
  // The untouched policy must pass first; otherwise the refusals below could come from the fixture
  // and not from the planted field.
  EXPECT_TRUE(check_no_unknown_fields(*decoded).ok());

  struct Case {
    const char* name;
    std::string where;
  };
  // `where` both picks the target below and ends the expected message: the top level is reported
  // by its full type name, nested messages by their path.
  const Case cases[] = {{"top level", "nolt.macos.v1.EnforcementPolicy"},
                        {"programs[0].scope", "programs[0].scope"},
                        {"programs[1]", "programs[1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac::EnforcementPolicy policy = scoped_policy();
    google::protobuf::Message* target = &policy;
    // The mutable accessors return pointers into `policy`, so what is planted through `target` is
    // serialized with the whole.
    if (c.where == "programs[0].scope") target = policy.mutable_programs(0)->mutable_scope();
    if (c.where == "programs[1]") target = policy.mutable_programs(1);
    // Field number 99 with the value 1 is added through reflection, as the generated classes have
    // no setter for a field outside the schema. Serializing writes unknown fields out again, and
    // so the decoder meets it as it would a newer sender's field.
    target->GetReflection()->MutableUnknownFields(target)->AddVarint(99, 1);
    auto received = decode_bounded<mac::EnforcementPolicy>(policy.SerializeAsString(), kMaxMessageBytes);
    ASSERT_TRUE(received.ok());  // unknown fields decode; only the extension refuses them
    auto r = check_no_unknown_fields(*received);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WireErrorKind::unknown_field);
    EXPECT_EQ(r.error().message(), "unknown field 99 in " + c.where);
  }
}

TEST(EncodeChecked, RefusesInvalidUtf8InAnyStringField) {
  struct Case {
    const char* name;
    std::function<void(v1::SnapshotResponse&)> spoil;
    const char* message;
  };
  // Each case damages another kind of string field and expects the path, the fault and the byte
  // index. "ok\xFF" fails at index 2, after two good letters. E2 82 opens a three-byte character
  // and stops short, hence "incomplete"; C0 can never begin a valid character, hence "invalid" at
  // index 0.
  const Case cases[] = {
      {"nested optional string",
       [](auto& s) {
         // An empty flow comes first so that the bad one sits at index 1, proving that the path
         // reports the real position.
         s.add_flows();
         s.add_flows()->mutable_application()->set_display_name("ok\xFF");
       },
       "flows[1].application.display_name: invalid utf-8 sequence of 1 bytes from index 2"},
      {"repeated string", [](auto& s) { s.add_findings()->add_related_flow_ids("\xE2\x82"); },
       "findings[0].related_flow_ids[0]: incomplete utf-8 byte sequence from index 0"},
      {"implicit string", [](auto& s) { s.add_rules()->set_rule_id("\xC0\x80"); },
       "rules[0].rule_id: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SnapshotResponse snapshot;
    c.spoil(snapshot);
    auto r = encode_checked(snapshot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WireErrorKind::invalid_utf8);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Oneof string members are checked too; bytes fields hold any bytes.
  mac::EnforcementControl control;
  control.set_deny_request("\xFF");
  EXPECT_FALSE(encode_checked(control).ok());
  v1::TrustedBinary binary;
  // 32 bytes of 0xFF are not UTF-8, yet the encoding must succeed because sha256 is a bytes field;
  // the round trip then shows that they arrive unchanged.
  binary.set_sha256(std::string(32, '\xFF'));
  binary.mutable_subject()->set_signer("unsigned");
  auto encoded = encode_checked(binary);
  ASSERT_TRUE(encoded.ok());
  auto back = decode_bounded<v1::TrustedBinary>(*encoded, kMaxMessageBytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(messages_equal(*back, binary));
}

// The same 256-byte message is encoded under a cap of 256 and then of 255, so one byte alone
// decides between success and too_large.
TEST(EncodeChecked, RefusesAnEncodingOverTheCap) {
  const std::string at_cap = control_of_size(kMaxEnforcementControlBytes);
  auto control = decode_bounded<mac::EnforcementControl>(at_cap, kMaxEnforcementControlBytes);
  ASSERT_TRUE(control.ok());
  EXPECT_TRUE(encode_checked(*control, kMaxEnforcementControlBytes).ok());
  EXPECT_EQ(encode_checked(*control, kMaxEnforcementControlBytes - 1).error().kind(), WireErrorKind::too_large);
}

TEST(ProtobufLog, RuntimeErrorsGoToOurLogNotStderr) {
  // Sets the subsystem name that the captured record must carry. The decode below also ensures a
  // handler, and the record shows that doing so leaves this name in place.
  install_protobuf_log_handler("org.nolt.network-filter");
  nolt_platform::ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  // The same field as 12 01 61 above, but its single byte FF is not UTF-8, so the parse fails and
  // protobuf logs an error that names the field.
  auto r = decode_bounded<v1::TrustSubject>(unhex("12 01 FF"), kMaxMessageBytes);
  // Stderr is given back before the first ASSERT, since a failing one returns at once and would
  // leave it captured.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stderr_text, "");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, nolt_platform::LogLevel::error);
  EXPECT_EQ(records[0].subsystem, "org.nolt.network-filter");
  EXPECT_EQ(records[0].category, "Protobuf");
  EXPECT_NE(records[0].message.find("nolt.v1.TrustSubject.signer"), std::string::npos);
  // Replaces the name set above, which would otherwise stay in force for tests run later in the
  // same process.
  install_protobuf_log_handler("org.nolt");
}

}  // namespace
}  // namespace nolt_wire
