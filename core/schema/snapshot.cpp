/*
 * Turns a CoreSnapshot into the bytes of a nolt.v1.SnapshotResponse by two routes that must agree
 * byte for byte. One fills a complete protobuf message through fill_snapshot; the other,
 * encode_snapshot, has a SnapshotWriter append each record as its own field to a string. Both
 * share the same fill overloads and fill_tail, so a record looks alike on either route. The writer
 * keeps one reusable wire message per long list and cleans it before each record, while the
 * caller's string collects the output. The pieces have to be appended in field number order,
 * because that is how protobuf serializes the complete message.
 */
#include "core/schema/snapshot.h"

#include <algorithm>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/schema/endpoint_explanation.h"
#include "nolt/v1/local_api.pb.h"

namespace nolt_api {

namespace {

namespace v1 = nolt::v1;
namespace endpoint = nolt_intelligence::endpoint;

// The core's enumerations count from 0; the wire reserves 0 for unspecified.
template <typename W, typename E>
W plus_one(E value) {
  // The enumerators of E and W have to stand in the same order, since only the number is carried
  // over: RuleState::disabled is 2 and leaves as 3. Reordering one side alone still compiles and
  // silently changes the meaning.
  return static_cast<W>(static_cast<int>(value) + 1);
}

// The text of an identifier, in a buffer the setters copy from.
struct UuidText {
  // data() points into this object, so callers hold it in a named local until the setter or adder
  // has returned.
  explicit UuidText(const nolt_shared::Uuid& id) { id.write_text(text); }
  const char* data() const { return text.data(); }
  std::size_t size() const { return text.size(); }
  nolt_shared::Uuid::Text text;
};

// A negative zero is left out of the wire like a zero; NaN is kept.
float wire_float(float value) { return value == 0.0f ? 0.0f : value; }

// Gives the raw digest bytes, not hex text. The length is passed explicitly, so a zero byte inside
// the digest does not end the string.
std::string digest_bytes(const domain::Sha256& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Makes room for n elements in advance and adds none; the field's size stays as it was.
template <typename Repeated>
void reserve(Repeated* field, std::size_t n) {
  // Protobuf counts repeated elements in an int, so a list has to stay within that range.
  field->Reserve(static_cast<int>(n));
}

}  // namespace

// Derives everything from the flow's destination address, port, transport and direction; no other
// part of the flow affects the result.
void fill_destination_context(const domain::NetworkFlow& flow, v1::DestinationContext& out) {
  const endpoint::EndpointExplanation e = endpoint::explain_endpoint(flow.destination.ip_address, flow.destination.port,
                                                                     flow.transport_protocol, flow.direction);
  out.set_address_scope(plus_one<v1::AddressScope>(e.address_scope));
  out.set_address_block_key(e.address_block_key.data(), e.address_block_key.size());
  if (e.address_block) out.set_address_block(*e.address_block);
  out.set_address_source(e.address_source.data(), e.address_source.size());
  out.set_port_role(plus_one<v1::PortRole>(e.port_role));
  // The key governs the whole service group. Without one, neither a confidence nor a source is
  // written, so a reader never sees a source for a service that was not named.
  if (e.service_key) {
    out.set_service_key(e.service_key->data(), e.service_key->size());
    if (e.service_confidence) {
      out.set_service_confidence(plus_one<v1::ExplanationConfidence>(*e.service_confidence));
    }
    out.set_service_source(e.service_source.data(), e.service_source.size());
  }
  reserve(out.mutable_caveat_keys(), e.caveat_keys.size());
  // The keys are views, hence the explicit length: nothing here relies on a terminator.
  for (std::string_view key : e.caveat_keys) out.add_caveat_keys(key.data(), key.size());
}

// A false flag takes no space on the wire, so a collector with none of these capabilities encodes
// as an empty message. A capability added to the record needs a line here too, or readers will see
// it as false.
void fill(const domain::CollectorCapabilities& c, v1::CollectorCapabilities& out) {
  out.set_network_metadata(c.network_metadata);
  out.set_application_attribution(c.application_attribution);
  out.set_exact_byte_counters(c.exact_byte_counters);
  out.set_domain_attribution(c.domain_attribution);
  out.set_application_signature(c.application_signature);
  out.set_executable_path(c.executable_path);
  out.set_process_events(c.process_events);
  out.set_file_events(c.file_events);
  out.set_inbound_flows(c.inbound_flows);
  out.set_enforcement(c.enforcement);
  out.set_destination_enrichment(c.destination_enrichment);
  out.set_launch_item_inventory(c.launch_item_inventory);
  out.set_application_inventory(c.application_inventory);
  out.set_process_inventory(c.process_inventory);
  out.set_listening_socket_inventory(c.listening_socket_inventory);
  out.set_process_traffic_counters(c.process_traffic_counters);
  out.set_network_configuration(c.network_configuration);
  out.set_security_posture(c.security_posture);
  out.set_system_extension_inventory(c.system_extension_inventory);
  out.set_device_management(c.device_management);
}

// Each optional is tested for having a value, not for what the value is. A process id of 0 is
// therefore written as present and stays distinct from an unknown one.
void fill(const domain::ApplicationIdentity& a, v1::ApplicationIdentity& out) {
  out.set_stable_id(a.stable_id);
  if (a.display_name) out.set_display_name(*a.display_name);
  if (a.bundle_id) out.set_bundle_id(*a.bundle_id);
  if (a.process_id) out.set_process_id(*a.process_id);
  if (a.process_instance_id) out.set_process_instance_id(*a.process_instance_id);
  if (a.executable_path) out.set_executable_path(*a.executable_path);
  // domain::to_wire supplies the wire number here and for the signature kind, so plus_one must not
  // be applied on top; the cast only changes the type.
  out.set_signing_status(static_cast<v1::SigningStatus>(domain::to_wire(a.signing_status)));
  if (a.signing_identifier) out.set_signing_identifier(*a.signing_identifier);
  if (a.team_identifier) out.set_team_identifier(*a.team_identifier);
  if (a.binary_identifier) out.set_binary_identifier(*a.binary_identifier);
  if (a.version) out.set_version(*a.version);
  out.set_signature_kind(static_cast<v1::SignatureKind>(domain::to_wire(a.signature_kind)));
  if (a.signer_name) out.set_signer_name(*a.signer_name);
  if (a.windows_package_family_name) out.set_windows_package_family_name(*a.windows_package_family_name);
  if (a.windows_app_user_model_id) out.set_windows_app_user_model_id(*a.windows_app_user_model_id);
}

void fill(const domain::Destination& d, v1::Destination& out) {
  if (d.hostname) out.set_hostname(*d.hostname);
  // The address travels as text. An IPv4-mapped one keeps its form, for example ::ffff:10.0.0.1.
  out.set_ip_address(d.ip_address.to_string());
  out.set_port(d.port);
  if (d.country_code) out.set_country_code(*d.country_code);
  if (d.autonomous_system_number) out.set_autonomous_system_number(*d.autonomous_system_number);
}

void fill(const domain::NetworkFlow& f, v1::NetworkFlow& out) {
  const UuidText id(f.id);
  out.set_id(id.data(), id.size());
  out.set_first_seen_unix_ms(f.first_seen_unix_ms);
  out.set_last_seen_unix_ms(f.last_seen_unix_ms);
  // Only the application can be missing. Calling mutable_destination and mutable_capabilities
  // makes those two present even when all their values are defaults, and the reuse in
  // Scratch<v1::NetworkFlow> counts on that. Making either conditional means changing the matching
  // give(true) there.
  if (f.application) fill(*f.application, *out.mutable_application());
  fill(f.destination, *out.mutable_destination());
  out.set_transport_protocol(plus_one<v1::TransportProtocol>(f.transport_protocol));
  out.set_direction(plus_one<v1::FlowDirection>(f.direction));
  out.set_bytes_sent(f.bytes_sent);
  out.set_bytes_received(f.bytes_received);
  out.set_state(plus_one<v1::FlowState>(f.state));
  out.set_platform(plus_one<v1::Platform>(f.platform));
  out.set_collector_version(f.collector_version);
  fill(f.capabilities, *out.mutable_capabilities());
  out.set_application_quality(plus_one<v1::EvidenceQuality>(f.application_quality));
  out.set_hostname_quality(plus_one<v1::EvidenceQuality>(f.hostname_quality));
}

void fill(const domain::FileActivityRecord& a, v1::FileActivityRecord& out) {
  const UuidText id(a.id);
  out.set_id(id.data(), id.size());
  out.set_timestamp_unix_ms(a.timestamp_unix_ms);
  out.set_process_instance_id(a.process_instance_id);
  if (a.process_id) out.set_process_id(*a.process_id);
  out.set_event_kind(plus_one<v1::FileEventKind>(a.event_kind));
  out.set_path(a.path);
  if (a.destination_path) out.set_destination_path(*a.destination_path);
  // A known size of 0 is still set; only an unknown size is skipped.
  if (a.file_size) out.set_file_size(*a.file_size);
  out.set_process_quality(plus_one<v1::EvidenceQuality>(a.process_quality));
  out.set_executable_path(a.executable_path);
  if (a.signing_identifier) out.set_signing_identifier(*a.signing_identifier);
  if (a.team_identifier) out.set_team_identifier(*a.team_identifier);
  out.set_is_platform_binary(a.is_platform_binary);
  out.set_path_was_truncated(a.path_was_truncated);
}

// The three lists are copied independently, each in its own order and length. Nothing here pairs
// an event id with the kind or path at the same index.
void fill(const domain::FileFlowCorrelation& c, v1::FileFlowCorrelation& out) {
  const UuidText flow_id(c.flow_id);
  out.set_flow_id(flow_id.data(), flow_id.size());
  reserve(out.mutable_file_event_ids(), c.file_event_ids.size());
  for (const nolt_shared::Uuid& id : c.file_event_ids) {
    const UuidText text(id);
    out.add_file_event_ids(text.data(), text.size());
  }
  reserve(out.mutable_file_event_kinds(), c.file_event_kinds.size());
  for (domain::FileEventKind kind : c.file_event_kinds) {
    out.add_file_event_kinds(plus_one<v1::FileEventKind>(kind));
  }
  reserve(out.mutable_paths(), c.paths.size());
  for (const std::string& path : c.paths) out.add_paths(path);
  if (c.process_instance_id) out.set_process_instance_id(*c.process_instance_id);
  out.set_quality(plus_one<v1::EvidenceQuality>(c.quality));
  out.set_confidence(wire_float(c.confidence));
  out.set_explanation_key(c.explanation_key);
}

void fill(const domain::FindingEvidence& e, v1::FindingEvidence& out) {
  out.set_key(e.key);
  out.set_value(e.value);
  out.set_quality(plus_one<v1::EvidenceQuality>(e.quality));
  out.set_source(e.source);
}

void fill(const domain::TrustSubject& s, v1::TrustSubject& out) {
  out.set_executable_path(s.executable_path);
  out.set_signer(s.signer);
}

void fill(const domain::SecurityFinding& f, v1::SecurityFinding& out) {
  out.set_id(f.id);
  out.set_rule_id(f.rule_id);
  out.set_severity(plus_one<v1::Severity>(f.severity));
  out.set_title_key(f.title_key);
  out.set_summary_key(f.summary_key);
  out.set_remediation_key(f.remediation_key);
  if (f.application_id) out.set_application_id(*f.application_id);
  reserve(out.mutable_related_flow_ids(), f.related_flow_ids.size());
  for (const nolt_shared::Uuid& id : f.related_flow_ids) {
    const UuidText text(id);
    out.add_related_flow_ids(text.data(), text.size());
  }
  reserve(out.mutable_evidence(), f.evidence.size());
  for (const domain::FindingEvidence& e : f.evidence) fill(e, *out.add_evidence());
  // Protobuf recognizes a default float by its bits, and -0.0f has the sign bit set, so
  // unconverted it would be written. wire_float compares by value and turns it into 0.0f, which is
  // left out. NaN equals nothing, so it passes through unchanged.
  out.set_confidence(wire_float(f.confidence));
  out.set_detected_at_unix_ms(f.detected_at_unix_ms);
  if (f.blockable_executable_path) out.set_blockable_executable_path(*f.blockable_executable_path);
  if (f.trust_subject) fill(*f.trust_subject, *out.mutable_trust_subject());
  // The count may exceed the listed ids but is never reported below them: a count of 3 with 5 ids
  // gives 5, a count of 7 with 2 ids gives 7. The explicit template argument is needed because
  // size() may have a different integer type from the count.
  out.set_related_flow_count(std::max<std::uint64_t>(f.related_flow_count, f.related_flow_ids.size()));
}

void fill(const domain::BlockScope& s, v1::BlockScope& out) {
  if (s.host) out.set_host(*s.host);
  if (s.port) out.set_port(*s.port);
  // The transport is sent here as its spelling, unlike in a flow, where it is an enum number.
  if (s.transport) out.set_transport(std::string(domain::spelling(*s.transport)));
  if (s.expires_at_unix_ms) out.set_expires_at_unix_ms(*s.expires_at_unix_ms);
  out.set_include_children(s.include_children);
  if (s.signing_id) out.set_signing_id(*s.signing_id);
  if (s.team_id) out.set_team_id(*s.team_id);
  // Both hashes are sent as raw bytes, with the length given so that zero bytes survive.
  if (s.code_hash) {
    out.set_code_hash(std::string(reinterpret_cast<const char*>(s.code_hash->data()), s.code_hash->size()));
  }
  if (s.sha256) out.set_sha256(digest_bytes(*s.sha256));
}

void fill(const domain::BlockedProgram& p, v1::BlockedProgram& out) {
  out.set_executable_path(p.executable_path);
  out.set_source(plus_one<v1::BlockSource>(p.source));
  if (p.rule_id) out.set_rule_id(*p.rule_id);
  out.set_blocked_at_unix_ms(p.blocked_at_unix_ms);
  // A block without a scope leaves the field absent, which a reader can tell from a scope whose
  // members are all unset.
  if (p.scope) fill(*p.scope, *out.mutable_scope());
}

void fill(const RuleStatus& r, v1::RuleStatus& out) {
  out.set_rule_id(r.rule_id);
  out.set_state(plus_one<v1::RuleState>(r.state));
  // An absent override stays absent rather than becoming the unspecified severity.
  if (r.severity_override) out.set_severity_override(plus_one<v1::Severity>(*r.severity_override));
  reserve(out.mutable_missing_capabilities(), r.missing_capabilities.size());
  for (domain::Capability c : r.missing_capabilities) {
    // Capabilities go out by name, so the order of the Capability enumeration does not affect
    // these bytes.
    out.add_missing_capabilities(std::string(domain::capability_name(c)));
  }
  out.set_auto_block(r.auto_block);
}

namespace {

// A snapshot flow carries its destination context.
void fill_snapshot_flow(const domain::NetworkFlow& f, v1::NetworkFlow& out) {
  fill(f, out);
  // Runs for every flow, so the context is present in each one; Scratch<v1::NetworkFlow> depends
  // on this as well.
  fill_destination_context(f, *out.mutable_destination_context());
}

// The fields after the four long lists: all but findings, capabilities,
// flows, file activities and correlations.
void fill_tail(const CoreSnapshot& s, v1::SnapshotResponse& out);

}  // namespace

// Has to apply the same fills to the same sections as encode_snapshot; a section added to one
// route alone makes their bytes differ. The add calls append, so a message that already holds
// records would keep them in front of the new ones. The order of statements here does not affect
// the bytes, since protobuf serializes by field number.
void fill_snapshot(const CoreSnapshot& s, v1::SnapshotResponse& out) {
  reserve(out.mutable_findings(), s.findings.size());
  for (const domain::SecurityFinding& f : s.findings) fill(f, *out.add_findings());
  fill(s.effective_capabilities, *out.mutable_effective_capabilities());
  reserve(out.mutable_flows(), s.flows.size());
  for (const domain::NetworkFlow& f : s.flows) fill_snapshot_flow(f, *out.add_flows());
  reserve(out.mutable_file_activities(), s.file_activities.size());
  for (const domain::FileActivityRecord& a : s.file_activities) fill(a, *out.add_file_activities());
  reserve(out.mutable_file_flow_correlations(), s.file_flow_correlations.size());
  for (const domain::FileFlowCorrelation& c : s.file_flow_correlations) {
    fill(c, *out.add_file_flow_correlations());
  }
  fill_tail(s, out);
}

namespace {

// Both routes end here. It must leave the long lists and the effective capabilities alone, because
// SnapshotWriter has already appended those fields and anything set here would be encoded a second
// time.
void fill_tail(const CoreSnapshot& s, v1::SnapshotResponse& out) {
  out.set_monitoring_paused(s.monitoring_paused);
  reserve(out.mutable_rules(), s.rules.size());
  for (const RuleStatus& r : s.rules) fill(r, *out.add_rules());
  reserve(out.mutable_blocked_programs(), s.blocked_programs.size());
  for (const domain::BlockedProgram& p : s.blocked_programs) fill(p, *out.add_blocked_programs());
  reserve(out.mutable_trusted_behaviors(), s.trusted_behaviors.size());
  for (const TrustedBehaviorEntry& t : s.trusted_behaviors) {
    v1::TrustedBehavior& wire = *out.add_trusted_behaviors();
    wire.set_rule_id(t.rule_id);
    fill(t.subject, *wire.mutable_subject());
    wire.set_trusted_at_unix_ms(t.trusted_at_unix_ms);
    wire.set_suppressed_findings(t.suppressed_findings);
  }

  // Taking the mutable pointer makes the diagnostics present even when every counter is zero, and
  // the same holds for the storage status below. That is why an empty snapshot still encodes both
  // as empty sub-messages.
  v1::IngestDiagnostics& diagnostics = *out.mutable_ingest_diagnostics();
  diagnostics.set_rejected_observations(s.rejected_observations);
  diagnostics.set_rejected_inventory_items(s.rejected_inventory_items);
  reserve(diagnostics.mutable_rejections(), s.rejections.size());
  // The map iterates in ascending code order, so equal counters give equal bytes whatever order
  // the rejections arrived in.
  for (const auto& [code, count] : s.rejections) {
    v1::RejectionCount& r = *diagnostics.add_rejections();
    r.set_code(code);
    r.set_count(count);
  }
  // Time 0 counts as known and is written; only an empty optional is left out.
  if (s.last_rejected_unix_ms) diagnostics.set_last_rejected_unix_ms(*s.last_rejected_unix_ms);
  diagnostics.set_unreadable_stored_records(s.unreadable_stored_records);

  v1::StorageStatus& storage = *out.mutable_storage();
  storage.set_database_bytes(s.storage.database_bytes);
  storage.set_flow_count(s.storage.flow_count);
  storage.set_file_activity_count(s.storage.file_activity_count);
  storage.set_finding_count(s.storage.finding_count);
  storage.set_max_flows(s.storage.max_flows);
  storage.set_max_file_activities(s.storage.max_file_activities);
  storage.set_evicted_flows(s.storage.evicted_flows);
  storage.set_evicted_file_activities(s.storage.evicted_file_activities);
  if (s.storage.last_eviction_unix_ms) storage.set_last_eviction_unix_ms(*s.storage.last_eviction_unix_ms);
  if (s.storage.oldest_flow_unix_ms) storage.set_oldest_flow_unix_ms(*s.storage.oldest_flow_unix_ms);
  storage.set_retention_ms(s.storage.retention_ms);

  reserve(out.mutable_trusted_binaries(), s.trusted_binaries.size());
  for (const TrustedBinaryEntry& t : s.trusted_binaries) {
    v1::TrustedBinary& wire = *out.add_trusted_binaries();
    fill(t.subject, *wire.mutable_subject());
    wire.set_sha256(digest_bytes(t.sha256));
    wire.set_trusted_at_unix_ms(t.trusted_at_unix_ms);
    wire.set_suppressed_findings(t.suppressed_findings);
    wire.set_verified(t.verified);
  }
}

using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;

constexpr std::size_t kMaxHeadBytes = 10;  // a tag and a length, five bytes each at most

// Appends field `number` holding `message`, as its parent would write it.
void append_field(int number, const google::protobuf::MessageLite& message, std::string& out) {
  // Besides returning the size, this caches the sizes of nested messages, which
  // SerializeWithCachedSizesToArray reads below. The message must not change between the two
  // calls.
  const std::size_t size = message.ByteSizeLong();
  std::uint8_t head[kMaxHeadBytes];
  std::uint8_t* end = CodedOutputStream::WriteTagToArray(
      WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), head);
  // The length is narrowed to 32 bits, so one record's message has to be smaller than 4 GiB.
  end = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(size), end);
  out.append(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head));
  // Kept as an offset because resize may move the buffer; the pointer is taken only afterwards.
  const std::size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

// A singular sub-message held across its parent's Clear(), which would free
// it and the storage of its strings, and handed back cleared.
template <typename Sub>
class Spare {
 public:
  // Takes ownership of the released sub-message. A null means the wire message had none, and then
  // the one already kept has to stay: with records that have, lack and again have the part, the
  // third reuses the storage of the first.
  void keep(Sub* released) {
    if (released == nullptr) return;
    released->Clear();
    kept_.reset(released);
  }
  // Null when the field stays absent: a cleared sub-message is still present
  // on the wire, so it goes back only where the fill sets the field anyway.
  Sub* give(bool present) { return present ? kept_.release() : nullptr; }

