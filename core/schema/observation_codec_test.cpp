/*
 * Feeds encoded envelopes to decode_observation and address texts to parse_ip_address, then
 * compares error codes, messages and mapped records with exact expectations. The builder functions
 * produce envelopes through the generated protobuf classes, and with() applies a small change to
 * one of them, so a refusal can be traced to that change. Faults that the generated classes do not
 * emit, such as a broken varint or a wrong wire type, are written as raw bytes. The tests share
 * only constants and builders that return fresh values, so they can run in any order.
 */
#include "core/schema/observation_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "nolt/v1/observation.pb.h"

namespace nolt_schema {
namespace {

namespace v1 = nolt::v1;
using domain::ObservationEnvelope;

// Written in lower case with hyphens because MapsANetworkObservation compares it with the output
// of to_string(). The same value serves as observation_id, flow_id and event_id, as the decoder
// does not require them to differ.
constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The result is binary and may hold zero bytes, so it must travel with its length. The UTF-8 case
// also relies on serialization writing the invalid hostname bytes out rather than refusing them.
std::string bytes_of(const v1::ObservationEnvelope& e) { return e.SerializeAsString(); }

// Passes the size explicitly instead of looking for a terminator, so zero bytes inside a message
// count. An empty string becomes a call with size 0.
auto decode(const std::string& bytes) {
  return decode_observation(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Has no payload, so decoding it unchanged fails with "schema.missing_field:payload". Callers add
// the payload they want to test.
v1::ObservationEnvelope base_envelope() {
  v1::ObservationEnvelope e;
  e.set_schema_version(1);
  e.set_observation_id(kId);
  e.set_platform(v1::PLATFORM_MACOS);
  e.set_wall_time_unix_ms(1700000000000);
  return e;
}

// Sets the enum fields to non-zero values because an unset enum reads as 0, and the refusal table
// shows 0 being rejected, for example for platform and hostname_quality. The application stays
// unset, which the decoder accepts.
v1::ObservationEnvelope network_envelope() {
  v1::ObservationEnvelope e = base_envelope();
  // mutable_network() makes the submessage present at once, and the reference stays usable only
  // while e keeps this payload.
  v1::NetworkObservation& n = *e.mutable_network();
  n.set_flow_id(kId);
  n.mutable_destination()->set_ip_address("192.0.2.1");
  n.mutable_destination()->set_port(443);
  n.set_transport_protocol(v1::TRANSPORT_PROTOCOL_TCP);
  n.set_direction(v1::FLOW_DIRECTION_OUTBOUND);
  n.set_event_kind(v1::FLOW_EVENT_KIND_OPENED);
  n.set_counter_semantics(v1::COUNTER_SEMANTICS_CUMULATIVE);
  n.set_application_quality(v1::EVIDENCE_QUALITY_EXACT);
  n.set_hostname_quality(v1::EVIDENCE_QUALITY_EXACT);
  return e;
}

v1::ObservationEnvelope file_envelope() {
  v1::ObservationEnvelope e = base_envelope();
  e.mutable_file()->set_event_id(kId);
  e.mutable_file()->set_event_kind(v1::FILE_EVENT_KIND_CREATED);
  e.mutable_file()->set_process_quality(v1::EVIDENCE_QUALITY_CORRELATED);
  return e;
}

// Leaves the address list empty, which is valid: the "empty dns list" case decodes this envelope
// unchanged.
v1::ObservationEnvelope dns_envelope() {
  v1::ObservationEnvelope e = base_envelope();
  e.mutable_dns()->set_query_name("example.com");
  e.mutable_dns()->set_process_quality(v1::EVIDENCE_QUALITY_INFERRED);
  return e;
}

// Takes the envelope by value, so the change touches only this copy. The callable gets it by
// reference and its return value is ignored, which lets short lambdas with an auto& parameter edit
// nested fields in place.
template <typename F>
v1::ObservationEnvelope with(v1::ObservationEnvelope e, F change) {
  change(e);
  return e;
}

TEST(ObservationDecoding, RefusesEachFaultWithItsCodeAndMessage) {
  struct Case {
    const char* name;
    // Raw rows begin with a key, which is field number * 8 + wire type. 0x2a is 42, so field 5
    // with wire type 2, where platform expects a varint (type 0). 0x52 is 82, so field 10 with
    // type 2; its length says 5 but one byte follows, hence the underflow. Rows containing \x00
    // give std::string an explicit length, because construction from a plain literal would stop at
    // the first zero.
    std::string bytes;
    std::string code;
    // The full text, including the path of message and field names that a nested decoding failure
    // puts before its cause.
    std::string message;
  };
  // Several rows sit just past a boundary. A 64-bit varint has ten bytes at most, and its tenth
  // may be only 0 or 1, since nine bytes already carry 63 bits; hence 0x02 there is refused. The
  // key 80 80 80 80 10 is 0x10 << 28 = 4294967296, one more than 32 bits can hold. The truncated
  // row keeps 20 bytes: two for schema_version, two for the key and length of observation_id, and
  // 16 of its 36 characters.
  const Case cases[] = {
      {"empty input", "", "schema.invalid_uuid:observation_id", "invalid UUID in observation_id: "},
      {"platform 0", bytes_of(with(network_envelope(), [](auto& e) { e.set_platform(v1::PLATFORM_UNSPECIFIED); })),
       "schema.invalid_enum:platform", "unsupported enum value for platform: 0"},
      {"no payload", bytes_of(base_envelope()), "schema.missing_field:payload", "required field is missing: payload"},
      {"port 65536",
       bytes_of(with(network_envelope(), [](auto& e) { e.mutable_network()->mutable_destination()->set_port(65536); })),
       "schema.invalid_port", "invalid port: 65536"},
      {"address with leading zero",
       bytes_of(with(network_envelope(),
                     [](auto& e) { e.mutable_network()->mutable_destination()->set_ip_address("192.0.2.01"); })),
       "schema.invalid_ip", "invalid IP address: 192.0.2.01"},
      {"bracketed address",
       bytes_of(with(network_envelope(),
                     [](auto& e) { e.mutable_network()->mutable_destination()->set_ip_address("[2001:db8::1]"); })),
       "schema.invalid_ip", "invalid IP address: [2001:db8::1]"},
      {"process without application",
       bytes_of(
           with(base_envelope(), [](auto& e) { e.mutable_process()->set_event_kind(v1::PROCESS_EVENT_KIND_STARTED); })),
       "schema.missing_field:process.application", "required field is missing: process.application"},
      {"process event kind 0",
       bytes_of(with(base_envelope(), [](auto& e) { e.mutable_process()->mutable_application(); })),
       "schema.invalid_enum:process.event_kind", "unsupported enum value for process.event_kind: 0"},
      {"hostname quality 0",
       bytes_of(with(network_envelope(),
                     [](auto& e) { e.mutable_network()->set_hostname_quality(v1::EVIDENCE_QUALITY_UNSPECIFIED); })),
       "schema.invalid_enum:evidence_quality", "unsupported enum value for evidence_quality: 0"},
      {"file process quality 0",
       bytes_of(with(file_envelope(),
                     [](auto& e) { e.mutable_file()->set_process_quality(v1::EVIDENCE_QUALITY_UNSPECIFIED); })),
       "schema.invalid_enum:evidence_quality", "unsupported enum value for evidence_quality: 0"},
      {"dns process quality 0",
       bytes_of(with(dns_envelope(),
                     [](auto& e) { e.mutable_dns()->set_process_quality(v1::EVIDENCE_QUALITY_UNSPECIFIED); })),
       "schema.invalid_enum:evidence_quality", "unsupported enum value for evidence_quality: 0"},
      {"file event kind 8",
       bytes_of(
           with(file_envelope(), [](auto& e) { e.mutable_file()->set_event_kind(static_cast<v1::FileEventKind>(8)); })),
       "schema.invalid_enum:file.event_kind", "unsupported enum value for file.event_kind: 8"},
      {"file event id", bytes_of(with(file_envelope(), [](auto& e) { e.mutable_file()->set_event_id("x"); })),
       "schema.invalid_uuid:file.event_id", "invalid UUID in file.event_id: x"},
      {"negative direction",
       bytes_of(with(network_envelope(),
                     [](auto& e) { e.mutable_network()->set_direction(static_cast<v1::FlowDirection>(-3)); })),
       "schema.invalid_enum:network.direction", "unsupported enum value for network.direction: -3"},
      {"bad direction and flow id",
       bytes_of(with(network_envelope(),
                     [](auto& e) {
                       // Two faults at once pin the check order: identifiers are checked before
                       // enums, so the flow id is reported and the direction 9 is not.
                       e.mutable_network()->set_direction(static_cast<v1::FlowDirection>(9));
                       e.mutable_network()->set_flow_id("nope");
                     })),
       "schema.invalid_uuid:flow_id", "invalid UUID in flow_id: nope"},
      {"no destination and bad flow id",
       bytes_of(with(network_envelope(),
                     [](auto& e) {
                       // With the destination absent as well, the missing field wins over the bad
                       // flow id. This check therefore has to run before the payload's identifier
                       // check.
                       e.mutable_network()->clear_destination();
                       e.mutable_network()->set_flow_id("nope");
                     })),
       "schema.missing_field:network.destination", "required field is missing: network.destination"},
      {"dns list with bad entries",
       bytes_of(with(dns_envelope(),
                     [](auto& e) {
                       e.mutable_dns()->add_addresses("192.0.2.1");
                       // The first bad entry ends the check, so the message names "bad" and the
                       // later "also bad" is not mentioned.
                       e.mutable_dns()->add_addresses("bad");
                       e.mutable_dns()->add_addresses("also bad");
                     })),
       "schema.invalid_ip", "invalid IP address: bad"},
      {"uuid with blanks",
       bytes_of(with(network_envelope(), [](auto& e) { e.set_observation_id(std::string(" ") + kId + " "); })),
       "schema.invalid_uuid:observation_id", std::string("invalid UUID in observation_id:  ") + kId + " "},
      {"enrichment address",
       bytes_of(with(base_envelope(), [](auto& e) { e.mutable_destination_enrichment()->set_ip_address("1.2.3"); })),
       "schema.invalid_ip", "invalid IP address: 1.2.3"},
      {"inventory status 0 and no member", bytes_of(with(base_envelope(), [](auto& e) { e.mutable_host_inventory(); })),
       "schema.invalid_enum:host_inventory.status", "unsupported enum value for host_inventory.status: 0"},
      {"inventory without member",
       bytes_of(with(base_envelope(),
                     [](auto& e) { e.mutable_host_inventory()->set_status(v1::INVENTORY_STATUS_COMPLETE); })),
       "schema.missing_field:host_inventory.inventory", "required field is missing: host_inventory.inventory"},
      {"not a message", "\xff\xff\xff", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: invalid varint"},
      {"invalid utf-8 in the network payload",
       bytes_of(with(network_envelope(),
                     [](auto& e) { e.mutable_network()->mutable_destination()->set_hostname("\xff\xfe"); })),
       "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: Destination.hostname: "
       "NetworkObservation.destination: ObservationEnvelope.network: invalid string value: data is "
       "not UTF-8 encoded"},
      {"truncated field", bytes_of(network_envelope()).substr(0, 20), "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.observation_id: "
       "buffer underflow"},
      {"field number 0", std::string("\x00\x01", 2), "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 7", "\x0f", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: invalid wire type value: 7"},
      {"known field with wrong wire type", std::string("\x2a\x00", 2), "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.platform: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"eleven-byte varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.schema_version: "
       "invalid varint"},
      {"varint beyond 64 bits", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.schema_version: "
       "invalid varint"},
      {"key above 32 bits", "\x80\x80\x80\x80\x10", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: invalid key value: 4294967296"},
      {"key in six bytes", std::string("\x8a\x80\x80\x80\x80\x00", 6), "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: invalid key value: encoded in more than 5 bytes"},
      {"length in eight bytes", std::string("\x12\x80\x80\x80\x80\x80\x80\x80\x00", 9), "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.observation_id: "
       "invalid length value: encoded in more than 5 bytes"},
      {"length past the end", "\x52\x05\x0a", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: ObservationEnvelope.network: buffer underflow"},
      {"stray end group", "\x9c\x06", "schema.decode_failed",
       "protobuf decoding failed: failed to decode Protobuf message: unexpected end group tag"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure report, since the assertions below are the same lines for
    // each row.
    SCOPED_TRACE(c.name);
    const auto r = decode(c.bytes);
    // A fatal assertion, so error() is not read from a successful result. It also leaves the test,
    // and the rows after a failing one do not run.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    // An empty expected message limits a row to its code.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ObservationDecoding, EnforcesTheSizeLimitExactly) {
  // A valid envelope padded with an unknown bytes field up to the limit.
  auto padded = [](std::size_t total) {
    std::string head = bytes_of(network_envelope());
    // field 99, length-delimited: key 0x9a 0x06, then a 3-byte length
    const std::size_t overhead = head.size() + 2 + 3;
    // The padding is what remains after the envelope, the two key bytes and the three length
    // bytes. total must be at least overhead, or this unsigned subtraction wraps.
    const std::size_t n = total - overhead;
    head += "\x9a\x06";
    // The length is a varint with the low seven bits first and the top bit set on all but the last
    // byte. For n = 300000 the bytes are 0xe0, 0xa7, 0x12: 96 + 39 * 128 + 18 * 16384. Three bytes
    // are written whatever n is, which keeps overhead constant, and they can hold lengths below
    // 2097152.
    head += static_cast<char>(0x80 | (n & 0x7f));
    head += static_cast<char>(0x80 | ((n >> 7) & 0x7f));
    head += static_cast<char>((n >> 14) & 0x7f);
    head.append(n, 'x');
    return head;
  };
  const std::string at_limit = padded(kMaxObservationBytes);
  // Guards the helper's arithmetic: if the padding were off by one, the next two checks would no
  // longer test the boundary.
  ASSERT_EQ(at_limit.size(), kMaxObservationBytes);
  EXPECT_TRUE(decode(at_limit).ok());
  // The extra byte would itself be a broken field (0x78 is the key of field 15 with no value after
  // it), so getting too_large shows that the size is checked before decoding.
  const auto over = decode(at_limit + "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "schema.too_large");
  EXPECT_EQ(over.error().message(), "observation exceeds the 1 MiB size limit");
}

TEST(ObservationDecoding, MapsANetworkObservation) {
  v1::ObservationEnvelope e = network_envelope();
  e.set_collector_version("1.2");
  e.set_monotonic_time_ns(99);
  e.mutable_network()->set_bytes_sent(10);
  e.mutable_network()->set_counter_semantics(v1::COUNTER_SEMANTICS_DELTA);
  // The surrounding blanks must be trimmed, as the parsed address below prints without them.
  e.mutable_network()->mutable_destination()->set_ip_address(" 192.0.2.1 ");
  // Explicitly set to empty, which must stay distinct from unset: the record holds an optional
  // with "" and not an empty optional.
  e.mutable_network()->mutable_destination()->set_hostname("");
  // A signing status of 9 maps to unknown, whereas a direction of 9 makes the whole envelope fail.
  e.mutable_network()->mutable_application()->set_signing_status(static_cast<v1::SigningStatus>(9));
  e.mutable_network()->mutable_application()->set_signature_kind(v1::SIGNATURE_KIND_DEVELOPER_ID);
  // Zero is a present value here and must not turn into an empty optional.
  e.mutable_network()->mutable_application()->set_process_id(0);
  const auto r = decode(bytes_of(e));
  // The streamed error text is evaluated only if the assertion fails, so error() is not called on
  // a good result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->observation_id.to_string(), kId);
  EXPECT_EQ(r->collector_version, "1.2");
  EXPECT_EQ(r->monotonic_time_ns, 99u);
  // The envelope never sets capabilities, and an absent message gives the default set.
  EXPECT_EQ(r->capabilities, domain::CollectorCapabilities{});
  // std::get throws if the payload holds another alternative, so a wrongly chosen payload kind
  // fails the test here.
  const auto& n = std::get<domain::NetworkObservation>(r->payload);
  EXPECT_EQ(n.destination.ip_address.to_string(), "192.0.2.1");
  EXPECT_EQ(n.destination.hostname, std::optional<std::string>(""));
  EXPECT_EQ(n.destination.port, 443);
  EXPECT_EQ(n.counter_semantics, domain::CounterSemantics::delta);
  EXPECT_EQ(n.bytes_sent, 10u);
  ASSERT_TRUE(n.application);
  EXPECT_EQ(n.application->signing_status, domain::SigningStatus::unknown);
  EXPECT_EQ(n.application->signature_kind, domain::SignatureKind::developer_id);
  EXPECT_EQ(n.application->process_id, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(n.application->bundle_id);
}

TEST(ObservationDecoding, AcceptsTheLenientForms) {
  struct Case {
    const char* name;
    v1::ObservationEnvelope envelope;
  };
  // Covers both ends of the port range and the accepted UUID spellings: upper case, braces, a URN
  // prefix in mixed case, and 32 digits without hyphens. The nil UUID also counts as valid.
  const Case cases[] = {
      {"port 0", with(network_envelope(), [](auto& e) { e.mutable_network()->mutable_destination()->set_port(0); })},
      {"port 65535",
       with(network_envelope(), [](auto& e) { e.mutable_network()->mutable_destination()->set_port(65535); })},
      {"zone index", with(network_envelope(),
                          [](auto& e) { e.mutable_network()->mutable_destination()->set_ip_address("fe80::1%en0"); })},
      {"no application", with(network_envelope(), [](auto& e) { e.mutable_network()->clear_application(); })},
      {"upper-case uuid",
       with(network_envelope(), [](auto& e) { e.set_observation_id("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"); })},
      {"braced uuid", with(network_envelope(), [](auto& e) { e.set_observation_id(std::string("{") + kId + "}"); })},
      {"urn uuid", with(network_envelope(), [](auto& e) { e.set_observation_id(std::string("URN:uuid:") + kId); })},
      {"nil uuid", with(network_envelope(), [](auto& e) { e.set_observation_id("00000000000000000000000000000000"); })},
      {"empty dns list", dns_envelope()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode(bytes_of(c.envelope));
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  // Index 2 is the "zone index" row, so this number must follow if rows are inserted before it.
  // "fe80::1%en0" is cut at the percent sign and the zone is lost.
  const auto zone = decode(bytes_of(cases[2].envelope));
  EXPECT_EQ(std::get<domain::NetworkObservation>(zone->payload).destination.ip_address.to_string(), "fe80::1");
}

// Relies on the protobuf rule that concatenated encodings parse as one merged message: a later
// scalar replaces an earlier one, while submessages of the same field are merged.
TEST(ObservationDecoding, LaterPayloadWinsAndSameKindMerges) {
  std::string bytes = bytes_of(dns_envelope());
  // Starts from an empty envelope, so only the file payload is added; the schema version, id and
  // platform come from the first part. The file payload then displaces the dns one.
  bytes += bytes_of(with(v1::ObservationEnvelope(), [](auto& e) {
    e.mutable_file()->set_event_id(kId);
    e.mutable_file()->set_event_kind(v1::FILE_EVENT_KIND_WROTE);
  }));
  // Carries nothing but the quality. If it replaced the earlier file payload instead of merging
  // with it, the event id and kind would be lost and decoding would fail.
  bytes += bytes_of(with(v1::ObservationEnvelope(),
                         [](auto& e) { e.mutable_file()->set_process_quality(v1::EVIDENCE_QUALITY_EXACT); }));
  const auto r = decode(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& f = std::get<domain::FileObservation>(r->payload);
  EXPECT_EQ(f.event_kind, domain::FileEventKind::wrote);
  EXPECT_EQ(f.process_quality, domain::EvidenceQuality::exact);
}

TEST(ObservationDecoding, KeepsDnsAddressesInOrderWithDuplicates) {
  const auto r = decode(bytes_of(with(dns_envelope(), [](auto& e) {
    // The first and third texts differ only in case and parse to equal addresses, so a decoder
    // that removed duplicates would return two entries instead of three.
    for (const char* a : {"2001:DB8::1", "192.0.2.1", "2001:db8::1"}) e.mutable_dns()->add_addresses(a);
  })));
  ASSERT_TRUE(r.ok());
  const auto& d = std::get<domain::DnsObservation>(r->payload);
  ASSERT_EQ(d.addresses.size(), 3u);
  EXPECT_EQ(d.addresses[0], d.addresses[2]);
  EXPECT_EQ(d.addresses[1].to_string(), "192.0.2.1");
}

TEST(ObservationDecoding, CopiesCapabilitiesFlagByFlag) {
  const auto r = decode(bytes_of(with(network_envelope(), [](auto& e) {
    e.mutable_capabilities()->set_process_events(true);
    e.mutable_capabilities()->set_device_management(true);
  })));
  ASSERT_TRUE(r.ok());
  // Checks the flags that were not set too, so a flag copied into the wrong slot shows up as one
  // missing and one unexpected capability. The cast needs enum values that run from 0 without
  // gaps.
  for (std::size_t i = 0; i < domain::kCapabilityCount; ++i) {
    const auto c = static_cast<domain::Capability>(i);
    const bool expected = c == domain::Capability::process_events || c == domain::Capability::device_management;
    EXPECT_EQ(r->capabilities.has(c), expected) << domain::capability_name(c);
  }
}

TEST(ObservationDecoding, RefusesNestingBeyondOneHundredLevels) {
  // Unknown nested groups: field 99 start-group, repeated.
  auto groups = [](int depth) {
    std::string s = bytes_of(network_envelope());
    // 0x9b 0x06 decodes to 27 + 6 * 128 = 795 = 99 * 8 + 3, a group start; 0x9c 0x06 is 796, the
    // matching end. Each start is closed, so depth is the only possible fault: 100 levels pass and
    // 101 are refused.
    for (int i = 0; i < depth; ++i) s += "\x9b\x06";
    for (int i = 0; i < depth; ++i) s += "\x9c\x06";
    return s;
  };
  EXPECT_TRUE(decode(groups(100)).ok());
  const auto deep = decode(groups(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "protobuf decoding failed: failed to decode Protobuf message: recursion limit reached");
}

TEST(IpAddressText, FollowsTheLenientRule) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // The second row is wrapped in an ideographic space and a no-break space, so trimming has to go
  // beyond ASCII. "%en0" is refused because nothing is left before the percent sign. An
  // IPv4-mapped address keeps its IPv6 form, and prefixes and brackets are not accepted.
  const Case cases[] = {
      {" 192.0.2.1 ", "192.0.2.1"},
      {"\u3000192.0.2.1\u00a0", "192.0.2.1"},
      {"fe80::1%en0", "fe80::1"},
      {"fe80::1%", "fe80::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"192.0.2.01", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.0/8", nullptr},
      {"", nullptr},
      {"%en0", nullptr},
      {"\xff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_ip_address(c.text);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(r.ok());
      // The error repeats the input before trimming and cutting, so "%en0" appears whole even
      // though only the empty part before the sign was parsed.
      EXPECT_EQ(r.error().message(), std::string("invalid IP address: ") + c.text);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->to_string(), c.canonical);
    }
  }
}

}  // namespace
}  // namespace nolt_schema
