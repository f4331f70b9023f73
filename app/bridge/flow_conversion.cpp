#include "app/bridge/flow_conversion.h"

#include <QList>
#include <QString>
#include <limits>

#include "app/bridge/executor.h"
#include "app/model/uuid_text.h"

namespace nolt_app {

namespace {

constexpr std::uint64_t kMaxSignedCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::int64_t kMaxPort = 4'294'967'295;
constexpr std::uint32_t kSchemaVersion = 1;

std::int64_t cappedCount(std::uint64_t count) { return static_cast<std::int64_t>(std::min(count, kMaxSignedCount)); }

ConnectionState stateOfEventKind(std::int32_t kind) {
  switch (kind) {
    case nolt::v1::FLOW_EVENT_KIND_OPENED:
    case nolt::v1::FLOW_EVENT_KIND_ATTEMPTED: return ConnectionState::connecting;
    case nolt::v1::FLOW_EVENT_KIND_CLOSED: return ConnectionState::closed;
    case nolt::v1::FLOW_EVENT_KIND_FAILED: return ConnectionState::failed;
    default: return ConnectionState::established;
  }
}

nolt::v1::FlowEventKind eventKindOfState(ConnectionState state) {
  switch (state) {
    case ConnectionState::connecting: return nolt::v1::FLOW_EVENT_KIND_OPENED;
    case ConnectionState::established: return nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    case ConnectionState::closed: return nolt::v1::FLOW_EVENT_KIND_CLOSED;
    case ConnectionState::failed: return nolt::v1::FLOW_EVENT_KIND_FAILED;
  }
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

nolt::v1::ApplicationIdentity wireIdentity(const ApplicationIdentity& a) {
  nolt::v1::ApplicationIdentity m;
  m.set_stable_id(a.stableID.value_or(""));
  m.set_display_name(a.name);
  if (a.bundleIdentifier) m.set_bundle_id(*a.bundleIdentifier);
  if (a.processInstanceID) m.set_process_instance_id(*a.processInstanceID);
  if (a.executablePath) m.set_executable_path(*a.executablePath);
  if (a.version) m.set_version(*a.version);
  if (a.signingIdentifier) m.set_signing_identifier(*a.signingIdentifier);
  if (a.teamIdentifier) m.set_team_identifier(*a.teamIdentifier);
  if (a.processID && *a.processID >= 0 && *a.processID <= kMaxPort) {
    m.set_process_id(static_cast<std::uint32_t>(*a.processID));
  }
  m.set_signing_status(wireSigningStatus(a.signingStatus));
  m.set_signature_kind(static_cast<nolt::v1::SignatureKind>(a.signatureKind));
  return m;
}

nolt::v1::Destination wireDestination(const Destination& d) {
  nolt::v1::Destination m;
  m.set_ip_address(d.ipAddress);
  m.set_port(static_cast<std::uint32_t>(std::clamp<std::int64_t>(d.port, 0, kMaxPort)));
  if (d.domain) m.set_hostname(*d.domain);
  if (d.countryCode) m.set_country_code(*d.countryCode);
  if (d.autonomousSystemNumber) {
    if (auto asn = autonomousSystemNumberFromText(*d.autonomousSystemNumber)) {
      m.set_autonomous_system_number(*asn);
    }
  }
  return m;
}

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
  for (const char32_t c : s.toUcs4()) {
    if (!QChar::isDigit(c) && !QChar::isNumber(c)) continue;
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    any = true;
  }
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
  flow.firstSeen = flow.timestamp;
  flow.application = application;
  if (event.has_remote_hostname() && event.remote_hostname() != event.remote_address()) {
    flow.destination.domain = event.remote_hostname();
  }
  flow.destination.ipAddress = event.remote_address();
  flow.destination.port = event.remote_port();
  flow.transportProtocol = event.transport_protocol() == nolt::v1::TRANSPORT_PROTOCOL_UDP
                               ? NetworkTransportProtocol::udp
                               : NetworkTransportProtocol::tcp;
  flow.direction =
      event.direction() == nolt::v1::FLOW_DIRECTION_INBOUND ? FlowDirection::inbound : FlowDirection::outbound;
  flow.bytesSent = cappedCount(event.bytes_sent());
  flow.bytesReceived = cappedCount(event.bytes_received());
  flow.state = stateOfEventKind(event.event_kind());
  flow.observationEventKind = static_cast<FlowEventKind>(event.event_kind());
  return flow;
}

nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow, const nolt_shared::Uuid& observationID,
                                                  std::uint64_t monotonicTimeNs) {
  nolt::v1::ObservationEnvelope envelope;
  envelope.set_schema_version(kSchemaVersion);
  envelope.set_observation_id(uuidText(observationID));
  envelope.set_wall_time_unix_ms(unixMsFromTimestamp(flow.timestamp));
  envelope.set_monotonic_time_ns(monotonicTimeNs);
  envelope.set_platform(nolt::v1::PLATFORM_MACOS);
  envelope.set_collector_version(kNetworkCollectorVersion);

  const ApplicationIdentity& app = flow.application;
  auto* caps = envelope.mutable_capabilities();
  caps->set_network_metadata(true);
  caps->set_application_attribution(app.processID.has_value());
  caps->set_exact_byte_counters(true);
  caps->set_domain_attribution(flow.destination.domain.has_value());
  caps->set_application_signature(app.signingStatus != SigningStatus::unknown);
  caps->set_executable_path(app.executablePath.has_value());
  caps->set_inbound_flows(true);

  auto* network = envelope.mutable_network();
  network->set_flow_id(uuidText(flow.id));
  *network->mutable_application() = wireIdentity(app);
  *network->mutable_destination() = wireDestination(flow.destination);
  network->set_transport_protocol(flow.transportProtocol == NetworkTransportProtocol::udp
                                      ? nolt::v1::TRANSPORT_PROTOCOL_UDP
                                      : nolt::v1::TRANSPORT_PROTOCOL_TCP);
  network->set_direction(flow.direction == FlowDirection::inbound ? nolt::v1::FLOW_DIRECTION_INBOUND
                                                                  : nolt::v1::FLOW_DIRECTION_OUTBOUND);
  network->set_event_kind(flow.observationEventKind ? static_cast<nolt::v1::FlowEventKind>(*flow.observationEventKind)
                                                    : eventKindOfState(flow.state));
  network->set_bytes_sent(static_cast<std::uint64_t>(std::max<std::int64_t>(0, flow.bytesSent)));
  network->set_bytes_received(static_cast<std::uint64_t>(std::max<std::int64_t>(0, flow.bytesReceived)));
  network->set_counter_semantics(nolt::v1::COUNTER_SEMANTICS_CUMULATIVE);
  network->set_application_quality(applicationQuality(app));
  network->set_hostname_quality(flow.destination.domain ? nolt::v1::EVIDENCE_QUALITY_EXACT
                                                        : nolt::v1::EVIDENCE_QUALITY_UNAVAILABLE);
  return envelope;
}

nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow) {
  auto id = nolt_shared::Uuid::frequent_v4();
  return observationEnvelope(flow, id ? *id : nolt_shared::Uuid{},
                             static_cast<std::uint64_t>(clockNowNs(TimeBase::monotonic)));
}

}  // namespace nolt_app
