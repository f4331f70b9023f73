// Exact bytes of the encoding: what is written, what is left out, and what a
// decode keeps of unusual input.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/ai.pb.h"
#include "nolt/v1/findings.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"
#include "schema/message_equality.h"
#include "schema/schema_test_util.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_wire {
namespace {

using google::protobuf::Message;
using testing::hex;
using testing::make;
using testing::MessageFactory;
using testing::unhex;
namespace v1 = nolt::v1;
namespace mac = nolt::macos::v1;

// A failed serialization is recorded and the string still returned, so the caller's byte
// comparison runs as well.
std::string encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Decodes bytes into a fresh message of the prototype's type. New() gives an empty message, so
// nothing the prototype holds carries over, and the unique_ptr owns it. The check uses EXPECT
// because ASSERT can only stand in a function that returns void; after a failed decode the caller
// still gets m.
std::unique_ptr<Message> decode_as(const Message& prototype, const std::string& bytes) {
  std::unique_ptr<Message> m(prototype.New());
  if (bytes.empty()) return m;  // zero bytes are the default message
  auto r = decode_bounded(bytes, kMaxMessageBytes, *m);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return m;
}

// Eight letters, which is why the rows below put 12 08 before it: field 2, length-delimited, eight
// bytes.
const std::string kUnsigned = "unsigned";
// Minus one as a varint. A negative value is sign-extended to 64 bits and written seven bits to a
// byte: nine bytes of FF carry 63 ones, and the final 01 carries bit 63. The largest uint64 has
// the same 64 set bits, so its row shares this string.
const std::string kTenByteMinusOne = "FF FF FF FF FF FF FF FF FF 01";

struct EncodeCase {
  const char* name;
  MessageFactory build;
  // Raw bytes, not hex text: rows join unhex output for the framing with plain literals for the
  // contents.
  std::string bytes;
};

// Each message encodes to exactly these bytes, and these bytes decode to a
// message equal to it.
TEST(GoldenBytes, EncodesExactlyAndDecodesBack) {
  // A tag is the field number times eight plus the wire type, itself a varint. So 3A is field 7
  // with wire type 2, and 3A 00 is an empty but present submessage. Field 15 still fits one byte,
  // 78, while field 16 gives 128 and needs two, 80 01. Port 70000 splits into seven-bit groups
  // from the low end, 112, 34 and 4, written F0 A2 04. A field without presence leaves no bytes at
  // its default; one with presence is written even when zero or empty.
  const EncodeCase cases[] = {
      {"default envelope", make<v1::ObservationEnvelope>(), ""},
      {"default finding", make<v1::SecurityFinding>(), ""},
      {"default snapshot", make<v1::SnapshotResponse>(), ""},
      {"trust subject signer only", make<v1::TrustSubject>([](auto& m) { m.set_signer(kUnsigned); }),
       unhex("12 08") + kUnsigned},
      {"capabilities present, all false", make<v1::ObservationEnvelope>([](auto& m) { m.mutable_capabilities(); }),
       unhex("3A 00")},
      {"empty network payload", make<v1::ObservationEnvelope>([](auto& m) { m.mutable_network(); }), unhex("52 00")},
      {"empty host inventory payload", make<v1::ObservationEnvelope>([](auto& m) { m.mutable_host_inventory(); }),
       unhex("7A 00")},
      {"unrecognised platform 7",
       make<v1::ObservationEnvelope>([](auto& m) { m.set_platform(static_cast<v1::Platform>(7)); }), unhex("28 07")},
      {"negative platform is a ten-byte varint",
       make<v1::ObservationEnvelope>([](auto& m) { m.set_platform(static_cast<v1::Platform>(-1)); }),
       unhex("28 " + kTenByteMinusOne)},
      {"capability 16 takes a two-byte tag",
       make<v1::CollectorCapabilities>([](auto& m) { m.set_process_traffic_counters(true); }), unhex("80 01 01")},
      {"capability 15", make<v1::CollectorCapabilities>([](auto& m) { m.set_listening_socket_inventory(true); }),
       unhex("78 01")},
      {"optional empty string and optional 0 are written", make<v1::ApplicationIdentity>([](auto& m) {
         // Both fields have presence, so they are written though empty and zero: field 2 with
         // length 0, field 4 with value 0.
         m.set_display_name("");
         m.set_process_id(0);
       }),
       unhex("12 00 20 00")},
      {"port 0 omitted", make<v1::Destination>([](auto& m) { m.set_port(0); }), ""},
      {"port 70000 kept", make<v1::Destination>([](auto& m) { m.set_port(70000); }), unhex("18 F0 A2 04")},
      {"largest byte count",
       make<v1::NetworkObservation>([](auto& m) { m.set_bytes_sent(std::numeric_limits<std::uint64_t>::max()); }),
       unhex("38 " + kTenByteMinusOne)},
      {"empty destination written", make<v1::NetworkObservation>([](auto& m) { m.mutable_destination(); }),
       unhex("1A 00")},
      {"file: process id 0, only the true flag", make<v1::FileObservation>([](auto& m) {
         // The process id has presence, so its zero appears as 18 00. The platform-binary flag has
         // none, so false leaves nothing, and 68 01 is field 13, the one true flag.
         m.set_process_id(0);
         m.set_is_platform_binary(false);
         m.set_path_was_truncated(true);
       }),
       unhex("18 00 68 01")},
      {"dns: empty address element kept", make<v1::DnsObservation>([](auto& m) {
         // Each element of a repeated string gets its own tag. The empty one becomes 12 00; if it
         // were dropped, the decoded list would have one element instead of two.
         m.add_addresses("1.2.3.4");
         m.add_addresses("");
       }),
       unhex("12 07") + "1.2.3.4" + unhex("12 00")},
      {"process: parent 0", make<v1::ProcessObservation>([](auto& m) { m.set_parent_process_id(0); }), unhex("18 00")},
      {"enrichment without source", make<v1::DestinationEnrichment>([](auto& m) {
         m.set_ip_address("1.1.1.1");
         m.set_country_code("");
       }),
       unhex("0A 07") + "1.1.1.1" + unhex("12 00")},
      {"inventory: status, detail, empty section", make<v1::HostInventory>([](auto& m) {
         // The status has the value 3, giving 08 03. The detail is 20 characters, 14 in hex, and
         // the section with no entries still writes 52 00, so a reader can tell an empty section
         // from none.
         m.set_status(v1::INVENTORY_STATUS_UNAVAILABLE);
         m.set_status_detail("directory_unreadable");
         m.mutable_launch_items();
       }),
       unhex("08 03 12 14") + "directory_unreadable" + unhex("52 00")},
      {"inventory: empty device management", make<v1::HostInventory>([](auto& m) { m.mutable_device_management(); }),
       unhex("92 01 00")},
      {"optional false bools are written", make<v1::ExecutableFacts>([](auto& m) {
         m.set_quarantined(false);
         m.set_set_user_id(false);
       }),
       unhex("18 00 20 00")},
      {"mdm enrolment false", make<v1::DeviceManagement>([](auto& m) { m.set_mdm_enrolled(false); }), unhex("08 00")},
      {"process record parent 0", make<v1::ProcessRecord>([](auto& m) { m.set_parent_process_id(0); }), unhex("10 00")},
      {"launch item interval 0 and false bools", make<v1::LaunchItem>([](auto& m) {
         // Two setters but one field in the output: field 8 is written with its zero, the other is
         // left out at its default.
         m.set_start_interval_seconds(0);
         m.set_run_at_load(false);
       }),
       unhex("40 00")},
      {"system extension state 7",
       make<v1::SystemExtension>([](auto& m) { m.set_state(static_cast<v1::SystemExtensionState>(7)); }),
       unhex("18 07")},
      {"flow event: empty host name and empty process", make<mac::CapturedFlowEvent>([](auto& m) {
         m.set_remote_hostname("");
         m.mutable_source_process();
       }),
       unhex("2A 00 6A 00")},
      {"flow event kind 9",
       make<mac::CapturedFlowEvent>([](auto& m) { m.set_event_kind(static_cast<v1::FlowEventKind>(9)); }),
       unhex("60 09")},
      {"batch with an empty status", make<mac::FileEventBatch>([](auto& m) { m.mutable_status(); }), unhex("0A 00")},
      {"clear history false is written", make<mac::EnforcementControl>([](auto& m) { m.set_clear_history(false); }),
       unhex("18 00")},
      {"allow request with empty id", make<mac::EnforcementControl>([](auto& m) { m.set_allow_request(""); }),
       unhex("0A 00")},
      {"policy version 0 and ask_first false write nothing", make<mac::EnforcementPolicy>([](auto& m) {
         // Neither field has presence, so a zero version and a false flag cannot be told from
         // unset ones on the wire.
         m.set_version(0);
         m.set_ask_first(false);
       }),
       ""},
      {"finding: present empty optionals and subject", make<v1::SecurityFinding>([](auto& m) {
         m.set_application_id("");
         m.set_blockable_executable_path("");
         m.mutable_trust_subject();
       }),
       unhex("3A 00 62 00 6A 00")},
      {"finding: -0.0 confidence written", make<v1::SecurityFinding>([](auto& m) { m.set_confidence(-0.0f); }),
       unhex("55 00 00 00 80")},
      {"finding: +0.0 confidence omitted", make<v1::SecurityFinding>([](auto& m) { m.set_confidence(0.0f); }), ""},
      {"finding: severity 7", make<v1::SecurityFinding>([](auto& m) { m.set_severity(static_cast<v1::Severity>(7)); }),
       unhex("18 07")},
      {"snapshot: paused", make<v1::SnapshotResponse>([](auto& m) { m.set_monitoring_paused(true); }), unhex("38 01")},
      {"flow: empty destination context", make<v1::NetworkFlow>([](auto& m) { m.mutable_destination_context(); }),
       unhex("82 01 00")},
      {"context: present empty block and service", make<v1::DestinationContext>([](auto& m) {
         m.set_address_block("");
         m.set_service_key("");
       }),
       unhex("1A 00 32 00")},
      {"correlation: packed kinds, empty instance, -0.0", make<v1::FileFlowCorrelation>([](auto& m) {
         // Repeated enums are packed into one length-delimited field: 1A 02 is field 3 with two
         // bytes, and 01 07 are the kinds in the order they were added.
         m.add_file_event_kinds(v1::FILE_EVENT_KIND_OPENED_FOR_READ);
         m.add_file_event_kinds(v1::FILE_EVENT_KIND_MODIFIED);
         m.set_process_instance_id("");
         // Minus zero compares equal to zero, but its sign bit is set, so it is not dropped as a
         // default. The four bytes are little-endian, which puts the sign byte 80 last, after the
         // tag 3D for field 7 with wire type 5.
         m.set_confidence(-0.0f);
       }),
       unhex("1A 02 01 07 2A 00 3D 00 00 00 80")},
      {"file activity: process id 0, size 0", make<v1::FileActivityRecord>([](auto& m) {
         m.set_process_id(0);
         m.set_file_size(0);
       }),
       unhex("20 00 40 00")},
      {"rule: override present with 0",
       make<v1::RuleStatus>([](auto& m) { m.set_severity_override(v1::SEVERITY_UNSPECIFIED); }), unhex("18 00")},
      {"blocked program: empty rule id, empty scope", make<v1::BlockedProgram>([](auto& m) {
         m.set_rule_id("");
         m.mutable_scope();
       }),
       unhex("1A 00 2A 00")},
      {"scope: port 443", make<v1::BlockScope>([](auto& m) { m.set_port(443); }), unhex("10 BB 03")},
      {"scope: expiry -1", make<v1::BlockScope>([](auto& m) { m.set_expires_at_unix_ms(-1); }),
       unhex("20 " + kTenByteMinusOne)},
      {"binary trust: revoke false after the subject", make<v1::BinaryTrustUpdate>([](auto& m) {
         // The subject holds a tag, a length and eight letters, ten bytes, so its own frame is 0A
         // 0A. The revoke flag has presence and follows as 20 00 though false.
         m.mutable_subject()->set_signer(kUnsigned);
         m.set_revoke(false);
       }),
       unhex("0A 0A 12 08") + kUnsigned + unhex("20 00")},
      {"binary trust: empty observed digest", make<v1::BinaryTrustUpdate>([](auto& m) { m.set_observed_sha256(""); }),
       unhex("1A 00")},
      {"rule update: override present with 0",
       make<v1::RuleSettingUpdate>([](auto& m) { m.set_severity_override(v1::SEVERITY_UNSPECIFIED); }), unhex("18 00")},
      {"unblock with empty scope", make<v1::BlockUpdate>([](auto& m) { m.mutable_scope(); }), unhex("22 00")},
      {"status and health: lost 0 present", make<v1::CollectionStatus>([](auto& m) { m.set_source_events_lost(0); }),
       unhex("28 00")},
      {"health: lost 0 present", make<v1::CollectorHealth>([](auto& m) { m.set_source_events_lost(0); }),
       unhex("10 00")},
      {"ip location: zero coordinates present", make<v1::IpLocation>([](auto& m) {
         // Zero is a real coordinate, so both doubles have presence: tags 29 and 31 are fields 5
         // and 6 with wire type 1, each followed by eight bytes.
         m.set_latitude(0.0);
         m.set_longitude(0.0);
       }),
       unhex("29 00 00 00 00 00 00 00 00 31 00 00 00 00 00 00 00 00")},
      {"ip location: empty country present", make<v1::IpLocation>([](auto& m) { m.set_country_code(""); }),
       unhex("0A 00")},
      {"local api: empty error code member", make<v1::LocalApiResponse>([](auto& m) { m.set_error_code(""); }),
       unhex("22 00")},
      {"command result succeeded", make<v1::CoreCommandResult>([](auto& m) { m.set_succeeded(true); }), unhex("10 01")},
      {"update result with empty error code", make<v1::UpdateResult>([](auto& m) {
         m.set_succeeded(true);
         m.set_error_code("");
       }),
       unhex("08 01 12 00")},
      {"ai: daily leads only", make<v1::AiConfiguration>([](auto& m) { m.set_daily_leads_enabled(true); }),
       unhex("38 01")},
      {"ai: provider 5", make<v1::AiConfiguration>([](auto& m) { m.set_provider(static_cast<v1::AiProvider>(5)); }),
       unhex("10 05")},
      {"ai: empty finding id", make<v1::AiPrepareRequest>([](auto& m) { m.set_finding_id(""); }), unhex("12 00")},
      {"ai: audit with empty error code", make<v1::AiAuditRecord>([](auto& m) { m.set_error_code(""); }),
       unhex("32 00")},
      {"ai: confidence 0.5 as fixed32", make<v1::AiAssessment>([](auto& m) { m.set_confidence(0.5f); }),
       unhex("2D 00 00 00 3F")},
      {"ai: status false is written", make<v1::AiCommand>([](auto& m) { m.set_status(false); }), unhex("08 00")},
      {"ai: empty sample and empty status", make<v1::AiReply>([](auto& m) {
         m.mutable_status();
         m.set_exported_sample("");
       }),
       unhex("0A 00 22 00")},
      {"ai: wake time 0 present", make<v1::AiStatus>([](auto& m) { m.set_remote_wake_at_unix_ms(0); }), unhex("60 00")},
      {"ai: remote operation kind 7",
       make<v1::AiRemoteOperation>([](auto& m) { m.set_kind(static_cast<v1::AiRemoteOperationKind>(7)); }),
       unhex("18 07")},
  };
  // Each row is checked in both directions, and EXPECT rather than ASSERT keeps the later checks
  // and rows running after a mismatch. The trace puts the row's name in the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = c.build();
    EXPECT_EQ(hex(encode(*built)), hex(c.bytes));
    const auto decoded = decode_as(*built, c.bytes);
    EXPECT_TRUE(messages_equal(*decoded, *built));
    EXPECT_EQ(message_hash(*decoded), message_hash(*built));
    // Encoding the decoded message again catches a value that compares equal but would be written
    // differently.
    EXPECT_EQ(hex(encode(*decoded)), hex(c.bytes));
  }
}