 private:
  // Null before the first sub-message exists and while the wire message holds it. Ownership is in
  // one of the two places, never both.
  std::unique_ptr<Sub> kept_;
};

// One wire message reused for every record of a list. Clear() keeps the
// storage of strings and repeated fields; the specializations below also keep
// the singular sub-messages.
template <typename Wire>
class Scratch {
 public:
  // The record is unused here; it is a parameter so that append_one can call every Scratch alike.
  // The returned reference is to the one shared message, whose contents last until the next call.
  template <typename Record>
  Wire& ready(const Record&) {
    wire_.Clear();
    return wire_;
  }

 private:
  Wire wire_;
};

// A flow has four singular sub-messages, and each would lose its allocations to a plain Clear().
// They are parked in spares, then put back before the fill, whose mutable_ calls find and reuse
// them.
template <>
class Scratch<v1::NetworkFlow> {
 public:
  v1::NetworkFlow& ready(const domain::NetworkFlow& next) {
    // The releases have to come before Clear(), which would otherwise delete the sub-messages. On
    // the first call they all return null, the spares give null back, and the fill allocates.
    application_.keep(wire_.release_application());
    destination_.keep(wire_.release_destination());
    capabilities_.keep(wire_.release_capabilities());
    context_.keep(wire_.release_destination_context());
    wire_.Clear();
    // fill_snapshot_flow sets all but the application, that one when known.
    wire_.set_allocated_application(application_.give(next.application.has_value()));
    wire_.set_allocated_destination(destination_.give(true));
    wire_.set_allocated_capabilities(capabilities_.give(true));
    wire_.set_allocated_destination_context(context_.give(true));
    return wire_;
  }

