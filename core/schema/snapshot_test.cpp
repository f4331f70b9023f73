/*
 * Checks the snapshot encoding in three ways: against fixed bytes, against protobuf's own
 * serialization of snapshot_response, and by parsing the output and reading fields back. The byte
 * comparisons guard the hand-written field order and the reuse of wire messages in
 * encode_snapshot. The parsing tests cover the conversion rules, chiefly which values are present,
 * absent or derived. Small builders supply flows with a fixed id and a snapshot whose records
 * alternate between full and bare.
 */
#include "core/schema/snapshot.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nolt/v1/local_api.pb.h"
#include "schema/schema_test_util.h"

namespace nolt_api {
namespace {

namespace v1 = nolt::v1;
using domain::Capability;

using nolt_wire::testing::hex;

// A failed parse marks the test as failed but does not stop it, so callers check list sizes with
// ASSERT_EQ before indexing where a missing element would matter.
v1::SnapshotResponse round_trip(const CoreSnapshot& s) {
  v1::SnapshotResponse out;
  EXPECT_TRUE(out.ParseFromString(encode_snapshot(s)));
  return out;
}

// Bytes 0 to 15 in order, so a swapped or reversed byte would show in the text
// 00010203-0405-0607-0809-0a0b0c0d0e0f.
nolt_shared::Uuid counting_uuid() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return nolt_shared::Uuid(b);
}

// The address has to be a valid literal, because the parse result is dereferenced unchecked.
// Everything not named in the parameters keeps its default.
domain::NetworkFlow flow_to(const char* address, std::uint16_t port, domain::TransportProtocol transport,
                            domain::FlowDirection direction) {
  domain::NetworkFlow f;
  f.id = counting_uuid();
  f.destination.ip_address = *nolt_shared::IpAddress::parse(address);
  f.destination.port = port;
  f.transport_protocol = transport;
  f.direction = direction;
  return f;
}

TEST(SnapshotEncoding, EncodesTheEmptySnapshotToItsGoldenBytes) {
  CoreSnapshot s;
  // Each pair is a tag and a zero length: 1A is field 3 (the effective capabilities), 5A field 11
  // and 62 field 12 (the diagnostics and the storage status). They are present although empty.
  EXPECT_EQ(hex(encode_snapshot(s)), "1A 00 5A 00 62 00");
  s.monitoring_paused = true;
  // 38 01 is field 7 as a varint holding true. It lands between fields 3 and 11, which shows the
  // tail following the capabilities in number order.
  EXPECT_EQ(hex(encode_snapshot(s)), "1A 00 38 01 5A 00 62 00");
}

// Records that alternate between every optional part set and none, so that
// a part left over from one record in a reused message would show.
CoreSnapshot alternating_snapshot() {
  CoreSnapshot s;
  for (int i = 0; i < 4; ++i) {
    // Records 0 and 2 are full, 1 and 3 bare. Full to bare shows leftovers; bare to full shows
    // whether a sub-message set aside during the bare record comes back clean.
    const bool full = i % 2 == 0;
    domain::NetworkFlow f = flow_to(full ? "2001:db8::1" : "192.0.2.7", static_cast<std::uint16_t>(443 + i),
                                    domain::TransportProtocol::udp, domain::FlowDirection::inbound);
    if (full) {
      domain::ApplicationIdentity app;
      app.stable_id = "app-" + std::to_string(i);
      // Too long for a string's inline buffer, so the reused message holds heap storage.
      app.executable_path = "/Applications/A very long application name.app/Contents/MacOS/a";
      app.team_identifier = "TEAM";
      app.process_id = 7;
      f.application = app;
      f.destination.hostname = "host.example.com";
      f.destination.country_code = "SE";
      f.destination.autonomous_system_number = 64'500;
      f.collector_version = "1.2.3";
      f.capabilities.set(Capability::file_events, true);
    }
    f.bytes_sent = static_cast<std::uint64_t>(i) * 1000;
    s.flows.push_back(f);

    domain::SecurityFinding finding;
    finding.id = "finding-" + std::to_string(i);
    finding.rule_id = "NET-PORT-001";
    if (full) {
      finding.application_id = "app";
      finding.related_flow_ids = {counting_uuid(), nolt_shared::Uuid()};
      // Above the two ids listed, so the count itself is what gets encoded.
      finding.related_flow_count = 9;
      finding.evidence = {{"network.destination_ports", "22,8443", domain::EvidenceQuality::exact, "flow"},
                          {"k", "", domain::EvidenceQuality::inferred, ""}};
      finding.blockable_executable_path = "/usr/bin/curl";
      finding.trust_subject = domain::TrustSubject{"/usr/bin/curl", "signer"};
      finding.confidence = -0.0f;
    } else {
      // NaN never compares equal to itself, but the tests using this snapshot compare encoded
      // bytes, where it does.
      finding.confidence = std::numeric_limits<float>::quiet_NaN();
    }
    s.findings.push_back(finding);

    domain::FileActivityRecord activity;
    activity.id = counting_uuid();
    activity.path = full ? "/Users/me/.ssh/id_ed25519" : "";
    if (full) {
      activity.destination_path = "/tmp/x";
      // Present with the value zero, unlike the bare records, where it is absent.
      activity.file_size = 0;
      activity.signing_identifier = "com.example";
    }
    s.file_activities.push_back(activity);

    domain::FileFlowCorrelation correlation;
    correlation.flow_id = counting_uuid();
    if (full) {
      correlation.file_event_ids = {counting_uuid(), counting_uuid()};
      correlation.file_event_kinds = {domain::FileEventKind::opened_for_read};
      // The empty last path is still an element of the list and has to be encoded as one.
      correlation.paths = {"/a", "/b", ""};
      correlation.process_instance_id = "p";
      correlation.confidence = 0.85f;
    }
    s.file_flow_correlations.push_back(correlation);
  }
  s.effective_capabilities.set(Capability::network_metadata, true);
  s.monitoring_paused = true;
  s.rules.push_back(RuleStatus{
      "NET-ASN-001", {Capability::destination_enrichment}, true, RuleState::skipped, domain::Severity::high});
  s.rejections["schema.invalid_port"] = 3;
  s.storage.flow_count = 4;
  s.storage.oldest_flow_unix_ms = -1;
  s.trusted_binaries.push_back(TrustedBinaryEntry{{"/bin/x", "s"}, {}, 5, 1, true});
  return s;
}

TEST(SnapshotEncoding, EncodesEverySectionAsTheGeneratedMessageDoes) {
  const CoreSnapshot full = alternating_snapshot();
  // The cases split the snapshot so that each part also runs without its neighbours. Empty lists
  // also take the early return in guess_bytes.
  CoreSnapshot only_flows;
  only_flows.flows = full.flows;
  CoreSnapshot only_tail = full;
  only_tail.flows.clear();
  only_tail.findings.clear();
  only_tail.file_activities.clear();
  only_tail.file_flow_correlations.clear();
  CoreSnapshot only_lists = full;
  only_lists.rules.clear();
  only_lists.rejections.clear();
  only_lists.trusted_binaries.clear();
  only_lists.monitoring_paused = false;
  // Clears the values only; the storage status is still encoded, as an empty sub-message.
  only_lists.storage = {};
  const struct {
    const char* name;
    const CoreSnapshot& snapshot;
  } cases[] = {{"every section", full},
               {"flows only", only_flows},
               {"no long lists", only_tail},
               {"long lists only", only_lists}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex so that a mismatch, NaN and zero bytes included, can be read in the failure
    // message.
    EXPECT_EQ(hex(encode_snapshot(c.snapshot)), hex(snapshot_response(c.snapshot).SerializeAsString()));
  }
}

// A single flow without an application and a single finding: each scratch is used for the first
// time here, with no sub-message yet to reuse.
TEST(SnapshotEncoding, EncodesTheSameBytesAsTheGeneratedMessage) {
  CoreSnapshot s;
  s.flows.push_back(flow_to("192.0.2.1", 443, domain::TransportProtocol::tcp, domain::FlowDirection::outbound));
  domain::SecurityFinding f;
  f.id = "finding-1";
  f.confidence = 0.5f;
  s.findings.push_back(f);
  EXPECT_EQ(encode_snapshot(s), snapshot_response(s).SerializeAsString());
}

TEST(SnapshotEncoding, WritesFindingsByTheirRules) {
  CoreSnapshot s;
  domain::SecurityFinding many_ids;
  // Fewer than the five ids below, so the encoded count has to rise to 5.
  many_ids.related_flow_count = 3;
  many_ids.related_flow_ids.assign(5, counting_uuid());
  domain::SecurityFinding high_count;
  // More than the two ids below, so 7 has to stay.
  high_count.related_flow_count = 7;
  high_count.related_flow_ids.assign(2, counting_uuid());
  high_count.trust_subject = domain::TrustSubject{"/usr/bin/tool", "Apple"};
  high_count.confidence = -0.0f;
  domain::SecurityFinding nan;
  nan.confidence = std::numeric_limits<float>::quiet_NaN();
  s.findings = {many_ids, high_count, nan};
  const auto w = round_trip(s);
  ASSERT_EQ(w.findings_size(), 3);
  EXPECT_EQ(w.findings(0).related_flow_count(), 5u);
  EXPECT_EQ(w.findings(0).related_flow_ids(0), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The first finding has no trust subject and the second has one, so presence has to follow each
  // record.
  EXPECT_FALSE(w.findings(0).has_trust_subject());
  EXPECT_EQ(w.findings(1).related_flow_count(), 7u);
  EXPECT_TRUE(w.findings(1).has_trust_subject());
  EXPECT_EQ(w.findings(1).trust_subject().signer(), "Apple");
  EXPECT_TRUE(std::isnan(w.findings(2).confidence()));

  // Field 10 (confidence) is absent for zero and negative zero.
  v1::SecurityFinding zero;
  // The second finding carries -0.0f. The check works on raw fields because the generated getter
  // returns zero for an absent confidence and a written zero alike.
  fill(s.findings[1], zero);
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(zero.SerializeAsString()));
  for (int i = 0; i < fields.field_count(); ++i) EXPECT_NE(fields.field(i).number(), 10);
}

// The first rule has capabilities but no override, the second the reverse, so both the absent and
// the present form are covered. Capabilities are expected by name and in the order given.
TEST(SnapshotEncoding, WritesRuleStatuses) {
  CoreSnapshot s;
  s.rules.push_back(RuleStatus{
      "NET-001", {Capability::process_events, Capability::device_management}, true, RuleState::disabled, std::nullopt});
  s.rules.push_back(RuleStatus{"NET-002", {}, false, RuleState::active, domain::Severity::low});
  const auto w = round_trip(s);
  EXPECT_FALSE(w.rules(0).has_severity_override());
  EXPECT_EQ(w.rules(0).state(), v1::RULE_STATE_DISABLED);
  EXPECT_EQ(w.rules(0).missing_capabilities(0), "process_events");
  EXPECT_EQ(w.rules(0).missing_capabilities(1), "device_management");
  EXPECT_TRUE(w.rules(0).auto_block());
  EXPECT_TRUE(w.rules(1).has_severity_override());
  EXPECT_EQ(w.rules(1).severity_override(), v1::SEVERITY_LOW);
}

TEST(SnapshotEncoding, WritesDiagnosticsInCodeOrder) {
  CoreSnapshot s;
  // Given out of order on purpose: the map sorts core.expired_observation before
  // schema.decode_failed, so the count of 2 is expected at index 1.
  s.rejections = {{"schema.decode_failed", 2}, {"core.expired_observation", 1}};
  // Zero is a known time here, so the field has to be present after parsing, while the unset
  // eviction time has to be absent.
  s.last_rejected_unix_ms = 0;
  s.storage.oldest_flow_unix_ms = 5;
  const auto w = round_trip(s);
  ASSERT_EQ(w.ingest_diagnostics().rejections_size(), 2);
  EXPECT_EQ(w.ingest_diagnostics().rejections(0).code(), "core.expired_observation");
  EXPECT_EQ(w.ingest_diagnostics().rejections(1).count(), 2u);
  EXPECT_TRUE(w.ingest_diagnostics().has_last_rejected_unix_ms());
  EXPECT_FALSE(w.storage().has_last_eviction_unix_ms());
  EXPECT_EQ(w.storage().oldest_flow_unix_ms(), 5);
}

TEST(SnapshotEncoding, WritesScopesWithEmptyForAbsent) {
  CoreSnapshot s;
  domain::BlockedProgram whole{"/usr/bin/a", domain::BlockSource::manual, std::nullopt, 1, std::nullopt};
  domain::BlockScope scope;
  scope.host = "example.com";
  scope.include_children = true;
  domain::BlockedProgram scoped{"/usr/bin/b", domain::BlockSource::automatic, std::string("R-1"), 2, scope};
  s.blocked_programs = {whole, scoped};
  v1::BlockedProgram w0;
  fill(whole, w0);
  // The tag of field 5 as a sub-message is 5 * 8 + 2 = 42, or 2A. Searching for that byte works
  // because the path, source and time chosen do not contain it; other values could.
  EXPECT_EQ(w0.SerializeAsString().find('\x2a'), std::string::npos);  // no field 5
  v1::BlockScope wire_scope;
  fill(scope, wire_scope);
  // host (field 1) and include_children (field 5) only.
  EXPECT_EQ(hex(wire_scope.SerializeAsString()), "0A 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 28 01");
  const auto w = round_trip(s);
  EXPECT_EQ(w.blocked_programs(1).source(), v1::BLOCK_SOURCE_AUTOMATIC);
  EXPECT_EQ(w.blocked_programs(1).rule_id(), "R-1");
}

// The flows cover a public service reached outbound, a private peer seen inbound, and an
// IPv4-mapped address. Caveat keys are compared as whole lists, so their order is part of the
// expectation.
TEST(SnapshotEncoding, ExplainsEachFlowsDestination) {
  CoreSnapshot s;
  s.flows.push_back(flow_to("203.0.114.9", 443, domain::TransportProtocol::tcp, domain::FlowDirection::outbound));
  s.flows.push_back(flow_to("192.168.1.10", 5353, domain::TransportProtocol::udp, domain::FlowDirection::inbound));
  s.flows.push_back(flow_to("::ffff:10.0.0.1", 22, domain::TransportProtocol::tcp, domain::FlowDirection::outbound));
  s.flows[0].application = domain::ApplicationIdentity{};
  // A process id of 0 has to survive as a known value, which has_process_id checks below.
  s.flows[0].application->process_id = 0;
  const auto w = round_trip(s);
  ASSERT_EQ(w.flows_size(), 3);

  const auto& out = w.flows(0).destination_context();
  EXPECT_EQ(out.address_scope(), v1::ADDRESS_SCOPE_PUBLIC);
  EXPECT_EQ(out.address_block_key(), "global_unicast");
  EXPECT_FALSE(out.has_address_block());
  EXPECT_EQ(out.address_source(), "iana.ipv4_special_registry");
  EXPECT_EQ(out.port_role(), v1::PORT_ROLE_REMOTE_SERVICE);
  EXPECT_EQ(out.service_key(), "https");
  EXPECT_EQ(out.service_confidence(), v1::EXPLANATION_CONFIDENCE_MEDIUM);
  EXPECT_EQ(out.service_source(), "iana.service_names_port_numbers");
  EXPECT_EQ(std::vector<std::string>(out.caveat_keys().begin(), out.caveat_keys().end()),
            (std::vector<std::string>{"port.convention_not_protocol", "address.holder_not_operator"}));
  EXPECT_EQ(w.flows(0).id(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_TRUE(w.flows(0).application().has_process_id());
  EXPECT_FALSE(w.flows(1).has_application());
  // No capability was set on this flow, yet the sub-message is present, because the flow
  // conversion always creates it.
  EXPECT_TRUE(w.flows(1).has_capabilities());

  const auto& in = w.flows(1).destination_context();
  EXPECT_EQ(in.address_scope(), v1::ADDRESS_SCOPE_PRIVATE);
  EXPECT_EQ(in.address_block_key(), "private");
  EXPECT_EQ(in.address_block(), "192.168.0.0/16");
  // For an inbound flow the port belongs to the remote client, so 5353 names no service.
  // Confidence and source then have to stay unset along with the key.
  EXPECT_EQ(in.port_role(), v1::PORT_ROLE_REMOTE_CLIENT);
  EXPECT_FALSE(in.has_service_key());
  EXPECT_EQ(in.service_confidence(), v1::EXPLANATION_CONFIDENCE_UNSPECIFIED);
  EXPECT_EQ(in.service_source(), "");
  EXPECT_EQ(std::vector<std::string>(in.caveat_keys().begin(), in.caveat_keys().end()),
            (std::vector<std::string>{"port.peer_source_port", "address.no_public_attribution"}));

  // The mapped form is kept in the text, and the explanation says so in its first caveat.
  EXPECT_EQ(w.flows(2).destination().ip_address(), "::ffff:10.0.0.1");
  EXPECT_EQ(w.flows(2).destination_context().caveat_keys(0), "address.ipv4_mapped");
}

// These fields exist in the response message, but no fill sets them. The first matters for byte
// order too: it is numbered below the findings, so writing it would have to come before them.
TEST(SnapshotEncoding, NeverWritesTheFieldsTheCoreLeavesEmpty) {
  const auto w = round_trip(CoreSnapshot{});
  EXPECT_EQ(w.recent_network_observations_size(), 0);
  EXPECT_FALSE(w.has_collector_health());
  EXPECT_FALSE(w.has_collection_status());
}

}  // namespace
}  // namespace nolt_api
