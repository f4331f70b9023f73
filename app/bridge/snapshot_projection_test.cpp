/*
 * Core snapshots, built in memory as protobuf messages, are projected into the app's model and
 * compared with the expected values. The first half calls CoreSnapshotProjection::fromResponse or
 * the functions that project single records. The second half serializes small snapshots and sends
 * the same bytes down two paths, a whole decoding and FlowProjectionCache, whose results must
 * agree, errors included. One cache lives through each cache test, so its calls build on one
 * another and their order matters. The UI language is state shared by the tests, because it
 * decides the projected texts.
 */
#include "app/bridge/snapshot_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/bridge/flow_projection_cache.h"
#include "app/bridge/rule_catalog.h"
#include "app/model/ui_language.h"
#include "schema/wire_codec.h"

namespace nolt_app {
namespace {

// Twelve zero-padded digits follow a fixed prefix of 24 characters, so uuid(7) ends in
// 000000000007 and the text fills 36 characters plus the terminator. Equal numbers give equal
// identifiers, which is how the records below refer to each other.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The destructor sets simplified Chinese and does not bring back the language that was current
// before, so an inner scope would not restore an outer one. Tests that compare Chinese literals
// without a scope depend on that language being current.
struct LanguageScope {
  explicit LanguageScope(UILanguage language) { setCurrentUILanguage(language); }
  ~LanguageScope() { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// A flow with an identifier and two times, 1,500 ms apart. It carries no application message, so
// it projects with the unknown identity unless the caller adds one.
nolt::v1::NetworkFlow wireFlow(int n) {
  nolt::v1::NetworkFlow f;
  f.set_id(uuid(n));
  f.set_first_seen_unix_ms(1'000);
  f.set_last_seen_unix_ms(2'500);
  return f;
}

// Storage that is absent from the message must stay an empty optional, not become a record of
// zeros.
TEST(Projection, AnEmptySnapshotHasTheDefaults) {
  const auto p = CoreSnapshotProjection::fromResponse(nolt::v1::SnapshotResponse());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->capabilities, CoreCapabilitySummary{});
  EXPECT_EQ(p->ingestDiagnostics, IngestDiagnostics::empty());
  EXPECT_FALSE(p->storage.has_value());
}

TEST(Projection, TheFirstBadIdentifierRefusesTheWholeSnapshot) {
  LanguageScope english(UILanguage::english);
  struct Case {
    const char* name;
    // A plain function pointer holds each edit, so the lambdas can't capture. Their auto&
    // parameter is deduced as the message type when they are converted.
    void (*edit)(nolt::v1::SnapshotResponse&);
    const char* text;
  };
  const Case cases[] = {
      {"flow", [](auto& r) { r.add_flows()->set_id("abc"); }, "flow.id is not a valid UUID: abc"},
      {"correlation flow", [](auto& r) { r.add_file_flow_correlations()->set_flow_id("x"); },
       "correlation.flow_id is not a valid UUID: x"},
      {"correlation event",
       [](auto& r) {
         auto* c = r.add_file_flow_correlations();
         c->set_flow_id(uuid(1));
         c->add_file_event_ids(uuid(2));
         c->add_file_event_ids("y");
       },
       "correlation.file_event_id is not a valid UUID: y"},
      {"file activity", [](auto& r) { r.add_file_activities()->set_id("z"); },
       "file_activity.id is not a valid UUID: z"},
      {"second related flow",
       [](auto& r) {
         // The first related flow is valid, so the message has to name the second: the whole list
         // is checked and not just its head.
         auto* f = r.add_findings();
         f->add_related_flow_ids(uuid(1));
         f->add_related_flow_ids("abc");
       },
       "finding.related_flow_id is not a valid UUID: abc"},
      {"correlations before activities",
       [](auto& r) {
         // The activity is added first, yet the expected error names the correlation. This pins
         // the order of checking, correlations before file activities, which decides the message
         // when several identifiers are bad.
         r.add_file_activities()->set_id("late");
         r.add_file_flow_correlations()->set_flow_id("early");
       },
       "correlation.flow_id is not a valid UUID: early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt::v1::SnapshotResponse r;
    c.edit(r);
    const auto p = CoreSnapshotProjection::fromResponse(r);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), NoltCoreClientError::Kind::invalidSnapshot);
    EXPECT_EQ(p.error().text(), c.text);
  }
}

// The shown name falls back in steps: display name, last component of the executable path, process
// id, then a fixed text. Attribution depends on the quality and on what is known: with the quality
// unavailable, a process id still gives partial, while an empty identity gives unavailable.
TEST(Projection, SnapshotIdentitiesAreNamedAndAttributed) {
  struct Case {
    const char* name;
    void (*edit)(nolt::v1::ApplicationIdentity&);
    nolt::v1::EvidenceQuality quality;
    const char* displayed;
    AttributionQuality attribution;
  };
  const Case cases[] = {
      {"display name wins",
       [](auto& a) {
         // Setting an empty text still marks the field as present, so the empty name wins over "x"
         // from the path. A check for emptiness instead of presence would show "x" here.
         a.set_display_name("");
         a.set_executable_path("/bin/x");
       },
       nolt::v1::EVIDENCE_QUALITY_EXACT, "", AttributionQuality::exact},
      {"path component", [](auto& a) { a.set_executable_path("/opt/tool/bin/run"); },
       nolt::v1::EVIDENCE_QUALITY_INFERRED, "run", AttributionQuality::partial},
      {"pid only", [](auto& a) { a.set_process_id(501); }, nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE,
       "Unknown process (PID 501)", AttributionQuality::partial},
      {"nothing", [](auto&) {}, nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE, "Unknown process",
       AttributionQuality::unavailable},
      {"unknown quality number", [](auto&) {}, static_cast<nolt::v1::EvidenceQuality>(9), "Unknown process",
       AttributionQuality::unavailable},
  };
  LanguageScope english(UILanguage::english);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt::v1::ApplicationIdentity wire;
    c.edit(wire);
    const auto a = applicationFromSnapshot(wire, c.quality);
    EXPECT_EQ(a.name, c.displayed);
    EXPECT_EQ(a.attribution, c.attribution);
    EXPECT_FALSE(a.stableID.has_value()) << "an empty stable id is absent";
  }
  // A flow with no application message takes the unknown identity, which has a stable id of its
  // own. That differs from the cases above, where an identity message is projected but leaves the
  // stable id absent.
  nolt::v1::SnapshotResponse r;
  *r.add_flows() = wireFlow(1);
  const auto p = CoreSnapshotProjection::fromResponse(r);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->flows[0].application, unknownApplication());
  EXPECT_EQ(p->flows[0].application->stableID, "unknown-application");
  EXPECT_EQ(p->flows[0].application->name, "Unknown process");
}

// State 0 and the unlisted 17 both come out as established, so a number this code has no state for
// does not fail the flow. Of these states, 4 alone also yields an event kind.
TEST(Projection, FlowStatesAndTimes) {
  struct Case {
    int state;
    ConnectionState expected;
    std::optional<FlowEventKind> kind;
  };
  const Case cases[] = {{0, ConnectionState::established, std::nullopt},
                        {1, ConnectionState::established, std::nullopt},
                        {2, ConnectionState::closed, std::nullopt},
                        {3, ConnectionState::failed, std::nullopt},
                        {4, ConnectionState::connecting, FlowEventKind::attempted},
                        {17, ConnectionState::established, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto wire = wireFlow(1);
    wire.set_state(static_cast<nolt::v1::FlowState>(c.state));
    // The wire count is unsigned and the model's is signed. The largest value must stop at the
    // signed maximum, since a plain conversion would turn it into -1.
    wire.set_bytes_sent(std::numeric_limits<std::uint64_t>::max());
    wire.mutable_destination()->set_autonomous_system_number(64500);
    const auto f = networkFlowFromSnapshot(wire);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->state, c.expected);
    EXPECT_EQ(f->observationEventKind, c.kind);
    EXPECT_EQ(f->bytesSent, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(f->destination.autonomousSystemNumber, "AS64500");
    // The model's timestamp is the last-seen time: 2,500 - 1,000 = 1,500 ms.
    EXPECT_EQ(f->timestamp - f->firstSeen, std::chrono::milliseconds(1'500));
  }
}

// Every field lands in its own place: a value swapped with a neighbour of the
// same type shows here and nowhere else.
TEST(Projection, EveryFlowFieldLandsInItsOwnPlace) {
  auto wire = wireFlow(7);
  wire.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_UDP);
  wire.set_direction(nolt::v1::FLOW_DIRECTION_INBOUND);
  // Sent and received get different values, as do the texts below, because equal ones would hide a
  // swap.
  wire.set_bytes_sent(11);
  wire.set_bytes_received(22);
  wire.set_application_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
  auto* app = wire.mutable_application();
  app->set_stable_id("stable");
  app->set_display_name("Display");
  app->set_bundle_id("bundle");
  app->set_process_instance_id("instance");
  app->set_executable_path("/usr/bin/tool");
  app->set_version("1.2");
  app->set_signing_identifier("signing");
  app->set_team_identifier("TEAM");
  app->set_process_id(4242);
  app->set_signing_status(nolt::v1::SIGNING_STATUS_INVALID);
  app->set_signature_kind(nolt::v1::SIGNATURE_KIND_DEVELOPER_ID);
  auto* d = wire.mutable_destination();
  d->set_hostname("host.example");
  d->set_ip_address("192.0.2.7");
  d->set_port(8443);
  d->set_country_code("DE");
  // The number becomes text with a prefix: 64501 is expected as "AS64501".
  d->set_autonomous_system_number(64501);
  auto* c = wire.mutable_destination_context();
  c->set_address_scope(nolt::v1::ADDRESS_SCOPE_PRIVATE);
  c->set_address_block_key("block-key");
  c->set_address_block("192.0.2.0/24");
  c->set_address_source("address-source");
  c->set_port_role(nolt::v1::PORT_ROLE_REMOTE_CLIENT);
  c->set_service_key("service-key");
  c->set_service_confidence(nolt::v1::EXPLANATION_CONFIDENCE_MEDIUM);
  c->set_service_source("service-source");
  // Two keys are added so that their order is checked as well as their presence.
  c->add_caveat_keys("first");
  c->add_caveat_keys("second");

  const auto f = networkFlowFromSnapshot(wire);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->id.to_string(), uuid(7));
  EXPECT_EQ(f->firstSeen, Timestamp(std::chrono::milliseconds(1'000)));
  EXPECT_EQ(f->timestamp, Timestamp(std::chrono::milliseconds(2'500)));
  EXPECT_EQ(f->transportProtocol, NetworkTransportProtocol::udp);
  EXPECT_EQ(f->direction, FlowDirection::inbound);
  EXPECT_EQ(f->bytesSent, 11);
  EXPECT_EQ(f->bytesReceived, 22);
  // The application sits behind a handle that flows can share, so it is dereferenced for reading
  // here.
  const ApplicationIdentity& a = *f->application;
  EXPECT_EQ(a.stableID, "stable");
  EXPECT_EQ(a.name, "Display");
  EXPECT_EQ(a.bundleIdentifier, "bundle");
  EXPECT_EQ(a.processInstanceID, "instance");
  EXPECT_EQ(a.executablePath, "/usr/bin/tool");
  EXPECT_EQ(a.version, "1.2");
  EXPECT_EQ(a.signingIdentifier, "signing");
  EXPECT_EQ(a.teamIdentifier, "TEAM");
  EXPECT_EQ(a.processID, 4242);
  EXPECT_EQ(a.signingStatus, SigningStatus::invalid);
  EXPECT_EQ(a.signatureKind, SignatureKind::developerId);
  EXPECT_EQ(a.attribution, AttributionQuality::exact);
  EXPECT_EQ(f->destination.domain, "host.example");
  EXPECT_EQ(f->destination.ipAddress, "192.0.2.7");
  EXPECT_EQ(f->destination.port, 8443);
  EXPECT_EQ(f->destination.countryCode, "DE");
  EXPECT_EQ(f->destination.autonomousSystemNumber, "AS64501");
  ASSERT_TRUE(f->destinationContext.has_value());
  const auto& x = *f->destinationContext;
  EXPECT_EQ(x.addressScope, DestinationContext::AddressScope::privateNetwork);
  EXPECT_EQ(x.addressBlockKey, "block-key");
  EXPECT_EQ(x.addressBlock, "192.0.2.0/24");
  EXPECT_EQ(x.addressSource, "address-source");
  EXPECT_EQ(x.portRole, DestinationContext::PortRole::remoteClient);
  EXPECT_EQ(x.serviceKey, "service-key");
  EXPECT_EQ(x.serviceConfidence, DestinationContext::Confidence::medium);
  EXPECT_EQ(x.serviceSource, "service-source");
  EXPECT_EQ(x.caveatKeys, (std::vector<std::string>{"first", "second"}));
}

// Both flows carry the stable id "app.key" but different versions. The finding names its
// application by that id alone, and the later flow's identity, version 2.0, is the one it gets.
TEST(Projection, FindingsTakeTheLaterApplicationAndTheirFileActivities) {
  nolt::v1::SnapshotResponse r;
  for (int n : {1, 2}) {
    auto* f = r.add_flows();
    *f = wireFlow(n);
    f->mutable_application()->set_stable_id("app.key");
    f->mutable_application()->set_version(n == 1 ? "1.0" : "2.0");
  }
  // Links one flow to several file events. The snapshot holds no file activity records, so the
  // finding's activity identifiers can come from these correlations alone.
  auto correlate = [&](int flow, std::vector<int> events) {
    auto* c = r.add_file_flow_correlations();
    c->set_flow_id(uuid(flow));
    for (int e : events) c->add_file_event_ids(uuid(e));
  };
  // The finding relates to flows 1 and 2, so its activities are the union of {101, 102} and {102,
  // 103}, with 102 kept once. Event 104 belongs to flow 3, which the finding does not name, and
  // must not appear.
  correlate(1, {101, 102});
  correlate(2, {102, 103});
  correlate(3, {104});
  auto* known = r.add_findings();
  known->set_rule_id("NET-BEACON-001");
  known->set_application_id("app.key");
  known->add_related_flow_ids(uuid(1));
  known->add_related_flow_ids(uuid(2));
  // Flow 1 is named twice on purpose. The repeat adds no second copy of its activities, but it
  // does count as a connection, which gives 3 below.
  known->add_related_flow_ids(uuid(1));
  // Evidence that names a remote host must not give the finding a subject while it has an
  // application.
  auto* e = known->add_evidence();
  e->set_key("remote_host");
  e->set_value("example.com");
  auto* unknown = r.add_findings();
  unknown->set_application_id("nobody");
  // A count other than zero is taken as it stands, here 50 with no identifiers listed. A zero
  // count falls back to the number of listed identifiers.
  unknown->set_related_flow_count(50);
  const auto p = CoreSnapshotProjection::fromResponse(r);
  ASSERT_TRUE(p.ok());
  const auto& f = p->findings[0];
  EXPECT_EQ(f.application.version, "2.0");
  EXPECT_FALSE(f.subject.has_value()) << "a finding with an application has no subject";
  std::vector<std::string> activities;
  for (const auto& id : f.fileActivityIDs) activities.push_back(id.to_string());
  // Both sides are sorted, so the test compares the identifiers without fixing the order in which
  // the projection gives them.
  std::sort(activities.begin(), activities.end());
  std::vector<std::string> expected;
  for (int n : {101, 102, 103}) expected.push_back(nolt_shared::Uuid::parse(uuid(n))->to_string());
  EXPECT_EQ(activities, expected);
  EXPECT_EQ(f.connectionCount, 3) << "related_flow_count 0 with three identifiers";
  EXPECT_EQ(p->findings[1].application, unknownApplication());
  EXPECT_EQ(p->findings[1].connectionCount, 50);
  EXPECT_EQ(p->findings[1].title, ruleCatalogEntry("").title);
}

TEST(Projection, FlowsWithOneIdentityShareIt) {
  nolt::v1::SnapshotResponse r;
  // The third flow breaks the run under the same stable id. Flows 0 and 1 must share one identity,
  // and flow 2 must keep version 2.0 even though its key matches the others.
  const char* versions[] = {"1.0", "1.0", "2.0", "1.0"};
  for (int n = 0; n < 4; ++n) {
    auto* f = r.add_flows();
    *f = wireFlow(n + 1);
    f->mutable_application()->set_stable_id("app.key");
    f->mutable_application()->set_version(versions[n]);
  }
  *r.add_flows() = wireFlow(5);  // no identity: the unknown one
  *r.add_flows() = wireFlow(6);
  auto* finding = r.add_findings();
  finding->set_application_id("app.key");
  const auto p = CoreSnapshotProjection::fromResponse(r);
  ASSERT_TRUE(p.ok());
  const auto& flows = p->flows;
  EXPECT_TRUE(flows[1].application.sharesWith(flows[0].application));
  EXPECT_EQ(flows[2].application->version, "2.0") << "a flow whose identity differs keeps its own";
  EXPECT_EQ(flows[3].application->version, "1.0");
  // Flow 3 goes back to 1.0 right after the differing flow, so sharing must compare whole
  // identities and not just take the last one seen for the key.
  EXPECT_FALSE(flows[3].application.sharesWith(flows[2].application));
  // The two flows without an identity share a single unknown one instead of each holding a copy.
  EXPECT_TRUE(flows[5].application.sharesWith(flows[4].application));
  EXPECT_EQ(flows[5].application, unknownApplication());
  EXPECT_EQ(p->findings[0].application.version, "1.0") << "the last flow of the key names the finding's program";
}

// Each finding yields one line per evidence entry and then the confidence line, so two entries
// give three lines.
TEST(Projection, EvidenceLinesEndWithTheConfidence) {
  LanguageScope english(UILanguage::english);
  struct Case {
    float confidence;
    const char* line;
  };
  // The percentage is cut and not rounded: 0.875 * 100 = 87.5 becomes 87. NaN becomes 0, and
  // values beyond the 64-bit range stop at its limits, because converting such a float directly to
  // an integer is undefined in C++.
  const Case cases[] = {
      {0.875f, "Confidence: 87%"},
      {std::nanf(""), "Confidence: 0%"},
      {std::numeric_limits<float>::infinity(), "Confidence: 9223372036854775807%"},
      {-std::numeric_limits<float>::infinity(), "Confidence: -9223372036854775808%"},
      {1e30f, "Confidence: 9223372036854775807%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    nolt::v1::SecurityFinding wire;
    wire.set_confidence(c.confidence);
    // The two entries differ just in having a source. An absent source must leave out the source
    // wording altogether, not leave it with an empty name.
    auto* withSource = wire.add_evidence();
    withSource->set_key("k");
    withSource->set_value("v");
    withSource->set_quality(nolt::v1::EVIDENCE_QUALITY_CORRELATED);
    withSource->set_source("S");
    auto* bare = wire.add_evidence();
    bare->set_key("k");
    bare->set_value("v");
    bare->set_quality(nolt::v1::EVIDENCE_QUALITY_CORRELATED);
    nolt::v1::SnapshotResponse r;
    *r.add_findings() = wire;
    const auto p = CoreSnapshotProjection::fromResponse(r);
    ASSERT_TRUE(p.ok());
    const auto& lines = p->findings[0].evidence;
    ASSERT_EQ(lines.size(), 3u);
    // The source text is built first and then fills the third placeholder of the outer pattern.
    // The expectation goes through the same localizing calls, so it checks how the parts are put
    // together and not the wording of the translation.
    EXPECT_EQ(lines[0], fillPlaceholders(
                            localizedText("%@：%@（%@）"),
                            {"k", "v", fillPlaceholders(localizedText("%@，来源 %@"), {localizedText("关联"), "S"})}));
    EXPECT_EQ(lines[1], fillPlaceholders(localizedText("%@：%@（%@）"), {"k", "v", localizedText("关联")}));
    EXPECT_EQ(lines[2], c.line);
  }
}

TEST(Projection, RulesBlocksAndTrust) {
  nolt::v1::SnapshotResponse r;
  // This rule has no state set and comes out as skipped with no missing capabilities. Its severity
  // override is set to the unspecified value and becomes low, while the next rule sets none and
  // keeps an empty override.
  auto* unspecified = r.add_rules();
  unspecified->set_rule_id("NET-BEACON-001");
  unspecified->set_severity_override(nolt::v1::SEVERITY_UNSPECIFIED);
  auto* disabled = r.add_rules();
  disabled->set_state(nolt::v1::RULE_STATE_DISABLED);
  r.add_blocked_programs();  // no path: dropped
  auto* blocked = r.add_blocked_programs();
  blocked->set_executable_path("/opt/x");
  blocked->set_source(nolt::v1::BLOCK_SOURCE_AUTOMATIC);
  blocked->mutable_scope()->set_host("example.com");
  auto* behavior = r.add_trusted_behaviors();
  behavior->set_rule_id("NET-BEACON-001");
  behavior->mutable_subject()->set_executable_path("/opt/x");
  behavior->mutable_subject()->set_signer("unsigned");
  // The digest is a run of one repeated character, because the cases turn on its length and on the
  // verified flag, not on its content.
  auto addBinary = [&](std::size_t digest, bool verified) {
    auto* b = r.add_trusted_binaries();
    b->mutable_subject()->set_executable_path("/opt/y");
    b->mutable_subject()->set_signer("unsigned");
    b->set_sha256(std::string(digest, 'd'));
    b->set_verified(verified);
  };
  // One approval of the three survives: the first digest is 31 bytes instead of 32, and the second
  // is not verified. With the trusted behavior added above, that makes the two entries expected
  // below.
  addBinary(31, true);
  addBinary(32, false);
  addBinary(32, true);
  const auto p = CoreSnapshotProjection::fromResponse(r);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->rules[0].state, DetectionRule::State(DetectionRule::Skipped{}));
  EXPECT_EQ(p->rules[0].severityOverride, RiskLevel::low);
  // The title is a Chinese literal and no language scope is open, so this line needs simplified
  // Chinese to be the current language.
  EXPECT_EQ(p->rules[0].title, "疑似周期性回连");
  EXPECT_EQ(p->rules[1].state, DetectionRule::State(DetectionRule::Disabled{}));
  EXPECT_FALSE(p->rules[1].severityOverride.has_value());
  ASSERT_EQ(p->blockedPrograms.size(), 1u);
  EXPECT_EQ(p->blockedPrograms[0].source, BlockedProgram::Source::automatic);
  EXPECT_EQ(p->blockedPrograms[0].scope->host, "example.com");
  ASSERT_EQ(p->trustedBehaviors.size(), 2u);
  // The behavior was added to the message before the binaries, so the order of the result comes
  // from the projection.
  EXPECT_TRUE(p->trustedBehaviors[0].isBinaryApproval()) << "binaries come first";
  EXPECT_EQ(p->trustedBehaviors[0].ruleTitle, localizedText("信任应用 · 所有规则"));
  EXPECT_EQ(p->trustedBehaviors[1].ruleID, "NET-BEACON-001");
}

TEST(Projection, FileActivitiesAndCorrelations) {
  struct Case {
    const char* instance;
    std::int64_t version;
  };
  // The version is read from the third part of the colon-separated instance text: "abc:12:7" gives
  // 7, and a trailing colon changes nothing. Text with too few parts, or none, gives 0 and does
  // not refuse the record.
  const Case cases[] = {{"abc:12:7", 7}, {"abc:12:7:", 7}, {"abc", 0}, {"", 0}};
  for (const auto& c : cases) {
    nolt::v1::FileActivityRecord wire;
    wire.set_id(uuid(1));
    wire.set_process_instance_id(c.instance);
    // An event kind outside the known range falls back to modified.
    wire.set_event_kind(static_cast<nolt::v1::FileEventKind>(99));
    const auto a = fileActivityFromSnapshot(wire);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->processVersion, c.version) << c.instance;
    EXPECT_EQ(a->operation, FileOperation::modified);
    // The process id comes from its own field, which is unset here. The 12 inside the instance
    // text is not used in its place.
    EXPECT_EQ(a->processID, 0);
  }
  LanguageScope english(UILanguage::english);
  // No process instance is set, so the model shows "unknown". The explanation follows from the
  // inferred quality, and the Chinese text is the lookup key even while the language is English.
  nolt::v1::FileFlowCorrelation wire;
  wire.set_flow_id(uuid(1));
  wire.set_quality(nolt::v1::EVIDENCE_QUALITY_INFERRED);
  const auto c = correlationFromSnapshot(wire);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->processInstanceID, "unknown");
  EXPECT_EQ(c->explanation, localizedText("PID 与时间窗口匹配；进程实例证据不足，关联置信度较低。"));
}

TEST(Projection, DestinationContextEnumsFallBackToUnspecified) {
  using C = DestinationContext;
  struct Case {
    int scope, role, confidence;
    C::AddressScope expectedScope;
    C::PortRole expectedRole;
    C::Confidence expectedConfidence;
  };
  // The first three rows pair wire numbers with their model values. The last two add numbers
  // outside the range, such as role 3 or scope 8, which must become unspecified without disturbing
  // the neighbouring fields.
  const Case cases[] = {
      {1, 1, 1, C::AddressScope::publicAddress, C::PortRole::remoteService, C::Confidence::low},
      {4, 2, 3, C::AddressScope::loopback, C::PortRole::remoteClient, C::Confidence::high},
      {7, 0, 2, C::AddressScope::specialPurpose, C::PortRole::unspecified, C::Confidence::medium},
      {0, 3, 0, C::AddressScope::unspecified, C::PortRole::unspecified, C::Confidence::unspecified},
      {8, -1, 4, C::AddressScope::unspecified, C::PortRole::unspecified, C::Confidence::unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    nolt::v1::DestinationContext wire;
    wire.set_address_scope(static_cast<nolt::v1::AddressScope>(c.scope));
    wire.set_port_role(static_cast<nolt::v1::PortRole>(c.role));
    wire.set_service_confidence(static_cast<nolt::v1::ExplanationConfidence>(c.confidence));
    wire.add_caveat_keys("a");
    wire.add_caveat_keys("b");
    const auto context = destinationContextFromSnapshot(wire);
    EXPECT_EQ(context.addressScope, c.expectedScope);
    EXPECT_EQ(context.portRole, c.expectedRole);
    EXPECT_EQ(context.serviceConfidence, c.expectedConfidence);
    EXPECT_EQ(context.caveatKeys, (std::vector<std::string>{"a", "b"}));
    // Texts that were not set must be absent, not empty, so that a reader can tell the two apart.
    EXPECT_FALSE(context.addressBlock.has_value());
    EXPECT_FALSE(context.serviceKey.has_value());
  }
}

TEST(Projection, CapabilitiesDiagnosticsAndStorageAreCopied) {
  nolt::v1::SnapshotResponse r;
  auto* caps = r.mutable_effective_capabilities();
  caps->set_inbound_flows(true);
  caps->set_system_extension_inventory(true);
  caps->set_process_traffic_counters(true);
  auto* diagnostics = r.mutable_ingest_diagnostics();
  diagnostics->set_rejected_observations(3);
  auto* rejection = diagnostics->add_rejections();
  rejection->set_code("schema.too_old");
  rejection->set_count(3);
  // Wire times are in milliseconds: 5,000 must equal a timestamp of 5 seconds.
  diagnostics->set_last_rejected_unix_ms(5'000);
  auto* storage = r.mutable_storage();
  storage->set_database_bytes(1 << 20);
  // The model keeps retention in seconds, so 86,400,000 ms becomes 86,400.0.
  storage->set_retention_ms(86'400'000);
  storage->set_oldest_flow_unix_ms(7'000);
  r.set_monitoring_paused(true);
  auto* skipped = r.add_rules();
  skipped->set_state(nolt::v1::RULE_STATE_SKIPPED);
  skipped->add_missing_capabilities("file_events");
  const auto p = CoreSnapshotProjection::fromResponse(r);
  ASSERT_TRUE(p.ok());
  // The summaries are compared whole, so a flag that was not set on the wire but came out true
  // would fail here too. The inventory and traffic flags move into the nested hostInventories.
  CoreCapabilitySummary expected;
  expected.inboundFlows = true;
  expected.hostInventories.systemExtensions = true;
  expected.hostInventories.processTraffic = true;
  EXPECT_EQ(p->capabilities, expected);
  EXPECT_TRUE(p->monitoringPaused);
  EXPECT_EQ(p->ingestDiagnostics.rejectedObservations, 3u);
  EXPECT_EQ(p->ingestDiagnostics.rejections, (std::vector<IngestDiagnostics::Rejection>{{"schema.too_old", 3}}));
  EXPECT_EQ(p->ingestDiagnostics.lastRejectedAt, Timestamp(std::chrono::seconds(5)));
  ASSERT_TRUE(p->storage.has_value());
  EXPECT_EQ(p->storage->databaseBytes, 1u << 20);
  EXPECT_EQ(p->storage->retention, 86'400.0);
  EXPECT_EQ(p->storage->oldestFlowAt, Timestamp(std::chrono::seconds(7)));
  // No eviction time was sent, so it stays absent and does not become the epoch.
  EXPECT_FALSE(p->storage->lastEvictionAt.has_value());
  EXPECT_EQ(p->rules[0].state, DetectionRule::State(DetectionRule::Skipped{{"file_events"}}));
}

TEST(BlockScopes, SurviveTheRoundTripWithUnknownFields) {
  nolt::v1::BlockScope wire;
  wire.set_host("example.com");
  wire.set_port(443);
  wire.set_sha256(std::string(32, 's'));
  // Field 20, varint 5: unknown to this schema.
  wire.MergeFromString(std::string("\xa0\x01\x05", 3));
  // The appended bytes are a tag and its value: 20 * 8 + 0 = 160 is written as a0 01, and 05
  // follows. The model has to carry them along, or a scope that is read and sent back would lose a
  // field this schema does not know.
  const BlockScope model = blockScopeFromWire(wire);
  EXPECT_FALSE(model.unknownFields.empty());
  EXPECT_EQ(blockScopeToWire(model).SerializeAsString(), wire.SerializeAsString());
  EXPECT_TRUE(blockScopeFromWire(nolt::v1::BlockScope()).isEmpty());
}

// ---- The held flows' projections.

constexpr std::size_t kNoLimit = std::numeric_limits<int>::max();

// A flow of program `program` (none: no identity), `sent` bytes sent.
nolt::v1::NetworkFlow programFlow(int n, int program, std::uint64_t sent = 0) {
  nolt::v1::NetworkFlow f;
  f.set_id(uuid(n));
  f.set_first_seen_unix_ms(1'000);
  // The last-seen time depends on n, so flows with different numbers differ in more than their
  // identifiers.
  f.set_last_seen_unix_ms(2'000 + n);
  f.set_bytes_sent(sent);
  // Program 0 leaves the application message unset, so the flow gets the unknown identity.
  if (program > 0) {
    auto& app = *f.mutable_application();
    app.set_stable_id("org.example.p" + std::to_string(program));
    app.set_executable_path("/opt/p" + std::to_string(program));
    // The process id follows the flow and not the program. Two flows of one program therefore have
    // different identities, and a test of sharing has to clear this field first.
    app.set_process_id(static_cast<std::uint32_t>(100 + n));
  }
  f.mutable_destination()->set_ip_address("192.0.2." + std::to_string(n));
  f.mutable_destination_context()->add_caveat_keys("k" + std::to_string(n));
  return f;
}

// A file activity of flow `n`'s program run, the correlation between them.
nolt::v1::FileActivityRecord fileOf(int n, const std::string& path = "/tmp/f") {
  nolt::v1::FileActivityRecord a;
  // The offset of 100 matches correlationOf, so file n can be referred to by its number and does
  // not collide with the small flow numbers. The process id equals the one programFlow gives flow
  // n.
  a.set_id(uuid(100 + n));
  a.set_timestamp_unix_ms(1'500);
  a.set_process_id(static_cast<std::uint32_t>(100 + n));
  a.set_path(path + std::to_string(n));
  return a;
}

// Flow n is linked to one file, whose number may differ from n. Even flows get the inferred
// quality and odd ones the exact one, so a snapshot can exercise more than one explanation text.
nolt::v1::FileFlowCorrelation correlationOf(int n, int file) {
  nolt::v1::FileFlowCorrelation c;
  c.set_flow_id(uuid(n));
  c.add_file_event_ids(uuid(100 + file));
  c.add_paths("/tmp/f" + std::to_string(file));
  c.set_quality(n % 2 == 0 ? nolt::v1::EVIDENCE_QUALITY_INFERRED : nolt::v1::EVIDENCE_QUALITY_EXACT);
  return c;
}

nolt::v1::SnapshotResponse snapshotOf(std::initializer_list<nolt::v1::NetworkFlow> flows,
                                      std::initializer_list<nolt::v1::FileActivityRecord> files = {},
                                      std::initializer_list<nolt::v1::FileFlowCorrelation> correlations = {}) {
  nolt::v1::SnapshotResponse r;
  for (const auto& f : flows) *r.add_flows() = f;
  for (const auto& a : files) *r.add_file_activities() = a;
  for (const auto& c : correlations) *r.add_file_flow_correlations() = c;
  // One finding is added whatever the arguments are, so a snapshot without flows still has
  // something to project. It names program 1 and relates to the flow of each correlation, repeats
  // included.
  auto& finding = *r.add_findings();
  finding.set_id("finding");
  finding.set_rule_id("NET-PORT-001");
  finding.set_application_id("org.example.p1");
  for (const auto& c : correlations) finding.add_related_flow_ids(c.flow_id());
  r.set_monitoring_paused(true);
  return r;
}

// The reference: the snapshot decoded whole and projected.
nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> whole(const std::string& bytes) {
  nolt::v1::SnapshotResponse response;
  // A response with nothing set serializes to no bytes at all. Decoding is skipped then and the
  // default message is projected.
  if (!bytes.empty()) {
    if (auto d = nolt_wire::decode_bounded(bytes, kNoLimit, response); !d) {
      // The decoder's error is wrapped in the client's error type, so that it can be compared
      // directly with the one the cache returns.
      return nolt_shared::err(NoltCoreClientError::invalidSnapshot(d.error().message()));
    }
  }
  return CoreSnapshotProjection::fromResponse(response);
}

// The cached path has two steps that belong together: decode takes the bytes and leaves the
// remaining fields in rest, and project joins these with what the cache holds.
nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> cached(FlowProjectionCache& cache,
                                                                        const std::string& bytes) {
  nolt::v1::SnapshotResponse rest;
  if (auto d = cache.decode(bytes, kNoLimit, rest); !d) return nolt_shared::err(std::move(d).error());
  // The flows must stay in the cache and not show up in rest as well. This is an EXPECT because
  // the ASSERT macros return without a value and can't be used in a function that returns one.
  EXPECT_EQ(rest.flows_size(), 0);
  return cache.project(rest);
}

void expectSame(const nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError>& got,
                const nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError>& want) {
  // A failed ASSERT leaves this helper but not the test that called it, so a caller that goes on
  // to read the projection has to check ok() itself.
  ASSERT_EQ(got.ok(), want.ok());
  if (!want.ok()) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  EXPECT_EQ(*got, *want);
  // Flows of one program share one identity, as a fresh projection's do.
  for (std::size_t i = 0; i < got->flows.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_EQ(got->flows[i].application.sharesWith(got->flows[j].application),
                want->flows[i].application.sharesWith(want->flows[j].application))
          << i << " " << j;
    }
  }
}

// A run of snapshots as the window sees them: flows, file activities and
// correlations come again, change, repeat, go, and the language changes
// under them; each projects as the same bytes decoded whole, and the cache
// holds the last one's alone.
TEST(FlowProjectionCache, ProjectsEachSnapshotAsItsWholeDecodingDoes) {
  struct Step {
    const char* what;
    nolt::v1::SnapshotResponse snapshot;
    UILanguage language = UILanguage::simplifiedChinese;
    // Distinct flows held after the step. The third step sends four flows, one of them twice, and
    // expects 3.
    std::size_t held = 0;
    // Distinct file activities and correlations, counted together. In the third step activities 4,
    // 1 and 2 and correlations (4,4), (1,1) and (1,2) remain after the repeats, which gives 6.
    std::size_t othersHeld = 0;
  };
  const Step steps[] = {
      {"first",
       snapshotOf({programFlow(1, 1), programFlow(2, 1), programFlow(3, 0)}, {fileOf(1), fileOf(2)},
                  {correlationOf(1, 1), correlationOf(2, 2)}),
       UILanguage::simplifiedChinese, 3, 4},
      {"again",
       snapshotOf({programFlow(1, 1), programFlow(2, 1), programFlow(3, 0)}, {fileOf(1), fileOf(2)},
                  {correlationOf(1, 1), correlationOf(2, 2)}),
       UILanguage::simplifiedChinese, 3, 4},
      {"one changed, one new, one gone, one twice",
       snapshotOf({programFlow(4, 2), programFlow(1, 1, 99), programFlow(3, 0), programFlow(3, 0)},
                  {fileOf(4), fileOf(1, "/var/g"), fileOf(2), fileOf(2)},
                  {correlationOf(4, 4), correlationOf(1, 1), correlationOf(1, 2), correlationOf(1, 2)}),
       UILanguage::simplifiedChinese, 3, 6},
      {"the language changed under the same bytes",
       snapshotOf({programFlow(4, 2), programFlow(1, 1, 99), programFlow(3, 0), programFlow(3, 0)},
                  {fileOf(4), fileOf(1, "/var/g"), fileOf(2), fileOf(2)},
                  {correlationOf(4, 4), correlationOf(1, 1), correlationOf(1, 2), correlationOf(1, 2)}),
       UILanguage::english, 3, 6},
      {"no flows, files alone", snapshotOf({}, {fileOf(2)}), UILanguage::english, 0, 1},
      {"empty", nolt::v1::SnapshotResponse(), UILanguage::english, 0, 0},
      {"back again", snapshotOf({programFlow(1, 1), programFlow(2, 1)}, {fileOf(1)}, {correlationOf(1, 1)}),
       UILanguage::english, 2, 2},
  };
  // One cache runs through all the steps, so the order of the rows is part of the test: each row
  // depends on what the one before left behind.
  FlowProjectionCache cache;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The language is set before either path projects. The fourth step sends the same bytes as the
    // third in another language, so texts kept from the earlier projection would show up as a
    // difference.
    LanguageScope language(step.language);
    const std::string bytes = step.snapshot.SerializeAsString();
    expectSame(cached(cache, bytes), whole(bytes));
    // The counts are read after projecting. Entries missing from the current snapshot must be gone
    // by then, down to 0 for the empty one.
    EXPECT_EQ(cache.size(), step.held);
    EXPECT_EQ(cache.othersHeld(), step.othersHeld);
  }
}

// Flows of one program whose identity did not change come out sharing the
// identity of the snapshot before, new flows among them too, so that they
// compare as one; a changed identity is its own.
TEST(FlowProjectionCache, UnchangedIdentitiesAreSharedFromOneSnapshotToTheNext) {
  const auto flow = [](int n, int program, const char* version = nullptr) {
    nolt::v1::NetworkFlow f = programFlow(n, program);
    // programFlow gives each flow its own process id, which would make the identities differ.
    // Without it, flows of one program are equal unless a version is given.
    f.mutable_application()->clear_process_id();
    if (version != nullptr) f.mutable_application()->set_version(version);
    return f;
  };
  FlowProjectionCache cache;
  const auto first = cached(cache, snapshotOf({flow(1, 1), flow(2, 1), flow(3, 2)}).SerializeAsString());
  ASSERT_TRUE(first.ok());
  // New flow 5 stands first, before the flows already known, so it has to find the identity held
  // from the previous snapshot. Flow 6 belongs to program 2 but has a version that flow 3 did not
  // have, so it must not be merged with it.
  const auto second =
      cached(cache, snapshotOf({flow(5, 1), flow(1, 1), flow(2, 1), flow(6, 2, "2.0")}).SerializeAsString());
  expectSame(second, whole(snapshotOf({flow(5, 1), flow(1, 1), flow(2, 1), flow(6, 2, "2.0")}).SerializeAsString()));
  ASSERT_TRUE(second.ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(second->flows[i].application.sharesWith(first->flows[0].application)) << i;
  EXPECT_FALSE(second->flows[3].application.sharesWith(first->flows[2].application));
  EXPECT_EQ(second->flows[3].application->version, "2.0");
}

// A flow that comes again unchanged is handed on as the very body handed
// before, a new one among them too once held; a changed one is a body of its
// own. A body changed through one snapshot's handle is copied first: the
// other snapshot and the cache still hold what they were handed.
TEST(FlowProjectionCache, HandsAFlowThatComesAgainOnAsTheSameBody) {
  FlowProjectionCache cache;
  nolt::v1::NetworkFlow changed = programFlow(2, 1);
  // The identifier stays the same and just one count changes, so a cache that matched flows by
  // identifier alone would hand on the old body.
  changed.set_bytes_received(changed.bytes_received() + 7);
  const auto first = cached(cache, snapshotOf({programFlow(1, 1), programFlow(2, 1)}).SerializeAsString());
  // The new flow at the front moves flow 1 from index 0 to index 1. Its body must be found again
  // by the flow itself and not by its position.
  const auto second = cached(cache, snapshotOf({programFlow(3, 1), programFlow(1, 1), changed}).SerializeAsString());
  auto third = cached(cache, snapshotOf({programFlow(3, 1), programFlow(1, 1), changed}).SerializeAsString());
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_TRUE(second->flows.handles()[1].sharesWith(first->flows.handles()[0]));
  EXPECT_FALSE(second->flows.handles()[2].sharesWith(first->flows.handles()[1]));
  EXPECT_EQ(second->flows[2].bytesReceived, first->flows[1].bytesReceived + 7);
  // The second and third snapshots have the same bytes, so all three bodies are handed on,
  // including the new and the changed one that were first seen in the second.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(third->flows.handles()[i].sharesWith(second->flows.handles()[i]));

  // This is a copy by value, so it keeps the old content whatever happens to the shared bodies.
  const NetworkFlow before = second->flows[1];
  // The body is still shared with the second snapshot and the cache, so edit has to separate it
  // before the write. Otherwise the 1,000 extra bytes would appear in both.
  third->flows.edit(1).bytesSent += 1'000;
  EXPECT_EQ(third->flows[1].bytesSent, before.bytesSent + 1'000);
  EXPECT_EQ(second->flows[1], before);
  EXPECT_EQ(first->flows[0], before);
  // The same bytes are projected once more after the edit. The cache must return the body it
  // handed out before, without the change made through the third snapshot.
  const auto fourth = cached(cache, snapshotOf({programFlow(3, 1), programFlow(1, 1), changed}).SerializeAsString());
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->flows[1], before);
  EXPECT_TRUE(fourth->flows.handles()[1].sharesWith(second->flows.handles()[1]));
}

// What the whole decoding refuses, the split one refuses alike, with the
// same message: a malformed flow after one with a bad identifier fails as
// undecodable, not on the identifier; nothing refused spoils the next one.
TEST(FlowProjectionCache, RefusesWhatTheWholeDecodingRefuses) {
  LanguageScope english(UILanguage::english);
  const std::string good = snapshotOf({programFlow(1, 1), programFlow(2, 1)}).SerializeAsString();
  nolt::v1::NetworkFlow badId = programFlow(5, 1);
  badId.set_id("abc");
  nolt::v1::NetworkFlow notUtf8 = programFlow(6, 1);
  // C3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is not valid UTF-8.
  notUtf8.mutable_destination()->set_hostname("\xC3");
  nolt::v1::FileActivityRecord badFile = fileOf(1);
  badFile.set_id("abc");
  // The bad identifier here differs from the bad file activity's, so where both occur in one
  // snapshot the message shows which was refused first.
  nolt::v1::FileFlowCorrelation badCorrelation = correlationOf(1, 1);
  badCorrelation.set_file_event_ids(0, "def");
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The damaged bytes are added behind a good snapshot. The zero is built as a counted string,
  // because a "\0" literal would append nothing. 22 hex is 4 * 8 + 2, a length-delimited field 4,
  // and 7F claims 127 bytes where none follow.
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 3)},
      {"a bad identifier", snapshotOf({programFlow(1, 1), badId}).SerializeAsString()},
      {"a text that is not UTF-8 after a bad identifier", snapshotOf({badId, notUtf8}).SerializeAsString()},
      {"a zero tag", good + std::string(1, '\0')},
      {"a flow's length past the end", good + "\x22\x7F"},
      {"a file activity with a bad identifier", snapshotOf({programFlow(1, 1)}, {badFile}).SerializeAsString()},
      {"a file activity's path not UTF-8",
       snapshotOf({programFlow(1, 1)}, {fileOf(1), fileOf(2, "\xC3")}).SerializeAsString()},
      {"a correlation naming a bad file activity after a bad file activity",
       snapshotOf({programFlow(1, 1)}, {badFile}, {badCorrelation}).SerializeAsString()},
      // A correlation of three bytes whose flow identifier claims five.
      {"a correlation's field cut short", good + std::string("\x32\x03\x0a\x05\x61", 5)},
  };
  FlowProjectionCache cache;
  // The cache is filled from a good snapshot first, so the refusals below meet a cache that
  // already holds entries.
  ASSERT_TRUE(cached(cache, good).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto want = whole(c.bytes);
    // The reference itself must refuse the bytes. Without this check, a case that both paths
    // accept would pass unnoticed.
    ASSERT_FALSE(want.ok());
    expectSame(cached(cache, c.bytes), want);
    // The good snapshot follows each refusal through the same cache, which shows that entries from
    // a half-read snapshot do not leak into the next result.
    expectSame(cached(cache, good), whole(good));
  }
  nolt::v1::SnapshotResponse rest;
  // The limit is one byte below the size, the smallest excess there is. decode is called directly
  // because the helper passes no effective limit.
  const auto tooLarge = cache.decode(good, good.size() - 1, rest);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_NE(tooLarge.error().text().find("exceeds the limit"), std::string::npos);
}

}  // namespace
}  // namespace nolt_app
