/*
 * Builds fixed records by value and pairs many of them with the exact JSON text expected for them.
 * Small builders feed larger ones: an identity and capabilities go into a flow, a signature goes
 * into executable facts and from there into launch items and processes, and host_state() gathers
 * the host records plus a finding. The text helpers nest the same way, so a changed field must be
 * changed in its own text and then shows up in every text that embeds it. Nothing is shared
 * between calls, so a caller may alter its copy freely.
 */
#pragma once

// Fully populated sample records with their exact stored texts, shared by the
// records tests and bench/records_bench.cpp. Not part of the library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/schema/domain.h"
#include "core/schema/host.h"
#include "shared/base/ip_address.h"
#include "shared/base/uuid.h"

namespace nolt_store::records::samples {

namespace d = nolt_schema::domain;
namespace h = nolt_schema::host;

// Unwraps the parse result directly, so the text must be a valid UUID; the helper has no path for
// reporting a bad one.
inline nolt_shared::Uuid uuid(const char* text) { return nolt_shared::Uuid::parse(text).value(); }
inline nolt_shared::IpAddress ip(const char* text) { return nolt_shared::IpAddress::parse(text).value(); }

// Bytes 0, 1, …, 31 and their stored text.
inline std::array<std::uint8_t, 32> counting_digest() {
  std::array<std::uint8_t, 32> digest{};
  // The index stays below 32, so the narrowing cast to a byte loses nothing.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  return digest;
}
// The digest is written as a JSON array of decimal numbers without spaces, not as hex: byte 10
// appears as 10, not 0a.
inline constexpr const char* kCountingDigestText =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

// Also embedded in security_finding(), whose text splices in kTrustSubjectText, so the two must
// change together.
inline d::TrustSubject trust_subject() {
  d::TrustSubject s;
  s.executable_path = "/Applications/Tool.app/Contents/MacOS/Tool";
  s.signer = "team_signed:ABCDE12345";
  return s;
}
inline constexpr const char* kTrustSubjectText =
    R"({"executable_path":"/Applications/Tool.app/Contents/MacOS/Tool","signer":"team_signed:ABCDE12345"})";

// The Windows package and user model fields are left untouched here and are expected as null in
// the text, which means this sample relies on their defaults being empty.
inline d::ApplicationIdentity application_identity() {
  d::ApplicationIdentity a;
  a.stable_id = "signed:ABCDE12345:com.example.tool";
  a.display_name = "Tool";
  a.bundle_id = "com.example.tool";
  a.process_id = 4242;
  // Joins the process id above with a start time in milliseconds, 4242 and 1767225600000; the same
  // instant is used as first_seen_unix_ms in network_flow().
  a.process_instance_id = "4242-1767225600000";
  a.executable_path = "/Applications/Tool.app/Contents/MacOS/Tool";
  a.signing_status = d::SigningStatus::trusted;
  a.signature_kind = d::SignatureKind::developer_id;
  a.signing_identifier = "com.example.tool";
  a.team_identifier = "ABCDE12345";
  a.binary_identifier = std::nullopt;
  a.version = "2.1.0";
  a.signer_name = "Developer ID Application: Example";
  return a;
}
// Empty optionals are written as explicit nulls instead of being dropped, and key order is part of
// the expected text because it is a plain string.
inline constexpr const char* kApplicationIdentityText =
    R"({"stable_id":"signed:ABCDE12345:com.example.tool","display_name":"Tool",)"
    R"("bundle_id":"com.example.tool","process_id":4242,"process_instance_id":"4242-1767225600000",)"
    R"("executable_path":"/Applications/Tool.app/Contents/MacOS/Tool","signing_status":"trusted",)"
    R"("signature_kind":"developer_id","signing_identifier":"com.example.tool",)"
    R"("team_identifier":"ABCDE12345","binary_identifier":null,"version":"2.1.0",)"
    R"("signer_name":"Developer ID Application: Example","windows_package_family_name":null,)"
    R"("windows_app_user_model_id":null})";

// Sets twelve flags and leaves the other eight in the text, such as destination_enrichment and
// security_posture, at their defaults. The text expects those to be false, so a changed default
// would break the match.
inline d::CollectorCapabilities capabilities() {
  d::CollectorCapabilities c;
  c.network_metadata = true;
  c.application_attribution = true;
  c.exact_byte_counters = true;
  c.domain_attribution = true;
  c.application_signature = true;
  c.executable_path = true;
  c.process_events = false;
  c.file_events = true;
  c.inbound_flows = false;
  c.enforcement = true;
  c.launch_item_inventory = true;
  c.device_management = true;
  return c;
}
// Lists all twenty flags, including those the builder never assigns. The mix of true and false
// makes many swapped or misplaced keys visible.
inline constexpr const char* kCapabilitiesText =
    R"({"network_metadata":true,"application_attribution":true,"exact_byte_counters":true,)"
    R"("domain_attribution":true,"application_signature":true,"executable_path":true,)"
    R"("process_events":false,"file_events":true,"inbound_flows":false,"enforcement":true,)"
    R"("destination_enrichment":false,"launch_item_inventory":true,"application_inventory":false,)"
    R"("process_inventory":false,"listening_socket_inventory":false,)"
    R"("process_traffic_counters":false,"network_configuration":false,"security_posture":false,)"
    R"("system_extension_inventory":false,"device_management":true})";

inline d::NetworkFlow network_flow() {
  d::NetworkFlow f;
  f.id = uuid("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  f.first_seen_unix_ms = 1767225600000;
  // 60,500 ms after first_seen_unix_ms; bytes_sent_changed_unix_ms below repeats this value.
  f.last_seen_unix_ms = 1767225660500;
  f.application = application_identity();
  f.destination.hostname = "api.example.com";
  // Given uncompressed on purpose of the expected text: it has two zero runs of equal length, and
  // the stored form shortens the first one, giving 2001:db8::1:0:0:1.
  f.destination.ip_address = ip("2001:db8:0:0:1:0:0:1");
  f.destination.port = 443;
  f.transport_protocol = d::TransportProtocol::tcp;
  f.direction = d::FlowDirection::outbound;
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out digit for digit, which a detour
  // through a signed integer or a double would not preserve.
  f.bytes_sent = 18446744073709551615ULL;
  f.bytes_received = 52000;
  f.state = d::FlowState::established;
  f.establishment_unconfirmed = false;
  f.platform = d::Platform::macos;
  f.collector_version = "nolt-network-filter/1.4.0";
  f.capabilities = capabilities();
  f.application_quality = d::EvidenceQuality::exact;
  f.hostname_quality = d::EvidenceQuality::correlated;
  f.bytes_sent_changed_unix_ms = 1767225660500;
  f.bytes_sent_increased_after_unix_ms = std::nullopt;
  return f;
}
// A function and not a constant because it joins the nested texts at run time. The country code
// and autonomous system number are expected as null since the builder leaves them unset.
inline std::string network_flow_text() {
  // The std::string wrapper is needed: adjacent literals merge by themselves, but two const char
  // pointers cannot be joined with +.
  return std::string(R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","first_seen_unix_ms":1767225600000,)") +
         R"("last_seen_unix_ms":1767225660500,"application":)" + kApplicationIdentityText +
         R"(,"destination":{"hostname":"api.example.com","ip_address":"2001:db8::1:0:0:1","port":443,)"
         R"("country_code":null,"autonomous_system_number":null},"transport_protocol":"tcp",)"
         R"("direction":"outbound","bytes_sent":18446744073709551615,"bytes_received":52000,)"
         R"("state":"established","establishment_unconfirmed":false,"platform":"macos",)"
         R"("collector_version":"nolt-network-filter/1.4.0","capabilities":)" +
         kCapabilitiesText +
         R"(,"application_quality":"exact","hostname_quality":"correlated",)"
         R"("bytes_sent_changed_unix_ms":1767225660500,"bytes_sent_increased_after_unix_ms":null})";
}

inline d::SecurityFinding security_finding() {
  d::SecurityFinding f;
  // Made of the rule id and the application id joined by a bar, so it must follow any change to
  // rule_id or application_id below.
  f.id = "FILE-NET-001|signed:ABCDE12345:com.example.tool";
  f.rule_id = "FILE-NET-001";
  f.severity = d::Severity::high;
  f.title_key = "finding.FILE-NET-001.title";
  f.summary_key = "finding.FILE-NET-001.summary";
  f.remediation_key = "finding.FILE-NET-001.remediation";
  f.application_id = "signed:ABCDE12345:com.example.tool";
  f.related_flow_ids = {uuid("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b")};
  // Differs from the single id listed above, so the count cannot be derived from the list length
  // and has to be stored by itself.
  f.related_flow_count = 3;
  d::FindingEvidence e;
  e.key = "file.read_paths";
  e.value = "/Users/a/.ssh/id_ed25519";
  e.quality = d::EvidenceQuality::correlated;
  e.source = "correlation_engine";
  f.evidence = {e};
  // A float cannot hold 0.85 exactly. The text expects 0.85, so the value must be formatted as a
  // float; widened to double first, its shortest form would be 0.8500000238418579.
  f.confidence = 0.85f;
  f.detected_at_unix_ms = 1767225660500;
  f.blockable_executable_path = "/Applications/Tool.app/Contents/MacOS/Tool";
  f.trust_subject = trust_subject();
  return f;
}
inline std::string security_finding_text() {
  return std::string(R"({"id":"FILE-NET-001|signed:ABCDE12345:com.example.tool","rule_id":"FILE-NET-001",)"
                     R"("severity":"high","title_key":"finding.FILE-NET-001.title",)"
                     R"("summary_key":"finding.FILE-NET-001.summary",)"
                     R"("remediation_key":"finding.FILE-NET-001.remediation",)"
                     R"("application_id":"signed:ABCDE12345:com.example.tool",)"
                     R"("related_flow_ids":["6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"],"related_flow_count":3,)"
                     R"("evidence":[{"key":"file.read_paths","value":"/Users/a/.ssh/id_ed25519",)"
                     R"("quality":"correlated","source":"correlation_engine"}],"confidence":0.85,)"
                     R"("detected_at_unix_ms":1767225660500,)"
                     R"("blockable_executable_path":"/Applications/Tool.app/Contents/MacOS/Tool",)"
                     R"("trust_subject":)") +
         kTrustSubjectText + "}";
}

inline h::CodeSignature code_signature() {
  h::CodeSignature s;
  s.status = d::SigningStatus::trusted;
  s.signing_identifier = "com.example.agent";
  s.team_identifier = "ABCDE12345";
  s.is_platform_binary = false;
  // The text lists the keys in this same order, so reordering them here breaks the match.
  s.entitlement_keys = {"com.apple.security.cs.allow-jit", "com.apple.security.get-task-allow"};
  s.signature_kind = d::SignatureKind::developer_id;
  return s;
}
inline constexpr const char* kCodeSignatureText =
    R"({"status":"trusted","signing_identifier":"com.example.agent","team_identifier":"ABCDE12345",)"
    R"("is_platform_binary":false,"entitlement_keys":["com.apple.security.cs.allow-jit",)"
    R"("com.apple.security.get-task-allow"],"signature_kind":"developer_id"})";

inline h::ExecutableFacts executable_facts() {
  h::ExecutableFacts e;
  e.path = "/Library/Example/agent";
  e.signature = code_signature();
  e.quarantined = false;
  // Unset and therefore null in the text, unlike quarantined, which is a known false; the two
  // states must stay distinct.
  e.set_user_id = std::nullopt;
  return e;
}
// Splices in the signature text and is itself spliced into launch_item_text(), so an edit here
// reaches both levels.
inline std::string executable_facts_text() {
  return std::string(R"({"path":"/Library/Example/agent","signature":)") + kCodeSignatureText +
         R"(,"quarantined":false,"set_user_id":null})";
}

inline h::LaunchItem launch_item() {
  h::LaunchItem l;
  l.kind = h::LaunchItemKind::daemon;
  l.identifier = "/Library/LaunchDaemons/com.example.agent.plist";
  l.label = "com.example.agent";
  l.program = executable_facts();
  l.run_at_load = true;
  l.keep_alive = true;
  l.disabled = false;
  // The largest unsigned 32-bit value, 2^32 - 1; read as a signed 32-bit number it would turn into
  // -1.
  l.start_interval_seconds = 4294967295U;
  l.has_calendar_schedule = false;
  return l;
}
inline std::string launch_item_text() {
  return std::string(R"({"kind":"daemon","identifier":"/Library/LaunchDaemons/com.example.agent.plist",)"
                     R"("label":"com.example.agent","program":)") +
         executable_facts_text() +
         R"(,"run_at_load":true,"keep_alive":true,"disabled":false,)"
         R"("start_interval_seconds":4294967295,"has_calendar_schedule":false})";
}

// Effective and real user ids differ here, 0 against 501, so mixing up the two fields shows.
inline h::ProcessRecord process_record() {
  h::ProcessRecord p;
  p.process_id = 501;
  p.parent_process_id = 1;
  p.effective_user_id = 0;
  p.real_user_id = 501;
  p.name = "agent";
  p.executable = executable_facts();
  p.bundle_id = std::nullopt;
  // A negative time, so the field has to keep its sign on the way in and out.
  p.start_unix_ms = -1;
  return p;
}

inline h::ListeningSocket listening_socket() {
  h::ListeningSocket s;
  s.process_id = 501;
  s.transport_protocol = d::TransportProtocol::udp;
  // The IPv6 unspecified address, the shortest form an address can take, paired with the highest
  // port number, 65535.
  s.local_address = ip("::");
  s.local_port = 65535;
  s.executable = std::nullopt;
  return s;
}

inline h::NetworkConfiguration network_configuration() {
  h::NetworkConfiguration n;
  n.primary_interface = "en0";
  // One IPv4 and one IPv6 server; host_state() lists the same two in the opposite order under
  // known_dns_servers.
  n.dns_servers = {ip("192.0.2.53"), ip("2001:db8::53")};
  n.router = ip("192.0.2.1");
  n.proxy_auto_config_enabled = true;
  return n;
}

inline h::InstalledApplication installed_application() {
  h::InstalledApplication a;
  a.bundle_path = "/Applications/Tool.app";
  a.bundle_id = "com.example.tool";
  a.signature = code_signature();
  return a;
}

inline h::ProcessTraffic process_traffic() {
  h::ProcessTraffic t;
  // The same process id as in process_record() and listening_socket(), though the start time here
  // is not the one process_record() carries.
  t.process_id = 501;
  t.process_start_unix_ms = 1767225000000;
  t.bytes_received = 18446744073709551615ULL;
  t.bytes_sent = 1024;
  return t;
}

inline h::SystemExtension system_extension() {
  h::SystemExtension e;
  e.identifier = "com.example.filter";
  e.state = h::SystemExtensionState::waiting_for_user;
  return e;
}

// Wraps data as a complete inventory observed at the given time. A caller that wants another
// status must change it on the result afterwards.
inline h::StoredInventory stored(std::int64_t at, h::HostInventoryData data) {
  h::StoredInventory s;
  s.observed_at_unix_ms = at;
  s.inventory.status = h::InventoryStatus::complete;
  s.inventory.data = std::move(data);
  return s;
}

// A host state holding an inventory of every kind, an unavailable kind, DNS
// servers of one network and one finding.
inline h::HostState host_state() {
  using K = h::InventoryKind;
  h::HostState state;
  // The vector type is spelled out because the same parameter also takes other record types, so
  // the argument itself has to say which kind of data it is. The observation times rise by 1 ms
  // per inventory, which makes each one recognisable.
  state.inventories[K::launch_items] = stored(1767225600000, std::vector<h::LaunchItem>{launch_item(), launch_item()});
  state.inventories[K::applications] =
      stored(1767225600001, std::vector<h::InstalledApplication>{installed_application()});
  state.inventories[K::processes] =
      stored(1767225600002, std::vector<h::ProcessRecord>{process_record(), process_record()});
  state.inventories[K::listening_sockets] = stored(1767225600003, std::vector<h::ListeningSocket>{listening_socket()});
  state.inventories[K::process_traffic] = stored(1767225600004, std::vector<h::ProcessTraffic>{process_traffic()});
  state.inventories[K::network_configuration] = stored(1767225600005, network_configuration());
  h::SecurityControl filevault;
  filevault.kind = h::SecurityControlKind::filevault;
  filevault.state = h::SecurityControlState::unknown;
  h::SecurityControl gatekeeper;
  gatekeeper.kind = h::SecurityControlKind::gatekeeper;
  gatekeeper.state = h::SecurityControlState::enabled;
  // Gatekeeper goes in before FileVault, with one enabled and one unknown state, so both order and
  // state can be told apart.
  state.inventories[K::security_posture] =
      stored(1767225600006, std::vector<h::SecurityControl>{gatekeeper, filevault});
  state.inventories[K::system_extensions] = stored(1767225600007, std::vector<h::SystemExtension>{system_extension()});
  // A default-constructed value: the inventory is present and complete although no field was
  // filled in.
  state.inventories[K::device_management] = stored(1767225600008, h::DeviceManagement{});
  // These edits must follow the stored() assignment for processes above, which would otherwise
  // replace them with a complete status. The rejected count of 2 agrees with the detail text.
  state.inventories[K::processes].inventory.status = h::InventoryStatus::partial;
  state.inventories[K::processes].inventory.status_detail = "2 of 300 unreadable";
  state.inventories[K::processes].inventory.rejected_items = 2;
  // This kind also has an inventory from above, so the state holds earlier data and a failure for
  // it side by side.
  state.unavailable[K::process_traffic] = {h::InventoryStatus::permission_denied, "nettop refused"};
  // The key joins the primary interface and the router address from network_configuration() with a
  // bar.
  state.known_dns_servers["en0|192.0.2.1"] = {ip("2001:db8::53"), ip("192.0.2.53")};
  h::HostFindingRecord record;
  record.finding = security_finding();
  record.first_observed_unix_ms = 1767225600000;
  record.last_observed_unix_ms = 1767225660500;
  state.findings.push_back(record);
  return state;
}

}  // namespace nolt_store::records::samples
