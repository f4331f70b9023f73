/*
 * Turns a decoded protobuf host inventory into the typed HostInventory and holds two small helpers
 * for the host state. convert_host_inventory checks the status, picks one converter by the oneof
 * member that is set, and stores its result as the matching variant member. Converters whose items
 * can fail a check share one Rejected counter by reference, and the final count decides whether a
 * complete inventory is lowered to partial. The other converters keep each item and map unknown
 * state or signature numbers to a fallback value. Absent wire fields become empty optionals
 * throughout, so a default value sent on purpose stays distinguishable from nothing sent.
 */
#include "core/schema/host.h"

#include <limits>
#include <utility>

#include "core/schema/observation_codec.h"
#include "nolt/v1/observation.pb.h"
#include "shared/base/saturating.h"

namespace nolt_schema::host {

namespace {

using nolt_shared::err;
namespace v1 = nolt::v1;

// Protobuf getters return a default for an absent field, so the presence flag has to decide. A
// label sent as "" gives an optional holding "", while a label that was not sent gives nullopt.
template <typename T>
std::optional<T> opt(bool present, const T& value) {
  return present ? std::optional<T>(value) : std::nullopt;
}

// Counts dropped items; stops at the largest 32-bit value.
struct Rejected {
  std::uint32_t count = 0;
  void add() { count = nolt_shared::saturating_add<std::uint32_t>(count, 1); }
};

// Cannot fail: a status or signature kind without a table entry reads as unknown, so an unfamiliar
// number does not cost the item that carries the signature.
CodeSignature convert_signature(const v1::CodeSignature& w) {
  CodeSignature s;
  s.status = from_wire<SigningStatus>(w.status()).value_or(SigningStatus::unknown);
  s.signing_identifier = opt(w.has_signing_identifier(), w.signing_identifier());
  s.team_identifier = opt(w.has_team_identifier(), w.team_identifier());
  s.is_platform_binary = w.is_platform_binary();
  s.entitlement_keys.assign(w.entitlement_keys().begin(), w.entitlement_keys().end());
  s.signature_kind = from_wire<SignatureKind>(w.signature_kind()).value_or(SignatureKind::unknown);
  return s;
}

// An absent message field reads as a default instance, which the overload above would turn into a
// signature of unknown status. The flag keeps "no signature reported" apart from "signature of
// unknown status".
std::optional<CodeSignature> convert_signature(bool present, const v1::CodeSignature& w) {
  return present ? std::optional<CodeSignature>(convert_signature(w)) : std::nullopt;
}

ExecutableFacts convert_executable(const v1::ExecutableFacts& w) {
  ExecutableFacts e;
  e.path = w.path();
  e.signature = convert_signature(w.has_signature(), w.signature());
  e.quarantined = opt(w.has_quarantined(), w.quarantined());
  e.set_user_id = opt(w.has_set_user_id(), w.set_user_id());
  return e;
}

// Same presence rule as for signatures: without the flag, a missing executable would look like one
// with an empty path.
std::optional<ExecutableFacts> convert_executable(bool present, const v1::ExecutableFacts& w) {
  return present ? std::optional<ExecutableFacts>(convert_executable(w)) : std::nullopt;
}

// Drops the error text, because callers here only count failures. It accepts what parse_ip_address
// accepts, so "fe80::1%en0" gives fe80::1 and surrounding white space is ignored.
std::optional<nolt_shared::IpAddress> address(const std::string& text) {
  auto a = parse_ip_address(text);
  return a ? std::optional<nolt_shared::IpAddress>(*a) : std::nullopt;
}

// An item is dropped only for its kind; the other fields are copied unchecked. Kept items stay in
// wire order.
std::vector<LaunchItem> convert_launch_items(const v1::LaunchItemInventory& w, Rejected& rejected) {
  std::vector<LaunchItem> out;
  // This is an upper bound, since dropped items leave part of the reserved room unused.
  out.reserve(static_cast<std::size_t>(w.items_size()));
  for (const v1::LaunchItem& item : w.items()) {
    const auto kind = from_wire<LaunchItemKind>(item.kind());
    if (!kind) {
      rejected.add();
      continue;
    }
    LaunchItem l;
    l.kind = *kind;
    l.identifier = item.identifier();
    l.label = opt(item.has_label(), item.label());
    l.program = convert_executable(item.has_program(), item.program());
    l.run_at_load = item.run_at_load();
    l.keep_alive = item.keep_alive();
    l.disabled = item.disabled();
    l.start_interval_seconds = opt(item.has_start_interval_seconds(), item.start_interval_seconds());
    l.has_calendar_schedule = item.has_calendar_schedule();
    out.push_back(std::move(l));
  }
  return out;
}

// Takes no Rejected because nothing here can fail: even an entry with no fields set is kept, with
// an empty bundle path.
std::vector<InstalledApplication> convert_applications(const v1::ApplicationInventory& w) {
  std::vector<InstalledApplication> out;
  out.reserve(static_cast<std::size_t>(w.applications_size()));
  for (const v1::InstalledApplication& app : w.applications()) {
    out.push_back(InstalledApplication{app.bundle_path(), opt(app.has_bundle_id(), app.bundle_id()),
                                       convert_signature(app.has_signature(), app.signature())});
  }
  return out;
}

std::vector<ProcessRecord> convert_processes(const v1::ProcessInventory& w) {
  std::vector<ProcessRecord> out;
  out.reserve(static_cast<std::size_t>(w.processes_size()));
  for (const v1::ProcessRecord& p : w.processes()) {
    ProcessRecord r;
    r.process_id = p.process_id();
    // Keeps a parent id of 0 apart from a parent that was not reported.
    r.parent_process_id = opt(p.has_parent_process_id(), p.parent_process_id());
    r.effective_user_id = p.effective_user_id();
    r.real_user_id = p.real_user_id();
    r.name = p.name();
    r.executable = convert_executable(p.has_executable(), p.executable());
    r.bundle_id = opt(p.has_bundle_id(), p.bundle_id());
    r.start_unix_ms = p.start_unix_ms();
    out.push_back(std::move(r));
  }
  return out;
}

// A socket needs a known transport, a readable address and a port of at most 65535. Port 0 passes.
std::vector<ListeningSocket> convert_sockets(const v1::ListeningSocketInventory& w, Rejected& rejected) {
  std::vector<ListeningSocket> out;
  out.reserve(static_cast<std::size_t>(w.sockets_size()));
  for (const v1::ListeningSocket& s : w.sockets()) {
    const auto transport = from_wire<TransportProtocol>(s.transport_protocol());
    // The address is parsed only once the transport is known. A socket that fails several checks
    // is still counted once.
    const auto local = transport ? address(s.local_address()) : std::nullopt;
    // The port is wider than 16 bits on the wire, so the range check must come before the cast
    // below: 70000 would otherwise be stored as 4464.
    if (!transport || !local || s.local_port() > 65535) {
      rejected.add();
      continue;
    }
    out.push_back(ListeningSocket{s.process_id(), *transport, *local, static_cast<std::uint16_t>(s.local_port()),
                                  convert_executable(s.has_executable(), s.executable())});
  }
  return out;
}

std::vector<ProcessTraffic> convert_traffic(const v1::ProcessTrafficInventory& w) {
  std::vector<ProcessTraffic> out;
  out.reserve(static_cast<std::size_t>(w.processes_size()));
  for (const v1::ProcessTraffic& p : w.processes()) {
    // The start time travels with the process id because an operating system can reuse ids, so the
    // id alone does not identify a process over time.
    out.push_back(ProcessTraffic{p.process_id(), p.process_start_unix_ms(), p.bytes_received(), p.bytes_sent(),
                                 convert_executable(p.has_executable(), p.executable())});
  }
  return out;
}

// Each address is judged by itself, so a bad one does not cost the rest of the configuration. Good
// DNS servers keep their order and their duplicates.
NetworkConfiguration convert_network(const v1::NetworkConfiguration& w, Rejected& rejected) {
  NetworkConfiguration n;
  n.primary_interface = opt(w.has_primary_interface(), w.primary_interface());
  for (const std::string& text : w.dns_servers()) {
    if (auto a = address(text)) {
      n.dns_servers.push_back(*a);
    } else {
      rejected.add();
    }
  }
  if (w.has_router()) {
    n.router = address(w.router());
    // Only a router that was sent but cannot be read counts as rejected; one that was not sent is
    // simply empty.
    if (!n.router) rejected.add();
  }
  n.proxy_auto_config_enabled = w.proxy_auto_config_enabled();
  return n;
}

// An unknown kind drops the control, since there is nothing to file it under, but an unknown state
// keeps it.
std::vector<SecurityControl> convert_posture(const v1::SecurityPosture& w, Rejected& rejected) {
  std::vector<SecurityControl> out;
  for (const v1::SecurityControl& c : w.controls()) {
    const auto kind = from_wire<SecurityControlKind>(c.kind());
    if (!kind) {
      rejected.add();
      continue;
    }
    // Only 1 and 2 have a state of their own; 3 and every other number are unknown.
    SecurityControlState state = SecurityControlState::unknown;
    if (c.state() == v1::SECURITY_CONTROL_STATE_ENABLED) state = SecurityControlState::enabled;
    if (c.state() == v1::SECURITY_CONTROL_STATE_DISABLED) state = SecurityControlState::disabled;
    out.push_back(SecurityControl{*kind, state});
  }
  return out;
}

// Takes a plain int because proto3 enumerations are open: 0 or 9 can arrive and must reach the
// default branch.
SystemExtensionState extension_state(int wire) {
  switch (wire) {
    case v1::SYSTEM_EXTENSION_STATE_ENABLED: return SystemExtensionState::enabled;
    case v1::SYSTEM_EXTENSION_STATE_DISABLED: return SystemExtensionState::disabled;
    case v1::SYSTEM_EXTENSION_STATE_WAITING_FOR_USER: return SystemExtensionState::waiting_for_user;
    default: return SystemExtensionState::other;
  }
}

std::vector<SystemExtension> convert_extensions(const v1::SystemExtensionInventory& w) {
  std::vector<SystemExtension> out;
  out.reserve(static_cast<std::size_t>(w.extensions_size()));
  for (const v1::SystemExtension& e : w.extensions()) {
    out.push_back(
        SystemExtension{e.identifier(), opt(e.has_team_identifier(), e.team_identifier()), extension_state(e.state())});
  }
  return out;
}

DeviceManagement convert_device_management(const v1::DeviceManagement& w) {
  DeviceManagement d;
  // Three outcomes are possible: enrolled, not enrolled, and not reported.
  d.mdm_enrolled = opt(w.has_mdm_enrolled(), w.mdm_enrolled());
  d.profile_identifiers.assign(w.profile_identifiers().begin(), w.profile_identifiers().end());
  return d;
}

}  // namespace

nolt_shared::Result<HostInventory, SchemaError> convert_host_inventory(const v1::HostInventory& w) {
  const auto status = from_wire<InventoryStatus>(w.status());
  // The status is checked before the member, so an inventory that lacks both reports the status.
  if (!status) return err(SchemaError::invalid_enum("host_inventory.status", w.status()));
  Rejected rejected;
  HostInventory inventory;
  // kind() is read from the variant index, so each case has to assign the type that stands at its
  // kind's position.
  switch (w.inventory_case()) {
    case v1::HostInventory::kLaunchItems: inventory.data = convert_launch_items(w.launch_items(), rejected); break;
    case v1::HostInventory::kApplications: inventory.data = convert_applications(w.applications()); break;
    case v1::HostInventory::kProcesses: inventory.data = convert_processes(w.processes()); break;
    case v1::HostInventory::kListeningSockets: inventory.data = convert_sockets(w.listening_sockets(), rejected); break;
    case v1::HostInventory::kProcessTraffic: inventory.data = convert_traffic(w.process_traffic()); break;
    case v1::HostInventory::kNetworkConfiguration:
      inventory.data = convert_network(w.network_configuration(), rejected);
      break;
    case v1::HostInventory::kSecurityPosture: inventory.data = convert_posture(w.security_posture(), rejected); break;
    case v1::HostInventory::kSystemExtensions: inventory.data = convert_extensions(w.system_extensions()); break;
    case v1::HostInventory::kDeviceManagement: inventory.data = convert_device_management(w.device_management()); break;
    // A member that is set but empty does not end here; it converts to an empty list with nothing
    // rejected.
    case v1::HostInventory::INVENTORY_NOT_SET: return err(SchemaError::missing_field("host_inventory.inventory"));
  }
  inventory.status = *status;
  inventory.status_detail = opt(w.has_status_detail(), w.status_detail());
  // Runs after the switch, when the count is final. Only complete is lowered, because dropped
  // items contradict it; partial, unavailable and permission_denied stay as sent.
  if (inventory.status == InventoryStatus::complete && rejected.count > 0) {
    inventory.status = InventoryStatus::partial;
  }
  inventory.rejected_items = rejected.count;
  return inventory;
}

// An entry in unavailable hides the held inventory without removing it, so the kind is supported
// again once that entry is gone.
bool HostState::supports(InventoryKind kind) const { return inventories.contains(kind) && !unavailable.contains(kind); }

// The separator is written even without a router. The router part comes from the parsed address,
// so different spellings of one address give the same key.
std::string network_key(std::string_view interface_name, const std::optional<nolt_shared::IpAddress>& router) {
  std::string key(interface_name);
  key += '|';
  if (router) key += router->to_string();
  return key;
}

}  // namespace nolt_schema::host