 private:
  v1::NetworkFlow wire_;
  Spare<v1::ApplicationIdentity> application_;
  Spare<v1::Destination> destination_;
  Spare<v1::CollectorCapabilities> capabilities_;
  Spare<v1::DestinationContext> context_;
};

template <>
class Scratch<v1::SecurityFinding> {
 public:
  // The trust subject is optional, so it is handed back only if the next finding has one. Handing
  // it back regardless would encode an empty trust subject for findings without any.
  v1::SecurityFinding& ready(const domain::SecurityFinding& next) {
    trust_subject_.keep(wire_.release_trust_subject());
    wire_.Clear();
    wire_.set_allocated_trust_subject(trust_subject_.give(next.trust_subject.has_value()));
    return wire_;
  }

 private:
  v1::SecurityFinding wire_;
  Spare<v1::TrustSubject> trust_subject_;
};

// The bytes of `records` if all were the size of the first, and a quarter
// over. Reserved at once, the output is written in place; left to grow by
// doubling it is copied again and again into fresh pages, which at the
// screens' limits costs more than all the filling.
template <typename Wire, typename Record, typename Fill>
std::size_t guess_bytes(const std::vector<Record>& records, Fill fill_one) {
  constexpr std::size_t kMaxGuessBytes = std::size_t{64} << 20;  // beyond it, plain growth
  // Needed before front() and before the division by the record count below.
  if (records.empty()) return 0;
  // A scratch of its own: the sample is filled only to be measured and is then dropped.
  Scratch<Wire> scratch;
  Wire& wire = scratch.ready(records.front());
  fill_one(records.front(), wire);
  const std::size_t one = wire.ByteSizeLong() + kMaxHeadBytes;
  // The cap applies per record, and dividing first keeps the product from overflowing or passing
  // 64 MiB. For 1,000 records with a first of 190 bytes, one is 200, a quarter over makes 250,
  // well below the cap of 67,108, so 250,000 bytes are guessed. For 1,000,000 such records the cap
  // of 67 wins.
  return std::min(kMaxGuessBytes / records.size(), one + one / 4) * records.size();
}

}  // namespace

