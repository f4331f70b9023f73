/*
 * Checks both conversions, from captured event to flow and from flow to envelope, along with the
 * autonomous-system text parser and the timestamp helpers they rest on. Most tests start from the
 * same sample event and identity, change one thing and look at the resulting envelope. They build
 * it through envelopeOf, which fixes the identifier and clock, while the tests of fresh
 * identifiers and of envelope reuse call the public functions directly and even out those two
 * fields before comparing bytes.
 */
#include "app/bridge/flow_conversion.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/model/uuid_text.h"

namespace nolt_app {
namespace {

// One UUID in both cases: events carry the lower-case text, and envelopes must carry the
// upper-case one.
constexpr const char* kLowerID = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* kUpperID = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// Sets no byte counts, which therefore read as 0, and gives a host name that differs from the
// address, so that it becomes a domain.
nolt::macos::v1::CapturedFlowEvent event() {
  nolt::macos::v1::CapturedFlowEvent e;
  e.set_id(kLowerID);
  e.set_timestamp_unix_ms(1'700'000'000'123);
  e.set_remote_hostname("example.com");
  e.set_remote_address("192.0.2.10");
  e.set_remote_port(443);
  e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
  e.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
  e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_STATISTICS);
  return e;
}

// Exact attribution together with a process identifier, the one combination that gives exact
// application quality.
ApplicationIdentity identity() {
  ApplicationIdentity a;
  a.name = "curl";
  a.processID = 42;
  a.executablePath = "/usr/bin/curl";
  a.attribution = AttributionQuality::exact;
  a.signingStatus = SigningStatus::trusted;
  return a;
}

// With the identifier and the clock reading fixed, the envelope depends on the flow alone.
nolt::v1::ObservationEnvelope envelopeOf(const NetworkFlow& flow) {
  return observationEnvelope(flow, nolt_shared::Uuid{}, 7);
}

TEST(CapturedEvent, BecomesAFlow) {
  const auto flow = networkFlowFromCapturedEvent(event(), identity());
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->destination.domain, "example.com");
  EXPECT_EQ(flow->timestamp, flow->firstSeen);
  EXPECT_EQ(unixMsFromTimestamp(flow->timestamp), 1'700'000'000'123);
  EXPECT_EQ(flow->application, identity());
  const auto env = envelopeOf(*flow);
  // The event's identifier was lower case, so this also shows that it was parsed and written anew,
  // not copied through.
  EXPECT_EQ(env.network().flow_id(), kUpperID);
  EXPECT_EQ(env.wall_time_unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(env.schema_version(), 1u);
  EXPECT_EQ(env.platform(), nolt::v1::PLATFORM_MACOS);
  EXPECT_EQ(env.collector_version(), "macos-ne/0.1.0");
  EXPECT_EQ(env.network().counter_semantics(), nolt::v1::COUNTER_SEMANTICS_CUMULATIVE);
  EXPECT_EQ(env.network().application_quality(), nolt::v1::EVIDENCE_QUALITY_EXACT);
  EXPECT_EQ(env.network().application().process_id(), 42u);
  EXPECT_TRUE(env.capabilities().application_signature());
  EXPECT_TRUE(env.capabilities().inbound_flows());
}

// The last text is a valid UUID in braces: that common spelling is refused too.
TEST(CapturedEvent, RefusesAnIdentifierThatIsNoUuid) {
  for (const char* id : {"", "not-a-uuid", "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"}) {
    auto e = event();
    e.set_id(id);
    EXPECT_FALSE(networkFlowFromCapturedEvent(e, identity()).has_value()) << id;
  }
}

// Kinds 1 and 5 both give connecting, and 0, 2 and 9 all give established, so the state alone
// could not restore the number.
TEST(CapturedEvent, EventKindsGiveStatesAndTravelUnchanged) {
  struct Case {
    int kind;
    ConnectionState state;
  };
  const Case cases[] = {
      {0, ConnectionState::established}, {1, ConnectionState::connecting}, {2, ConnectionState::established},
      {3, ConnectionState::closed},      {4, ConnectionState::failed},     {5, ConnectionState::connecting},
      {9, ConnectionState::established},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto e = event();
    e.set_event_kind(static_cast<nolt::v1::FlowEventKind>(c.kind));
    const auto flow = networkFlowFromCapturedEvent(e, identity());
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(flow->state, c.state);
    // Compares the number itself. Were the kind derived from the state, 5 would come back as 1,
    // and 0 and 9 as 2.
    EXPECT_EQ(envelopeOf(*flow).network().event_kind(), c.kind);
  }
}

// The missing domain must show in three places: no host name, unavailable quality and no domain
// capability.
TEST(CapturedEvent, HostNameEqualToTheAddressIsNoDomain) {
  auto e = event();
  e.set_remote_hostname("192.0.2.10");
  const auto flow = networkFlowFromCapturedEvent(e, identity());
  ASSERT_TRUE(flow.has_value());
  EXPECT_FALSE(flow->destination.domain.has_value());
  const auto env = envelopeOf(*flow);
  EXPECT_FALSE(env.network().destination().has_hostname());
  EXPECT_EQ(env.network().hostname_quality(), nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE);
  EXPECT_FALSE(env.capabilities().domain_attribution());
  // An empty host name differs from the address, so it is kept as a present, empty domain rather
  // than as none.
  e.set_remote_hostname("");
  EXPECT_EQ(networkFlowFromCapturedEvent(e, identity())->destination.domain, "");
}

// 2^64-1 is cut to 2^63-1 on the way into the flow's signed count, and the envelope then carries
// that value unchanged.
TEST(CapturedEvent, HugeCountsAreCapped) {
  auto e = event();
  e.set_bytes_sent(std::numeric_limits<std::uint64_t>::max());
  const auto flow = networkFlowFromCapturedEvent(e, identity());
  EXPECT_EQ(flow->bytesSent, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(envelopeOf(*flow).network().bytes_sent(), 9223372036854775807u);
}

// Process identifiers out of range are dropped, while ports out of range are moved to the nearest
// bound.
TEST(Envelope, IdentityAndDestinationFieldsAreClampedNotWrapped) {
  NetworkFlow flow = *networkFlowFromCapturedEvent(event(), identity());
  struct Case {
    const char* name;
    std::optional<std::int64_t> pid;
    AttributionQuality attribution;
    bool hasPid;
    nolt::v1::EvidenceQuality quality;
    bool attributed;
  };
  // Quality and attribution look at whether an identifier exists, not at whether it fits the wire.
  // So 4294967296 is not sent, yet the flow still counts as attributed with exact quality.
  const Case cases[] = {
      {"exact without pid", std::nullopt, AttributionQuality::exact, false, nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE,
       false},
      {"pid past 32 bits", 4'294'967'296, AttributionQuality::exact, false, nolt::v1::EVIDENCE_QUALITY_EXACT, true},
      {"negative pid", -1, AttributionQuality::partial, false, nolt::v1::EVIDENCE_QUALITY_CORRELATED, true},
      {"unavailable", 7, AttributionQuality::unavailable, true, nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flow holds its identity through a shared handle, so changes go through edit(). Each case
    // sets both fields, and nothing of the case before it decides the result.
    flow.application.edit().processID = c.pid;
    flow.application.edit().attribution = c.attribution;
    const auto env = envelopeOf(flow);
    EXPECT_EQ(env.network().application().has_process_id(), c.hasPid);
    EXPECT_EQ(env.network().application_quality(), c.quality);
    EXPECT_EQ(env.capabilities().application_attribution(), c.attributed);
  }
  // 70000 is above any real port but fits the 32-bit field, so it must pass unchanged; 2^40 must
  // stop at the field's maximum and not wrap to 0.
  for (const auto& [port, wire] : std::vector<std::pair<std::int64_t, std::uint32_t>>{
           {-1, 0}, {0, 0}, {70000, 70000}, {std::int64_t{1} << 40, 4'294'967'295u}}) {
    flow.destination.port = port;
    EXPECT_EQ(envelopeOf(flow).network().destination().port(), wire) << port;
  }
}

// Covers the largest 64-bit number and the one after it, a text without digits, and numeric
// characters that are not ASCII digits, which refuse the whole text even when a plain digit
// follows.
TEST(Envelope, AutonomousSystemTextKeepsOnlyItsDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> number;
  };
  // clang-format off
  const Case cases[] = {
      {"AS13335", 13335},
      {"AS 64500", 64500},
      {"AS", std::nullopt},
      {"AS18446744073709551615", 18446744073709551615u},
      {"AS18446744073709551616", std::nullopt},
      {"AS\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic digits are numeric but not ASCII
      {"AS\xC2\xBD" "1", std::nullopt},      // a vulgar fraction is numeric too
      {"-5", 5},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autonomousSystemNumberFromText(c.text), c.number);
  }
  // The same rule seen through an envelope: without a text the field is absent, not 0, and with
  // one the parsed number is sent.
  NetworkFlow flow = *networkFlowFromCapturedEvent(event(), identity());
  EXPECT_FALSE(envelopeOf(flow).network().destination().has_autonomous_system_number());
  flow.destination.autonomousSystemNumber = "AS 64500";
  EXPECT_EQ(envelopeOf(flow).network().destination().autonomous_system_number(), 64500u);
}

TEST(Envelope, TwoConversionsDifferOnlyInIdentifierAndClock) {
  const NetworkFlow flow = *networkFlowFromCapturedEvent(event(), identity());
  auto a = observationEnvelope(flow);
  auto b = observationEnvelope(flow);
  EXPECT_NE(a.observation_id(), b.observation_id());
  // The canonical text is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.observation_id().size(), 36u);
  const auto parsed = parseUuidText(a.observation_id());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(uuidText(*parsed), a.observation_id()) << "upper-case canonical form";
  EXPECT_EQ(parsed->version(), 4);
  // Two readings of a monotonic clock may be equal but cannot run backwards, hence no strict
  // comparison.
  EXPECT_LE(a.monotonic_time_ns(), b.monotonic_time_ns());
  // Once the two fields expected to differ are made equal, comparing the encoded bytes covers the
  // remaining ones without naming them.
  b.set_observation_id(a.observation_id());
  b.set_monotonic_time_ns(a.monotonic_time_ns());
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
}

// One kept envelope filled with flow after flow encodes each as a fresh one
// does: nothing an earlier flow set stays behind for a later one that leaves
// it out, nor anything of another payload the envelope held before.
TEST(Envelope, AKeptEnvelopeRefilledEncodesAsAFreshOne) {
  // Together with what event() and identity() set, this flow has a value for each optional text
  // fillIdentity and fillDestination can clear, so a clear that is missing shows up in a later
  // step.
  NetworkFlow full = *networkFlowFromCapturedEvent(event(), identity());
  ApplicationIdentity& app = full.application.edit();
  app.stableID = "org.example.curl";
  app.bundleIdentifier = "org.example.curl.bundle";
  app.processInstanceID = "42:7";
  app.version = "8.1";
  app.signingIdentifier = "curl";
  app.teamIdentifier = "TEAM";
  full.destination.countryCode = "NL";
  full.destination.autonomousSystemNumber = "64500";
  // Leaves the optional texts, the process identifier and the event kind unset, and takes the
  // other protocol and direction, so that little of the full flow may survive the refill.
  NetworkFlow bare;
  bare.id = full.id;
  bare.timestamp = full.timestamp;
  bare.destination.ipAddress = "198.51.100.7";
  bare.destination.port = 53;
  bare.transportProtocol = NetworkTransportProtocol::udp;
  bare.direction = FlowDirection::inbound;
  // Has the same fields set as the full flow but with other values, which tests overwriting rather
  // than clearing.
  NetworkFlow other = full;
  other.application.edit().executablePath = "/usr/bin/wget";
  other.destination.domain = "example.org";
  other.bytesSent = 9;
  struct Step {
    const char* what;
    const NetworkFlow* flow;
  };
  // The order matters: full before bare finds values left behind, bare before full finds fields
  // not set again after a clear, and the last bare flow repeats the check on an envelope already
  // reused several times.
  const Step steps[] = {{"every field", &full},
                        {"none after all", &bare},
                        {"every field again", &full},
                        {"others changed", &other},
                        {"none again", &bare}};
  nolt::v1::ObservationEnvelope kept;
  // Starts with a file payload, so the first step must also switch the envelope to the network
  // payload.
  kept.mutable_file()->set_path("/tmp/f");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fillObservationEnvelope(*step.flow, kept);
    nolt::v1::ObservationEnvelope fresh = envelopeOf(*step.flow);
    // The kept envelope got a random identifier and the real clock; both are copied over so that
    // the bytes can be equal.
    fresh.set_observation_id(kept.observation_id());
    fresh.set_monotonic_time_ns(kept.monotonic_time_ns());
    EXPECT_EQ(kept.SerializeAsString(), fresh.SerializeAsString());
  }
}

TEST(Envelope, WithoutAnEventKindTheStateDecides) {
  NetworkFlow flow = *networkFlowFromCapturedEvent(event(), identity());
  // A flow from a captured event carries a recorded kind, which would win over the state, so it
  // has to be removed first.
  flow.observationEventKind.reset();
  for (const auto& [state, kind] : std::vector<std::pair<ConnectionState, int>>{{ConnectionState::connecting, 1},
                                                                                {ConnectionState::established, 2},
                                                                                {ConnectionState::closed, 3},
                                                                                {ConnectionState::failed, 4}}) {
    flow.state = state;
    EXPECT_EQ(envelopeOf(flow).network().event_kind(), kind);
  }
  // A signed count can be negative in the model; on the wire it must become 0 and not wrap to a
  // huge number.
  flow.bytesReceived = -5;
  EXPECT_EQ(envelopeOf(flow).network().bytes_received(), 0u);
}

TEST(FlowTimes, SaturateAtTheEndsOfTheRange) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  // Near the end of the range two different inputs meet at the same saturated time instead of
  // overflowing.
  EXPECT_EQ(timestampFromUnixMs(max), timestampFromUnixMs(max - 1));
  EXPECT_GT(timestampFromUnixMs(max), timestampFromUnixMs(0));
  // An overflow that wrapped could turn the earliest input into a late time, so the order against
  // 0 is what is checked.
  EXPECT_LT(timestampFromUnixMs(std::numeric_limits<std::int64_t>::min()), timestampFromUnixMs(0));
  // Times before 1970 must survive the round trip to the millisecond, here 1.5 seconds before the
  // epoch.
  EXPECT_EQ(unixMsFromTimestamp(timestampFromUnixMs(-1'500)), -1'500);
}

}  // namespace
}  // namespace nolt_app