struct DecodeCase {
  const char* name;
  MessageFactory type;
  std::string input;
  std::string reencoded;
  // Looks at the decoded fields; nullptr where the bytes alone settle the case.
  std::function<void(const Message&)> check;
};

template <typename M>
std::function<void(const Message&)> expect(std::function<void(const M&)> f) {
  // The cast is unchecked, so M must be the type that the row's factory makes. f is captured by
  // copy, since the argument is gone by the time the loop calls the check.
  return [f](const Message& m) { f(static_cast<const M&>(m)); };
}

// What decoding keeps of input the encoder would not write itself.
TEST(GoldenBytes, DecodesUnusualInputAndWritesItBack) {
  // Unknown fields are kept and written after the known ones, in the order they arrived: 18 05 is
  // field 3, which TrustSubject does not define, so it moves behind the signer. 10 05 has the
  // signer's number 2 but is a varint, so it too is kept as unknown. In a oneof the last member on
  // the wire wins, while the same submessage sent twice is merged. The batch element FF FF would
  // not parse as a message, yet passes, because decoding a batch does not look inside its
  // elements.
  const DecodeCase cases[] = {
      {"unknown field goes after the known ones", make<v1::TrustSubject>(), unhex("18 05 12 08") + kUnsigned,
       unhex("12 08") + kUnsigned + unhex("18 05"),
       expect<v1::TrustSubject>([](const auto& m) { EXPECT_EQ(m.signer(), kUnsigned); })},
      {"two unknown fields keep their order", make<v1::TrustSubject>(), unhex("20 06 18 05 12 08") + kUnsigned,
       unhex("12 08") + kUnsigned + unhex("20 06 18 05"), nullptr},
      {"known number with the wrong wire type is unknown", make<v1::TrustSubject>(), unhex("10 05"), unhex("10 05"),
       expect<v1::TrustSubject>([](const auto& m) { EXPECT_EQ(m.signer(), ""); })},
      {"later payload member wins", make<v1::ObservationEnvelope>(), unhex("62 00 52 00"), unhex("52 00"),
       expect<v1::ObservationEnvelope>(
           [](const auto& m) { EXPECT_EQ(m.payload_case(), v1::ObservationEnvelope::kNetwork); })},
      {"same payload member twice merges", make<v1::ObservationEnvelope>(),
       unhex("52 05 0A 01 61 38 01 52 04 38 05 40 02"), unhex("52 07 0A 01 61 38 05 40 02"),
       expect<v1::ObservationEnvelope>([](const auto& m) {
         // The first network part sets flow id a and 1 byte sent, the second sets 5 bytes sent and
         // field 8 to 2. Merging keeps the id, lets 5 replace 1 and adds field 8, so the new
         // length is 3 + 2 + 2 = 7.
         EXPECT_EQ(m.network().flow_id(), "a");
         EXPECT_EQ(m.network().bytes_sent(), 5u);
       })},
      {"envelope fields 8 and 9 go after the payload", make<v1::ObservationEnvelope>(), unhex("40 01 4A 00 52 00"),
       unhex("52 00 40 01 4A 00"), nullptr},
      {"unpacked enum list is written packed", make<v1::FileFlowCorrelation>(), unhex("18 01 18 07"),
       unhex("1A 02 01 07"),
       expect<v1::FileFlowCorrelation>([](const auto& m) { ASSERT_EQ(m.file_event_kinds_size(), 2); })},
      {"two launch-item sections merge in wire order", make<v1::HostInventory>(),
       unhex("52 04 0A 02 08 01 52 04 0A 02 08 02"), unhex("52 08 0A 02 08 01 0A 02 08 02"),
       expect<v1::HostInventory>([](const auto& m) {
         // Merging two sections appends their lists: four bytes from each make one section of
         // eight, and the second section's item lands at index 1.
         ASSERT_EQ(m.launch_items().items_size(), 2);
         EXPECT_EQ(m.launch_items().items(1).kind(), v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT);
       })},
      {"later inventory section wins", make<v1::HostInventory>(), unhex("52 00 6A 00"), unhex("6A 00"),
       expect<v1::HostInventory>(
           [](const auto& m) { EXPECT_EQ(m.inventory_case(), v1::HostInventory::kListeningSockets); })},
      {"inventory fields 3 to 9 are kept", make<v1::HostInventory>(), unhex("18 01 48 02 08 01"),
       unhex("08 01 18 01 48 02"), nullptr},
      {"control: deny after allow wins", make<mac::EnforcementControl>(), unhex("0A 01 61 12 01 62"), unhex("12 01 62"),
       expect<mac::EnforcementControl>([](const auto& m) {
         // The two requests share a oneof: reading deny request b clears the allow request a
         // before it, so only 12 01 62 is written back.
         EXPECT_EQ(m.operation_case(), mac::EnforcementControl::kDenyRequest);
         EXPECT_EQ(m.deny_request(), "b");
       })},
      {"binary trust: revoke after approve wins", make<v1::BinaryTrustUpdate>(), unhex("12 00 20 01"), unhex("20 01"),
       nullptr},
      {"local api: block after command wins", make<v1::LocalApiRequest>(), unhex("22 00 32 00"), unhex("32 00"),
       nullptr},
      {"local api: snapshot twice merges", make<v1::LocalApiRequest>(), unhex("1A 02 08 01 1A 02 10 02"),
       unhex("1A 04 08 01 10 02"), nullptr},
      {"ai: cancel after begin_send wins", make<v1::AiCommand>(), unhex("1A 01 61 22 01 62"), unhex("22 01 62"),
       nullptr},
      {"ai: configure twice merges", make<v1::AiCommand>(), unhex("12 02 08 01 12 02 10 02"),
       unhex("12 04 08 01 10 02"), nullptr},
      {"flow event: unknown field 14 after 13", make<mac::CapturedFlowEvent>(), unhex("72 00 6A 00"),
       unhex("6A 00 72 00"), nullptr},
      {"snapshot: unknown field 16 after the known", make<v1::SnapshotResponse>(), unhex("82 01 00 38 01"),
       unhex("38 01 82 01 00"), nullptr},
      {"finding: unknown field 15 after 14", make<v1::SecurityFinding>(), unhex("7A 00 70 03"), unhex("70 03 7A 00"),
       nullptr},
      {"batch: an element that is no envelope passes unchanged", make<mac::FileEventBatch>(), unhex("12 02 FF FF"),
       unhex("12 02 FF FF"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prototype = c.type();
    const auto decoded = decode_as(*prototype, c.input);
    EXPECT_EQ(hex(encode(*decoded)), hex(c.reencoded));
    if (c.check) c.check(*decoded);
    // The rewritten form decodes to an equal message with the same hash.
    const auto again = decode_as(*prototype, c.reencoded);
    // For the rows that merge, this shows that the one joined part stands for the two it came
    // from.
    EXPECT_TRUE(messages_equal(*again, *decoded));
    EXPECT_EQ(message_hash(*again), message_hash(*decoded));
  }
}

TEST(GoldenBytes, RefusesMalformedInput) {
  // Builds depth start tags followed by as many end tags. 7B is field 15 with wire type 3 and 7C
  // the same field with wire type 4, so depth 2 gives 7B 7B 7C 7C, a properly closed nest where
  // only the depth can be refused.
  auto nested_groups = [](int depth) {
    // Field 15 as start-group / end-group: unknown, but parsed level by level.
    return std::string(static_cast<std::size_t>(depth), '\x7B') + std::string(static_cast<std::size_t>(depth), '\x7C');
  };
  struct Case {
    const char* name;
    MessageFactory type;
    std::string input;
  };
  // The lengths 05 and 7F, which is 127, promise more than the one byte that follows. A varint may
  // take ten bytes at most. 0E is field 1 with wire type 6, which the format does not define, and
  // 0C ends a group that was never started. In the snapshot row C0 80 is an overlong form of the
  // zero character, which UTF-8 forbids, inside a submessage.
  const Case cases[] = {
      {"truncated string", make<v1::TrustSubject>(), unhex("12 05 61")},
      {"length past the end", make<v1::TrustSubject>(), unhex("12 7F 61")},
      {"varint of eleven bytes", make<v1::SecurityFinding>(), unhex("18 FF FF FF FF FF FF FF FF FF FF 01")},
      {"field number 0", make<v1::TrustSubject>(), unhex("00 00")},
      {"wire type 6", make<v1::TrustSubject>(), unhex("0E 00")},
      {"stray end group", make<v1::TrustSubject>(), unhex("12 00 0C")},
      {"invalid utf-8 in a string", make<v1::TrustSubject>(), unhex("12 01 FF")},
      {"invalid utf-8 deep inside", make<v1::SnapshotResponse>(), unhex("12 05 0A 03 61 C0 80")},
      {"nested beyond 100 levels", make<v1::TrustSubject>(), nested_groups(101)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.type();
    auto r = decode_bounded(c.input, kMaxMessageBytes, *m);
    // ASSERT, because the next line reads an error that a successful result does not have.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WireErrorKind::decode_failed);
  }
  // The nesting limit is 100 levels, not less: the same input one level
  // shallower decodes and comes back unchanged.
  v1::TrustSubject shallow;
  // Guards the row with 101 levels, which would also be refused if the limit were lower than
  // meant.
  ASSERT_TRUE(decode_bounded(nested_groups(100), kMaxMessageBytes, shallow).ok());
  // The groups are kept as nested unknown fields, so all 200 tag bytes are written again.
  EXPECT_EQ(encode(shallow), nested_groups(100));
}

}  // namespace
}  // namespace nolt_wire
