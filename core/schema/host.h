#pragma once

// Host inventories (what the Mac itself holds: launch items, applications,
// processes, sockets, traffic counters, network configuration, security
// posture, system extensions, device management), their conversion from the
// wire inventory, and the host state the host rules keep between inventories.
// Enumerator naming follows core/schema/enums.h (stored spellings).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/schema/enums.h"
#include "core/schema/finding.h"
#include "core/schema/schema_error.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"

namespace nolt::v1 {
class HostInventory;
}  // namespace nolt::v1

namespace nolt_schema::host {

using domain::SignatureKind;
using domain::SigningStatus;
using domain::TransportProtocol;
// The enum conversions of core/schema/enums.h, found for host enumerations too.
using domain::from_spelling;
using domain::from_wire;
using domain::spelling;
using domain::to_wire;

// The member of the wire oneof, fields 10 to 18 in this order.
enum class InventoryKind : std::uint8_t {
  launch_items,
  applications,
  processes,
  listening_sockets,
  process_traffic,
  network_configuration,
  security_posture,
  system_extensions,
  device_management,
};
enum class InventoryStatus : std::uint8_t { complete, partial, unavailable, permission_denied };
enum class LaunchItemKind : std::uint8_t { user_agent, global_agent, daemon, login_item };
enum class SecurityControlKind : std::uint8_t { system_integrity_protection, gatekeeper, filevault };
// "unknown" also stands for every wire number without a value of its own.
enum class SecurityControlState : std::uint8_t { enabled, disabled, unknown };
// "other" also stands for every wire number without a value of its own.
enum class SystemExtensionState : std::uint8_t { enabled, disabled, waiting_for_user, other };

inline constexpr std::size_t kInventoryKindCount = 9;

}  // namespace nolt_schema::host

namespace nolt_schema::domain {
// InventoryKind has no wire number of its own; its "wire" column is the oneof
// field number.
NOLT_ENUM_TABLE(host::InventoryKind, {"launch_items", 10}, {"applications", 11}, {"processes", 12},
                {"listening_sockets", 13}, {"process_traffic", 14}, {"network_configuration", 15},
                {"security_posture", 16}, {"system_extensions", 17}, {"device_management", 18});
NOLT_ENUM_TABLE(host::InventoryStatus, {"complete", 1}, {"partial", 2}, {"unavailable", 3}, {"permission_denied", 4});
NOLT_ENUM_TABLE(host::LaunchItemKind, {"user_agent", 1}, {"global_agent", 2}, {"daemon", 3}, {"login_item", 4});
NOLT_ENUM_TABLE(host::SecurityControlKind, {"system_integrity_protection", 1}, {"gatekeeper", 2}, {"filevault", 3});
NOLT_ENUM_TABLE(host::SecurityControlState, {"enabled", 1}, {"disabled", 2}, {"unknown", 3});
NOLT_ENUM_TABLE(host::SystemExtensionState, {"enabled", 1}, {"disabled", 2}, {"waiting_for_user", 3}, {"other", 4});
}  // namespace nolt_schema::domain

namespace nolt_schema::host {

struct CodeSignature {
  SigningStatus status = SigningStatus::unknown;
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;
  bool is_platform_binary = false;
  std::vector<std::string> entitlement_keys;
  SignatureKind signature_kind = SignatureKind::unknown;

  friend bool operator==(const CodeSignature&, const CodeSignature&) = default;
};

// An executable file as the collector saw it.
struct ExecutableFacts {
  std::string path;
  std::optional<CodeSignature> signature;
  std::optional<bool> quarantined;
  std::optional<bool> set_user_id;

  friend bool operator==(const ExecutableFacts&, const ExecutableFacts&) = default;
};

struct LaunchItem {
  LaunchItemKind kind = LaunchItemKind::user_agent;
  std::string identifier;
  std::optional<std::string> label;
  std::optional<ExecutableFacts> program;
  bool run_at_load = false;
  bool keep_alive = false;
  bool disabled = false;
  std::optional<std::uint32_t> start_interval_seconds;
  bool has_calendar_schedule = false;

  friend bool operator==(const LaunchItem&, const LaunchItem&) = default;
};

struct InstalledApplication {
  std::string bundle_path;
  std::optional<std::string> bundle_id;
  std::optional<CodeSignature> signature;

  friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

struct ProcessRecord {
  std::uint32_t process_id = 0;
  std::optional<std::uint32_t> parent_process_id;
  std::uint32_t effective_user_id = 0;
  std::uint32_t real_user_id = 0;
  std::string name;
  std::optional<ExecutableFacts> executable;
  std::optional<std::string> bundle_id;
  std::int64_t start_unix_ms = 0;

  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

struct ListeningSocket {
  std::uint32_t process_id = 0;
  TransportProtocol transport_protocol = TransportProtocol::tcp;
  nolt_shared::IpAddress local_address;
  std::uint16_t local_port = 0;
  std::optional<ExecutableFacts> executable;

  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

struct ProcessTraffic {
  std::uint32_t process_id = 0;
  std::int64_t process_start_unix_ms = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<ExecutableFacts> executable;

  friend bool operator==(const ProcessTraffic&, const ProcessTraffic&) = default;
};

struct NetworkConfiguration {
  std::optional<std::string> primary_interface;
  std::vector<nolt_shared::IpAddress> dns_servers;
  std::optional<nolt_shared::IpAddress> router;
  bool proxy_auto_config_enabled = false;

  friend bool operator==(const NetworkConfiguration&, const NetworkConfiguration&) = default;
};

struct SecurityControl {
  SecurityControlKind kind = SecurityControlKind::system_integrity_protection;
  SecurityControlState state = SecurityControlState::unknown;

  friend bool operator==(const SecurityControl&, const SecurityControl&) = default;
};

struct SystemExtension {
  std::string identifier;
  std::optional<std::string> team_identifier;
  SystemExtensionState state = SystemExtensionState::other;

  friend bool operator==(const SystemExtension&, const SystemExtension&) = default;
};

struct DeviceManagement {
  std::optional<bool> mdm_enrolled;
  std::vector<std::string> profile_identifiers;

  friend bool operator==(const DeviceManagement&, const DeviceManagement&) = default;
};

// Exactly one member; its index is the inventory's InventoryKind.
using HostInventoryData =
    std::variant<std::vector<LaunchItem>, std::vector<InstalledApplication>, std::vector<ProcessRecord>,
                 std::vector<ListeningSocket>, std::vector<ProcessTraffic>, NetworkConfiguration,
                 std::vector<SecurityControl>, std::vector<SystemExtension>, DeviceManagement>;
static_assert(std::variant_size_v<HostInventoryData> == kInventoryKindCount);

// The variant behind HostInventoryData (the data itself; kept so generic code
// need not know that the data is a plain variant).
inline HostInventoryData& sections_of(HostInventoryData& data) { return data; }
inline const HostInventoryData& sections_of(const HostInventoryData& data) { return data; }

// The kind of the member the data holds.
inline InventoryKind kind_of(const HostInventoryData& data) { return static_cast<InventoryKind>(data.index()); }

// One validated inventory.
struct HostInventory {
  InventoryStatus status = InventoryStatus::complete;
  std::optional<std::string> status_detail;
  HostInventoryData data;
  std::uint32_t rejected_items = 0;  // saturates at 4294967295

  InventoryKind kind() const { return kind_of(data); }

  friend bool operator==(const HostInventory&, const HostInventory&) = default;
};

struct StoredInventory {
  std::int64_t observed_at_unix_ms = 0;
  HostInventory inventory;

  friend bool operator==(const StoredInventory&, const StoredInventory&) = default;
};

struct HostFindingRecord {
  domain::SecurityFinding finding;
  std::int64_t first_observed_unix_ms = 0;
  std::int64_t last_observed_unix_ms = 0;

  friend bool operator==(const HostFindingRecord&, const HostFindingRecord&) = default;
};

// Status ("unavailable" or "permission_denied") and detail of a kind whose
// latest inventory could not be taken.
using UnavailableEntry = std::pair<InventoryStatus, std::optional<std::string>>;

// What the host rule engine keeps between inventories; saved as one record.
struct HostState {
  std::map<InventoryKind, StoredInventory> inventories;
  std::map<InventoryKind, UnavailableEntry> unavailable;
  std::map<std::string, std::set<nolt_shared::IpAddress>> known_dns_servers;
  std::vector<HostFindingRecord> findings;

  // Returns true exactly when an inventory of the kind is held and the kind
  // is not listed as unavailable.
  bool supports(InventoryKind kind) const;

  friend bool operator==(const HostState&, const HostState&) = default;
};

// Returns the key of a network in known_dns_servers: the interface text, "|",
// then the router's standard text when there is one ("en0|192.168.1.1", "en0|").
std::string network_key(std::string_view interface_name, const std::optional<nolt_shared::IpAddress>& router);

// Converts a decoded wire inventory. Fails only for an unknown status
// ("schema.invalid_enum:host_inventory.status") or a missing member
// ("schema.missing_field:host_inventory.inventory"); items that fail their
// checks are dropped and counted in rejected_items.
nolt_shared::Result<HostInventory, SchemaError> convert_host_inventory(const nolt::v1::HostInventory& wire);

}  // namespace nolt_schema::host