v1::SnapshotResponse snapshot_response(const CoreSnapshot& snapshot) {
  v1::SnapshotResponse out;
  fill_snapshot(snapshot, out);
  return out;
}

// Defined here so that the header can do with forward declarations of the wire types. The
// scratches change on every call, so calls on one writer must not overlap.
struct SnapshotWriter::Scratches {
  Scratch<v1::SecurityFinding> finding;
  Scratch<v1::NetworkFlow> flow;
  Scratch<v1::FileActivityRecord> file_activity;
  Scratch<v1::FileFlowCorrelation> correlation;
};

SnapshotWriter::SnapshotWriter() : scratches_(std::make_unique<Scratches>()) {}
// Has to be defined where Scratches is complete, since destroying the unique_ptr deletes it.
SnapshotWriter::~SnapshotWriter() = default;

namespace {

// Appends `record` as one element of repeated field `number`.
template <typename Wire, typename Record, typename Fill>
void append_one(int number, Scratch<Wire>& scratch, const Record& record, Fill fill_one, std::string& out) {
  // ready() comes before every fill: the fills skip absent optionals and append to lists, so
  // values of the previous record would otherwise leak into this one.
  Wire& wire = scratch.ready(record);
  fill_one(record, wire);
  append_field(number, wire, out);
}

using Response = v1::SnapshotResponse;
// fill is an overload set and cannot be passed as a template argument by itself; the generic
// lambda picks the overload at each call.
const auto fill_one = [](const auto& record, auto& wire) { fill(record, wire); };

}  // namespace

