/*
 * Turns captured flow events into NetworkFlow values, and those into the observation envelopes the
 * core ingests. An event passes through networkFlowFromCapturedEvent once, which refuses it if its
 * identifier does not parse and narrows its values to the model's types. The three public envelope
 * functions all end in fillEnvelope, which delegates the nested identity and destination to
 * helpers of their own. Nothing is remembered between calls; what carries over is the caller's
 * envelope, so the helpers must overwrite or clear whatever an earlier flow may have left in it.
 */
#include "app/bridge/flow_conversion.h"

#include <QList>
#include <QString>
#include <limits>

#include "app/bridge/executor.h"
#include "app/model/uuid_text.h"

namespace nolt_app {

namespace {

// The wire counts bytes unsigned while the model counts them signed, so this is the largest count
// both can hold.
constexpr std::uint64_t kMaxSignedCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The largest value a 32-bit unsigned wire field holds. It bounds process identifiers in
// fillIdentity as well as ports.
constexpr std::int64_t kMaxPort = 4'294'967'295;
constexpr std::uint32_t kSchemaVersion = 1;

// The minimum is taken before the cast: casting 2^64-1 directly would give -1, which fillEnvelope
// would then send as 0 bytes.
std::int64_t cappedCount(std::uint64_t count) { return static_cast<std::int64_t>(std::min(count, kMaxSignedCount)); }

// Takes the plain number rather than the enum, so a kind this build has no name for, such as 9,
// falls to the default and counts as established.
ConnectionState stateOfEventKind(std::int32_t kind) {
  switch (kind) {
    case nolt::v1::FLOW_EVENT_KIND_OPENED:
    case nolt::v1::FLOW_EVENT_KIND_ATTEMPTED: return ConnectionState::connecting;
    case nolt::v1::FLOW_EVENT_KIND_CLOSED: return ConnectionState::closed;
    case nolt::v1::FLOW_EVENT_KIND_FAILED: return ConnectionState::failed;
    default: return ConnectionState::established;
  }
}

// Not an exact inverse of stateOfEventKind: an attempted event becomes connecting, which comes
// back here as opened. That is why a captured flow keeps its original kind beside its state.
nolt::v1::FlowEventKind eventKindOfState(ConnectionState state) {
  switch (state) {
    case ConnectionState::connecting: return nolt::v1::FLOW_EVENT_KIND_OPENED;
    case ConnectionState::established: return nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    case ConnectionState::closed: return nolt::v1::FLOW_EVENT_KIND_CLOSED;
    case ConnectionState::failed: return nolt::v1::FLOW_EVENT_KIND_FAILED;
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers can warn when a new state is left out.
  return nolt::v1::FLOW_EVENT_KIND_STATISTICS;
}

nolt::v1::SigningStatus wireSigningStatus(SigningStatus status) {
  switch (status) {
    case SigningStatus::trusted: return nolt::v1::SIGNING_STATUS_TRUSTED;
    case SigningStatus::unsigned_: return nolt::v1::SIGNING_STATUS_UNSIGNED;
    case SigningStatus::invalid: return nolt::v1::SIGNING_STATUS_INVALID;
    case SigningStatus::unknown: return nolt::v1::SIGNING_STATUS_UNSPECIFIED;
  }
  return nolt::v1::SIGNING_STATUS_UNSPECIFIED;
}

// A kept envelope is filled again field by field rather than cleared: a
// cleared message lets go of its nested messages and texts, which the next
// flow would allocate anew. So every field a flow may leave out is cleared
// when it does.
template <typename Clear>
void setOrClear(const std::optional<std::string>& value, std::string* field, Clear clear) {
  // The caller's mutable_ call has already marked a field with presence as set. Without the clear
  // in the other branch, a missing value would go out as a present but empty text.
  if (value) {
    field->assign(*value);
  } else {
    clear();
  }
}

void fillIdentity(const ApplicationIdentity& a, nolt::v1::ApplicationIdentity& m) {
  // Unlike the optional texts below, a missing stable identifier is written as an empty text,
  // which also overwrites the one of an earlier flow.
  m.set_stable_id(a.stableID.value_or(""));
  m.set_display_name(a.name);
  setOrClear(a.bundleIdentifier, m.mutable_bundle_id(), [&] { m.clear_bundle_id(); });
  setOrClear(a.processInstanceID, m.mutable_process_instance_id(), [&] { m.clear_process_instance_id(); });
  setOrClear(a.executablePath, m.mutable_executable_path(), [&] { m.clear_executable_path(); });
  setOrClear(a.version, m.mutable_version(), [&] { m.clear_version(); });
  setOrClear(a.signingIdentifier, m.mutable_signing_identifier(), [&] { m.clear_signing_identifier(); });
  setOrClear(a.teamIdentifier, m.mutable_team_identifier(), [&] { m.clear_team_identifier(); });
  // An identifier outside the 32-bit range is left out, not clamped, since a clamped number could
  // name another process. A bare cast would turn 4294967296 into 0.
  if (a.processID && *a.processID >= 0 && *a.processID <= kMaxPort) {
    m.set_process_id(static_cast<std::uint32_t>(*a.processID));
  } else {
    m.clear_process_id();
  }
  m.set_signing_status(wireSigningStatus(a.signingStatus));
  // The number is carried over as it is, so the model's signature kinds must keep the same numbers
  // as the wire's.
  m.set_signature_kind(static_cast<nolt::v1::SignatureKind>(a.signatureKind));
}

void fillDestination(const Destination& d, nolt::v1::Destination& m) {
  m.set_ip_address(d.ipAddress);
  // Clamped before narrowing, so that -1 becomes 0 and 2^40 becomes 4294967295 instead of
  // wrapping. The bound is that of the wire field, so 70000 passes unchanged.
  m.set_port(static_cast<std::uint32_t>(std::clamp<std::int64_t>(d.port, 0, kMaxPort)));
  setOrClear(d.domain, m.mutable_hostname(), [&] { m.clear_hostname(); });
  setOrClear(d.countryCode, m.mutable_country_code(), [&] { m.clear_country_code(); });
  std::optional<std::uint64_t> asn;
  // A text that yields no number is treated like a missing one: the field is cleared, and the text
  // itself is not sent.
  if (d.autonomousSystemNumber) asn = autonomousSystemNumberFromText(*d.autonomousSystemNumber);
  if (asn) {
    m.set_autonomous_system_number(*asn);
  } else {
    m.clear_autonomous_system_number();
  }
}

// Writes the identifier's upper-case text into a kept string, whose storage
// the next envelope reuses.
void setUuidText(const nolt_shared::Uuid& id, std::string& out) {
  nolt_shared::Uuid::Text text;
  id.write_text(text);
  out.assign(text.data(), text.size());
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Exact attribution counts only with a process identifier. Its presence is what matters, not its
// range: with 4294967296 the quality stays exact although fillIdentity leaves the identifier out.
nolt::v1::EvidenceQuality applicationQuality(const ApplicationIdentity& a) {
  switch (a.attribution) {
    case AttributionQuality::exact:
      return a.processID ? nolt::v1::EVIDENCE_QUALITY_EXACT : nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE;
    case AttributionQuality::partial: return nolt::v1::EVIDENCE_QUALITY_CORRELATED;
    case AttributionQuality::unavailable: return nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE;
  }
  return nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE;
}

}  // namespace

std::optional<std::uint64_t> autonomousSystemNumberFromText(std::string_view text) {
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::uint64_t number = 0;
  bool any = false;
  // Walks whole code points, so that a numeric character outside the 16-bit range is judged as one
  // character and not as two surrogates.
  for (const char32_t c : s.toUcs4()) {
    // Letters, spaces and signs are skipped wherever they stand, so "AS 64500" gives 64500 and
    // "-5" gives 5. Other numeric characters go on to the next check and refuse the text.
    if (!QChar::isDigit(c) && !QChar::isNumber(c)) continue;
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    // Tested before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits, while a 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    any = true;
  }
  // Tells a text without digits from one whose number is zero: "AS" gives nothing, "AS0" gives 0.
  if (!any) return std::nullopt;
  return number;
}

std::optional<NetworkFlow> networkFlowFromCapturedEvent(const nolt::macos::v1::CapturedFlowEvent& event,
                                                        const SharedIdentity& application) {
  auto id = parseUuidText(event.id());
  if (!id) return std::nullopt;
  NetworkFlow flow;
  flow.id = *id;
  flow.timestamp = timestampFromUnixMs(event.timestamp_unix_ms());
  // This function sees one event alone, so the event's own time is the earliest it can give.
  flow.firstSeen = flow.timestamp;
  flow.application = application;
  // A host name that merely repeats the address is no domain. One that is present but empty still
  // becomes an empty domain if the address is not empty.
  if (event.has_remote_hostname() && event.remote_hostname() != event.remote_address()) {
    flow.destination.domain = event.remote_hostname();
  }
  flow.destination.ipAddress = event.remote_address();
  flow.destination.port = event.remote_port();
  // Anything other than UDP becomes TCP, an unspecified protocol included; likewise any direction
  // but inbound becomes outbound.
  flow.transportProtocol = event.transport_protocol() == nolt::v1::TRANSPORT_PROTOCOL_UDP
                               ? NetworkTransportProtocol::udp
                               : NetworkTransportProtocol::tcp;
  flow.direction =
      event.direction() == nolt::v1::FLOW_DIRECTION_INBOUND ? FlowDirection::inbound : FlowDirection::outbound;
  flow.bytesSent = cappedCount(event.bytes_sent());
  flow.bytesReceived = cappedCount(event.bytes_received());
  flow.state = stateOfEventKind(event.event_kind());
  // Kept beside the state, which is coarser, so that fillEnvelope can send the same kind on, even
  // an unknown one.
  flow.observationEventKind = static_cast<FlowEventKind>(event.event_kind());
  return flow;
}

namespace {

void fillEnvelope(const NetworkFlow& flow, const nolt_shared::Uuid& observationID, std::uint64_t monotonicTimeNs,
                  nolt::v1::ObservationEnvelope& envelope) {
  // An envelope that already holds a network payload keeps its nested messages for reuse. For it
  // nothing is reset here, so a field added below must be written or cleared for each flow.
  if (envelope.payload_case() != nolt::v1::ObservationEnvelope::kNetwork) envelope.Clear();
  envelope.set_schema_version(kSchemaVersion);
  setUuidText(observationID, *envelope.mutable_observation_id());
  envelope.set_wall_time_unix_ms(unixMsFromTimestamp(flow.timestamp));
  envelope.set_monotonic_time_ns(monotonicTimeNs);
  envelope.set_platform(nolt::v1::PLATFORM_MACOS);
  envelope.set_collector_version(kNetworkCollectorVersion);

  const ApplicationIdentity& app = flow.application;
  // These flags are set to false as well as to true, which keeps a reused envelope from claiming
  // what only the previous flow had.
  auto* caps = envelope.mutable_capabilities();
  caps->set_network_metadata(true);
  caps->set_application_attribution(app.processID.has_value());
  caps->set_exact_byte_counters(true);
  caps->set_domain_attribution(flow.destination.domain.has_value());
  caps->set_application_signature(app.signingStatus != SigningStatus::unknown);
  caps->set_executable_path(app.executablePath.has_value());
  caps->set_inbound_flows(true);

  auto* network = envelope.mutable_network();
  setUuidText(flow.id, *network->mutable_flow_id());
  fillIdentity(app, *network->mutable_application());
  fillDestination(flow.destination, *network->mutable_destination());
  network->set_transport_protocol(flow.transportProtocol == NetworkTransportProtocol::udp
                                      ? nolt::v1::TRANSPORT_PROTOCOL_UDP
                                      : nolt::v1::TRANSPORT_PROTOCOL_TCP);
  network->set_direction(flow.direction == FlowDirection::inbound ? nolt::v1::FLOW_DIRECTION_INBOUND
                                                                  : nolt::v1::FLOW_DIRECTION_OUTBOUND);
  // The recorded kind wins over the state, which decides only for a flow that has no kind.
  network->set_event_kind(flow.observationEventKind ? static_cast<nolt::v1::FlowEventKind>(*flow.observationEventKind)
                                                    : eventKindOfState(flow.state));
  // Negative counts become 0; a direct cast would turn -5 into a number close to 2^64.
  network->set_bytes_sent(static_cast<std::uint64_t>(std::max<std::int64_t>(0, flow.bytesSent)));
  network->set_bytes_received(static_cast<std::uint64_t>(std::max<std::int64_t>(0, flow.bytesReceived)));
  network->set_counter_semantics(nolt::v1::COUNTER_SEMANTICS_CUMULATIVE);
  network->set_application_quality(applicationQuality(app));
  network->set_hostname_quality(flow.destination.domain ? nolt::v1::EVIDENCE_QUALITY_EXACT
                                                        : nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE);
}

}  // namespace

// The identifier and clock reading come from the caller, so equal arguments give equal envelopes.
nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow, const nolt_shared::Uuid& observationID,
                                                  std::uint64_t monotonicTimeNs) {
  nolt::v1::ObservationEnvelope envelope;
  fillEnvelope(flow, observationID, monotonicTimeNs, envelope);
  return envelope;
}

nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow) {
  nolt::v1::ObservationEnvelope envelope;
  fillObservationEnvelope(flow, envelope);
  return envelope;
}

void fillObservationEnvelope(const NetworkFlow& flow, nolt::v1::ObservationEnvelope& envelope) {
  // The generator's result may be empty, in which case a default Uuid is used and filling goes on.
  auto id = nolt_shared::Uuid::frequent_v4();
  fillEnvelope(flow, id ? *id : nolt_shared::Uuid{}, static_cast<std::uint64_t>(clockNowNs(TimeBase::monotonic)),
               envelope);
}

}  // namespace nolt_app
