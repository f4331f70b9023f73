/*
 * Decodes the bytes of one observation into the domain envelope. decode_observation limits the
 * size, checks the wire shape, parses into an arena on the stack and hands the message to
 * convert_envelope, which picks a payload converter by the oneof member. Converters return at the
 * first field that fails, so the order of their checks decides which error a caller sees. Only
 * identity enumerations and host inventory contents are lenient; other enumeration numbers must be
 * known. parse_ip_address is also used by the host inventory conversion.
 */
#include "core/schema/observation_codec.h"

#include <cstddef>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "core/schema/wire_reader.h"
#include "nolt/v1/observation.pb.h"
#include "shared/base/utf8.h"

namespace nolt_schema {

namespace {

using nolt_shared::err;
using nolt_shared::Result;
namespace v1 = nolt::v1;

// Every step that can fail shares this error type, so a caller passes an error up by moving it
// into its own result.
template <typename T>
using Checked = Result<T, SchemaError>;

// Not a limit on the message: when the parts outgrow this block, the arena takes more memory from
// the heap.
constexpr std::size_t kParseBlockBytes = 2048;  // a typical flow envelope's parts, with room

// Built from the message descriptor on the first call and reused after that. Initialization of a
// function-local static is thread-safe, so concurrent first calls build it once.
const wire::WireShape& envelope_shape() {
  static const wire::WireShape shape(*v1::ObservationEnvelope::descriptor());
  return shape;
}

// The field name is used only for the error, so that it tells which identifier was bad.
Checked<nolt_shared::Uuid> parse_uuid(std::string_view field, const std::string& text) {
  auto id = nolt_shared::Uuid::parse(text);
  if (!id) return err(SchemaError::invalid_uuid(field, text));
  return *id;
}

// Maps a wire number by the enumeration's table; 0 and unknown numbers fail.
template <typename E>
Checked<E> map_enum(std::string_view field, int wire) {
  const auto value = domain::from_wire<E>(static_cast<std::int32_t>(wire));
  if (!value) return err(SchemaError::invalid_enum(field, static_cast<std::int32_t>(wire)));
  return *value;
}

// The two identity enumerations never fail: unknown numbers read as unknown.
template <typename E>
E map_lenient(int wire) {
  // E must have a member named unknown, which limits this to enumerations that define one.
  return domain::from_wire<E>(static_cast<std::int32_t>(wire)).value_or(E::unknown);
}

// Decides by the flag, not by the value: a process id sent as 0 is kept as 0, and one that was not
// sent becomes nullopt.
template <typename T>
std::optional<T> opt(bool present, const T& value) {
  return present ? std::optional<T>(value) : std::nullopt;
}

// Shared by the application, hostname and process qualities, so errors for these fields all carry
// this one name.
constexpr std::string_view kEvidenceQuality = "evidence_quality";

// Has no failing path, so it returns a plain value: text is taken as sent and the two signing
// enumerations fall back to unknown.
domain::ApplicationIdentity convert_identity(const v1::ApplicationIdentity& w) {
  domain::ApplicationIdentity a;
  a.stable_id = w.stable_id();
  a.display_name = opt(w.has_display_name(), w.display_name());
  a.bundle_id = opt(w.has_bundle_id(), w.bundle_id());
  a.process_id = opt(w.has_process_id(), w.process_id());
  a.process_instance_id = opt(w.has_process_instance_id(), w.process_instance_id());
  a.executable_path = opt(w.has_executable_path(), w.executable_path());
  a.signing_status = map_lenient<domain::SigningStatus>(w.signing_status());
  a.signature_kind = map_lenient<domain::SignatureKind>(w.signature_kind());
  a.signing_identifier = opt(w.has_signing_identifier(), w.signing_identifier());
  a.team_identifier = opt(w.has_team_identifier(), w.team_identifier());
  a.binary_identifier = opt(w.has_binary_identifier(), w.binary_identifier());
  a.version = opt(w.has_version(), w.version());
  a.signer_name = opt(w.has_signer_name(), w.signer_name());
  a.windows_package_family_name = opt(w.has_windows_package_family_name(), w.windows_package_family_name());
  a.windows_app_user_model_id = opt(w.has_windows_app_user_model_id(), w.windows_app_user_model_id());
  return a;
}

Checked<domain::Destination> convert_destination(const v1::Destination& w) {
  auto address = parse_ip_address(w.ip_address());
  if (!address) return err(std::move(address.error()));
  // Must come before the cast to 16 bits, which would turn 65536 into 0. 65535 is the largest port
  // accepted and 0 passes.
  if (w.port() > 65535) return err(SchemaError::invalid_port(w.port()));
  domain::Destination d;
  d.hostname = opt(w.has_hostname(), w.hostname());
  d.ip_address = *address;
  d.port = static_cast<std::uint16_t>(w.port());
  d.country_code = opt(w.has_country_code(), w.country_code());
  d.autonomous_system_number = opt(w.has_autonomous_system_number(), w.autonomous_system_number());
  return d;
}

Checked<domain::ObservationPayload> convert_network(const v1::NetworkObservation& w) {
  // An unset destination reads as a default instance, so without this check it would be reported
  // as a fault in one of its fields and not as missing.
  if (!w.has_destination()) return err(SchemaError::missing_field("network.destination"));
  domain::NetworkObservation o;
  auto destination = convert_destination(w.destination());
  if (!destination) return err(std::move(destination.error()));
  o.destination = std::move(*destination);
  auto flow_id = parse_uuid("flow_id", w.flow_id());
  if (!flow_id) return err(std::move(flow_id.error()));
  o.flow_id = *flow_id;
  // The application is optional for network traffic, whereas a process observation without one is
  // refused.
  if (w.has_application()) o.application = convert_identity(w.application());

  // Each of these enumerations has to be set by the sender, because 0 is what an unset field reads
  // as and map_enum refuses it. All are checked before any is stored in o.
  auto transport = map_enum<domain::TransportProtocol>("network.transport_protocol", w.transport_protocol());
  if (!transport) return err(std::move(transport.error()));
  auto direction = map_enum<domain::FlowDirection>("network.direction", w.direction());
  if (!direction) return err(std::move(direction.error()));
  auto event_kind = map_enum<domain::FlowEventKind>("network.event_kind", w.event_kind());
  if (!event_kind) return err(std::move(event_kind.error()));
  auto semantics = map_enum<domain::CounterSemantics>("network.counter_semantics", w.counter_semantics());
  if (!semantics) return err(std::move(semantics.error()));
  auto app_quality = map_enum<domain::EvidenceQuality>(kEvidenceQuality, w.application_quality());
  if (!app_quality) return err(std::move(app_quality.error()));
  auto host_quality = map_enum<domain::EvidenceQuality>(kEvidenceQuality, w.hostname_quality());
  if (!host_quality) return err(std::move(host_quality.error()));

  o.transport_protocol = *transport;
  o.direction = *direction;
  o.event_kind = *event_kind;
  o.bytes_sent = w.bytes_sent();
  o.bytes_received = w.bytes_received();
  o.counter_semantics = *semantics;
  o.application_quality = *app_quality;
  o.hostname_quality = *host_quality;
  return domain::ObservationPayload(std::move(o));
}

Checked<domain::ObservationPayload> convert_process(const v1::ProcessObservation& w) {
  // Comes before the application check, so a message that lacks both reports process.event_kind.
  auto kind = map_enum<domain::ProcessEventKind>("process.event_kind", w.event_kind());
  if (!kind) return err(std::move(kind.error()));
  if (!w.has_application()) return err(SchemaError::missing_field("process.application"));
  domain::ProcessObservation o;
  o.event_kind = *kind;
  o.application = convert_identity(w.application());
  o.parent_process_id = opt(w.has_parent_process_id(), w.parent_process_id());
  return domain::ObservationPayload(std::move(o));
}

// The identifier, kind and quality are checked before the result is built; after that nothing can
// fail.
Checked<domain::ObservationPayload> convert_file(const v1::FileObservation& w) {
  auto event_id = parse_uuid("file.event_id", w.event_id());
  if (!event_id) return err(std::move(event_id.error()));
  auto kind = map_enum<domain::FileEventKind>("file.event_kind", w.event_kind());
  if (!kind) return err(std::move(kind.error()));
  auto quality = map_enum<domain::EvidenceQuality>(kEvidenceQuality, w.process_quality());
  if (!quality) return err(std::move(quality.error()));
  domain::FileObservation o;
  o.event_id = *event_id;
  // Has no presence flag, unlike the process id below, so an unset value arrives as empty text.
  // The same holds for executable_path.
  o.process_instance_id = w.process_instance_id();
  o.process_id = opt(w.has_process_id(), w.process_id());
  o.event_kind = *kind;
  o.path = w.path();
  o.destination_path = opt(w.has_destination_path(), w.destination_path());
  o.file_size = opt(w.has_file_size(), w.file_size());
  o.process_quality = *quality;
  o.executable_path = w.executable_path();
  o.signing_identifier = opt(w.has_signing_identifier(), w.signing_identifier());
  o.team_identifier = opt(w.has_team_identifier(), w.team_identifier());
  o.is_platform_binary = w.is_platform_binary();
  o.path_was_truncated = w.path_was_truncated();
  return domain::ObservationPayload(std::move(o));
}

// One unreadable address refuses the whole observation, unlike the host inventory, where a bad
// address is dropped and counted. An empty address list is accepted.
Checked<domain::ObservationPayload> convert_dns(const v1::DnsObservation& w) {
  domain::DnsObservation o;
  o.addresses.reserve(static_cast<std::size_t>(w.addresses_size()));
  for (const std::string& text : w.addresses()) {
    auto address = parse_ip_address(text);
    if (!address) return err(std::move(address.error()));
    o.addresses.push_back(*address);
  }
  auto quality = map_enum<domain::EvidenceQuality>(kEvidenceQuality, w.process_quality());
  if (!quality) return err(std::move(quality.error()));
  o.query_name = w.query_name();
  o.process_instance_id = opt(w.has_process_instance_id(), w.process_instance_id());
  o.process_quality = *quality;
  return domain::ObservationPayload(std::move(o));
}

// The address is the only field checked. The optional country code and system number are passed on
// as sent, and the source may be empty.
Checked<domain::ObservationPayload> convert_enrichment(const v1::DestinationEnrichment& w) {
  auto address = parse_ip_address(w.ip_address());
  if (!address) return err(std::move(address.error()));
  domain::DestinationEnrichment o;
  o.ip_address = *address;
  o.country_code = opt(w.has_country_code(), w.country_code());
  o.autonomous_system_number = opt(w.has_autonomous_system_number(), w.autonomous_system_number());
  o.source = w.source();
  return domain::ObservationPayload(std::move(o));
}

Checked<domain::ObservationPayload> convert_payload(const v1::ObservationEnvelope& w) {
  switch (w.payload_case()) {
    case v1::ObservationEnvelope::kNetwork: return convert_network(w.network());
    case v1::ObservationEnvelope::kProcess: return convert_process(w.process());
    case v1::ObservationEnvelope::kFile: return convert_file(w.file());
    case v1::ObservationEnvelope::kDns: return convert_dns(w.dns());
    case v1::ObservationEnvelope::kDestinationEnrichment: return convert_enrichment(w.destination_enrichment());
    // This converter returns a HostInventory and not a payload, so the result is unwrapped and
    // wrapped again here. An inventory with dropped items still succeeds; only its status and
    // count show the loss.
    case v1::ObservationEnvelope::kHostInventory: {
      auto inventory = host::convert_host_inventory(w.host_inventory());
      if (!inventory) return err(std::move(inventory.error()));
      return domain::ObservationPayload(std::move(*inventory));
    }
    // Leaves the switch for the shared error below, which also covers any case value not listed
    // here.
    case v1::ObservationEnvelope::PAYLOAD_NOT_SET: break;
  }
  return err(SchemaError::missing_field("payload"));
}

// These flags have no presence of their own, so one the collector did not send reads as false. A
// new flag needs its own line here or it keeps its default.
domain::CollectorCapabilities convert_capabilities(const v1::CollectorCapabilities& w) {
  domain::CollectorCapabilities c;
  c.network_metadata = w.network_metadata();
  c.application_attribution = w.application_attribution();
  c.exact_byte_counters = w.exact_byte_counters();
  c.domain_attribution = w.domain_attribution();
  c.application_signature = w.application_signature();
  c.executable_path = w.executable_path();
  c.process_events = w.process_events();
  c.file_events = w.file_events();
  c.inbound_flows = w.inbound_flows();
  c.enforcement = w.enforcement();
  c.destination_enrichment = w.destination_enrichment();
  c.launch_item_inventory = w.launch_item_inventory();
  c.application_inventory = w.application_inventory();
  c.process_inventory = w.process_inventory();
  c.listening_socket_inventory = w.listening_socket_inventory();
  c.process_traffic_counters = w.process_traffic_counters();
  c.network_configuration = w.network_configuration();
  c.security_posture = w.security_posture();
  c.system_extension_inventory = w.system_extension_inventory();
  c.device_management = w.device_management();
  return c;
}

// Checks the observation id, then the platform, then the payload, and builds the envelope only
// when all three hold. The schema version, both times and the collector version are passed on
// without a check.
Checked<domain::ObservationEnvelope> convert_envelope(const v1::ObservationEnvelope& w) {
  auto id = parse_uuid("observation_id", w.observation_id());
  if (!id) return err(std::move(id.error()));
  auto platform = map_enum<domain::Platform>("platform", w.platform());
  if (!platform) return err(std::move(platform.error()));
  auto payload = convert_payload(w);
  if (!payload) return err(std::move(payload.error()));
  domain::ObservationEnvelope e;
  e.schema_version = w.schema_version();
  e.observation_id = *id;
  e.wall_time_unix_ms = w.wall_time_unix_ms();
  e.monotonic_time_ns = w.monotonic_time_ns();
  e.platform = *platform;
  e.collector_version = w.collector_version();
  // When no capabilities are sent, the envelope keeps its default value, which differs from a sent
  // message with every flag false only if that default does.
  if (w.has_capabilities()) e.capabilities = convert_capabilities(w.capabilities());
  e.payload = std::move(*payload);
  return e;
}

}  // namespace

// Accepts an address with white space around it and with a zone at its end: " fe80::1%en0 " is
// trimmed to "fe80::1%en0", cut to "fe80::1" and then parsed. The zone is discarded, so addresses
// that differ only in it compare equal.
Result<nolt_shared::IpAddress, SchemaError> parse_ip_address(std::string_view text) {
  // Comes first so that trimming and parsing work on well-formed text only.
  if (!nolt_shared::is_valid_utf8(text)) return err(SchemaError::invalid_ip(text));
  // A view into the caller's text, so trimming and cutting copy nothing and leave the original
  // intact for the error below.
  std::string_view rest = nolt_shared::trim_white_space(text);
  if (const std::size_t zone = rest.find('%'); zone != std::string_view::npos) {
    rest = rest.substr(0, zone);
  }
  auto address = nolt_shared::IpAddress::parse(rest);
  // Reports the text as it was passed in, not the trimmed and cut part that failed to parse.
  if (!address) return err(SchemaError::invalid_ip(text));
  return *address;
}

// Returns an error for bad input at each stage. The input bytes are only read and must stay valid
// until the call returns.
Result<domain::ObservationEnvelope, SchemaError> decode_observation(const std::uint8_t* data, std::size_t size) {
  // Tested before anything reads the bytes, so an oversized input costs no shape check or parse. A
  // size equal to the limit is accepted.
  if (size > kMaxObservationBytes) return err(SchemaError::too_large());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Runs on the raw bytes before the protobuf parser and supplies the more specific failure text,
  // which is moved into the error.
  if (auto shape = envelope_shape().check(bytes); !shape) {
    return err(SchemaError::decode_failed(std::move(shape.error())));
  }
  // The wire message lives only for the conversion: its parts come from a
  // block on the stack instead of one heap allocation each.
  alignas(std::max_align_t) char block[kParseBlockBytes];
  // The block must stay declared before the arena: locals are destroyed in reverse order, so the
  // arena is gone before the memory it uses.
  google::protobuf::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof block;
  google::protobuf::Arena arena(options);
  // The arena owns this message, so it must not be deleted; it goes away with the arena on every
  // return path.
  auto* wire = google::protobuf::Arena::CreateMessage<v1::ObservationEnvelope>(&arena);
  // The shape check refuses everything the runtime would; this is a backstop.
  if (!wire->ParseFromArray(data, static_cast<int>(size))) {
    return err(SchemaError::decode_failed(std::string(wire::kDecodeFailurePrefix) +
                                          "not a valid ObservationEnvelope message"));
  }
  // The result must own its data, because the wire message and its arena end when this function
  // returns.
  return convert_envelope(*wire);
}

}  // namespace nolt_schema