void SnapshotWriter::finding(const domain::SecurityFinding& finding, std::string& out) {
  append_one(Response::kFindingsFieldNumber, scratches_->finding, finding, fill_one, out);
}

void SnapshotWriter::capabilities(const domain::CollectorCapabilities& capabilities, std::string& out) {
  // Written once per snapshot, so a local message suffices. With no capability set it still
  // appends the field, as fill_snapshot does.
  v1::CollectorCapabilities wire;
  fill(capabilities, wire);
  append_field(Response::kEffectiveCapabilitiesFieldNumber, wire, out);
}

void SnapshotWriter::flow(const domain::NetworkFlow& flow, std::string& out) {
  // Takes fill_snapshot_flow rather than fill_one, which would leave out the destination context.
  append_one(Response::kFlowsFieldNumber, scratches_->flow, flow, fill_snapshot_flow, out);
}

void SnapshotWriter::file_activity(const domain::FileActivityRecord& activity, std::string& out) {
  append_one(Response::kFileActivitiesFieldNumber, scratches_->file_activity, activity, fill_one, out);
}

void SnapshotWriter::correlation(const domain::FileFlowCorrelation& correlation, std::string& out) {
  append_one(Response::kFileFlowCorrelationsFieldNumber, scratches_->correlation, correlation, fill_one, out);
}

void SnapshotWriter::tail(const CoreSnapshot& snapshot, std::string& out) {
  // Appending the tail last matches the field order only if its fields are numbered above the long
  // lists. The first half covers recent_network_observations, which is numbered below the findings
  // and is left unfilled. Every field set in fill_tail has to keep a number above the
  // correlations.
  static_assert(Response::kRecentNetworkObservationsFieldNumber < Response::kFindingsFieldNumber &&
                Response::kFileFlowCorrelationsFieldNumber < Response::kMonitoringPausedFieldNumber);
  Response wire;
  fill_tail(snapshot, wire);
  // Appends the fields without a tag or length of their own: they belong to the response itself,
  // so together with the earlier pieces they parse as one message.
  wire.AppendToString(&out);
}

std::string encode_snapshot(const CoreSnapshot& snapshot) {
  // The bytes SerializeToString would give for snapshot_response(), field by
  // field in number order, without holding every record's wire message at
  // once: the long lists go through one message each, the rest (all numbered
  // after them) as one message appended.
  std::string out;
  // Affects speed only; a wrong guess leaves the bytes unchanged. The capabilities and the tail
  // are not counted and use the slack or make the string grow.
  out.reserve(guess_bytes<v1::SecurityFinding>(snapshot.findings, fill_one) +
              guess_bytes<v1::NetworkFlow>(snapshot.flows, fill_snapshot_flow) +
              guess_bytes<v1::FileActivityRecord>(snapshot.file_activities, fill_one) +
              guess_bytes<v1::FileFlowCorrelation>(snapshot.file_flow_correlations, fill_one));
  // One writer serves the whole snapshot, so the storage gained from one record is reused for the
  // next.
  SnapshotWriter writer;
  for (const auto& finding : snapshot.findings) writer.finding(finding, out);
  // The capabilities' field number lies between those of the findings and the flows, so this call
  // has to stay between the two loops.
  writer.capabilities(snapshot.effective_capabilities, out);
  for (const auto& flow : snapshot.flows) writer.flow(flow, out);
  for (const auto& activity : snapshot.file_activities) writer.file_activity(activity, out);
  for (const auto& correlation : snapshot.file_flow_correlations) writer.correlation(correlation, out);
  writer.tail(snapshot, out);
  return out;
}

}  // namespace nolt_api
