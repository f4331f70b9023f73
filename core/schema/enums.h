#pragma once

// The enumerations shared by the core's domain and host records, with their
// wire numbers (nolt.v1) and stored spellings, and the collector capabilities.
//
// Enumerator names are the stored spellings. Two spellings are not usable as
// C++ names: "unsigned" (a keyword) and "linux" (a predefined macro in GNU
// mode); those enumerators carry a trailing underscore: `unsigned_`, `linux_`.
// Enumerators count from 0 in the listed order, which is also their rank.
//
// Conversions, one table per enumeration (EnumTable<E>):
//   spelling(e)          -> stored spelling
//   from_spelling<E>(s)  -> the value, or nothing for an unknown spelling
//   to_wire(e)           -> nolt.v1 wire number
//   from_wire<E>(n)      -> the value, or nothing for a number without a value

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nolt_schema::domain {

enum class Platform : std::uint8_t { macos, windows, linux_, android };
enum class EvidenceQuality : std::uint8_t { exact, correlated, inferred, unavailable };
enum class SigningStatus : std::uint8_t { unknown, trusted, unsigned_, invalid };
enum class SignatureKind : std::uint8_t {
  unknown,
  ad_hoc,
  apple_platform,
  developer_id,
  app_store,
  windows_authenticode,
};
enum class TransportProtocol : std::uint8_t { tcp, udp };
enum class FlowDirection : std::uint8_t { outbound, inbound };
enum class FileEventKind : std::uint8_t {
  opened_for_read,
  opened_for_write,
  created,
  wrote,
  renamed,
  executed,
  modified,
};
enum class FlowState : std::uint8_t { established, closed, failed, attempted };
enum class Severity : std::uint8_t { low, medium, high, critical };
// The three below are never stored; their spellings serve diagnostics only.
enum class FlowEventKind : std::uint8_t { opened, statistics, closed, failed, attempted };
enum class CounterSemantics : std::uint8_t { cumulative, delta };
enum class ProcessEventKind : std::uint8_t { started, exited };
enum class BlockSource : std::uint8_t { manual, automatic };

// One entry per enumerator, in enumerator order.
struct EnumEntry {
  std::string_view spelling;
  std::int32_t wire;
};

template <typename E>
struct EnumTable;  // static constexpr EnumEntry kEntries[]

// clang-format off
#define NOLT_ENUM_TABLE(E, ...)                         \
  template <>                                           \
  struct EnumTable<E> {                                 \
    static constexpr EnumEntry kEntries[] = {__VA_ARGS__}; \
  }
// clang-format on

NOLT_ENUM_TABLE(Platform, {"macos", 1}, {"windows", 2}, {"linux", 3}, {"android", 4});
NOLT_ENUM_TABLE(EvidenceQuality, {"exact", 1}, {"correlated", 2}, {"inferred", 3}, {"unavailable", 4});
NOLT_ENUM_TABLE(SigningStatus, {"unknown", 0}, {"trusted", 1}, {"unsigned", 2}, {"invalid", 3});
NOLT_ENUM_TABLE(SignatureKind, {"unknown", 0}, {"ad_hoc", 1}, {"apple_platform", 2}, {"developer_id", 3},
                {"app_store", 4}, {"windows_authenticode", 5});
NOLT_ENUM_TABLE(TransportProtocol, {"tcp", 1}, {"udp", 2});
NOLT_ENUM_TABLE(FlowDirection, {"outbound", 1}, {"inbound", 2});
NOLT_ENUM_TABLE(FileEventKind, {"opened_for_read", 1}, {"opened_for_write", 2}, {"created", 3}, {"wrote", 4},
                {"renamed", 5}, {"executed", 6}, {"modified", 7});
NOLT_ENUM_TABLE(FlowState, {"established", 1}, {"closed", 2}, {"failed", 3}, {"attempted", 4});
NOLT_ENUM_TABLE(Severity, {"low", 1}, {"medium", 2}, {"high", 3}, {"critical", 4});
NOLT_ENUM_TABLE(FlowEventKind, {"opened", 1}, {"statistics", 2}, {"closed", 3}, {"failed", 4}, {"attempted", 5});
NOLT_ENUM_TABLE(CounterSemantics, {"cumulative", 1}, {"delta", 2});
NOLT_ENUM_TABLE(ProcessEventKind, {"started", 1}, {"exited", 2});
NOLT_ENUM_TABLE(BlockSource, {"manual", 1}, {"automatic", 2});

template <typename E>
constexpr std::size_t enum_count() {
  return std::size(EnumTable<E>::kEntries);
}

template <typename E>
constexpr std::string_view spelling(E value) {
  return EnumTable<E>::kEntries[static_cast<std::size_t>(value)].spelling;
}

template <typename E>
constexpr std::int32_t to_wire(E value) {
  return EnumTable<E>::kEntries[static_cast<std::size_t>(value)].wire;
}

template <typename E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  for (std::size_t i = 0; i < enum_count<E>(); ++i) {
    if (EnumTable<E>::kEntries[i].spelling == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E>
constexpr std::optional<E> from_wire(std::int32_t wire) {
  for (std::size_t i = 0; i < enum_count<E>(); ++i) {
    if (EnumTable<E>::kEntries[i].wire == wire) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One thing a collector can deliver. Positions 11 to 19 follow the nine
// host-inventory kinds in order.
enum class Capability : std::uint8_t {
  network_metadata,
  application_attribution,
  exact_byte_counters,
  domain_attribution,
  application_signature,
  executable_path,
  process_events,
  file_events,
  inbound_flows,
  enforcement,
  destination_enrichment,
  launch_item_inventory,
  application_inventory,
  process_inventory,
  listening_socket_inventory,
  process_traffic_counters,
  network_configuration,
  security_posture,
  system_extension_inventory,
  device_management,
};

inline constexpr std::size_t kCapabilityCount = 20;

// clang-format off
inline constexpr std::array<std::string_view, kCapabilityCount> kCapabilityNames = {
    "network_metadata",          "application_attribution",  "exact_byte_counters",
    "domain_attribution",        "application_signature",    "executable_path",
    "process_events",            "file_events",              "inbound_flows",
    "enforcement",               "destination_enrichment",   "launch_item_inventory",
    "application_inventory",     "process_inventory",        "listening_socket_inventory",
    "process_traffic_counters",  "network_configuration",    "security_posture",
    "system_extension_inventory", "device_management",
};
// clang-format on

// Returns the capability's flag name ("process_events" for position 6).
constexpr std::string_view capability_name(Capability c) { return kCapabilityNames[static_cast<std::size_t>(c)]; }

// One flag per capability, in capability order; the wire field of
// nolt.v1.CollectorCapabilities is the position plus one.
struct CollectorCapabilities {
  bool network_metadata = false;
  bool application_attribution = false;
  bool exact_byte_counters = false;
  bool domain_attribution = false;
  bool application_signature = false;
  bool executable_path = false;
  bool process_events = false;
  bool file_events = false;
  bool inbound_flows = false;
  bool enforcement = false;
  bool destination_enrichment = false;
  bool launch_item_inventory = false;
  bool application_inventory = false;
  bool process_inventory = false;
  bool listening_socket_inventory = false;
  bool process_traffic_counters = false;
  bool network_configuration = false;
  bool security_posture = false;
  bool system_extension_inventory = false;
  bool device_management = false;

  // The flag of one capability.
  bool has(Capability c) const;
  void set(Capability c, bool on);

  friend bool operator==(const CollectorCapabilities&, const CollectorCapabilities&) = default;
};

// The member of each flag, in capability order.
inline constexpr std::array<bool CollectorCapabilities::*, kCapabilityCount> kCapabilityFlags = {
    &CollectorCapabilities::network_metadata,
    &CollectorCapabilities::application_attribution,
    &CollectorCapabilities::exact_byte_counters,
    &CollectorCapabilities::domain_attribution,
    &CollectorCapabilities::application_signature,
    &CollectorCapabilities::executable_path,
    &CollectorCapabilities::process_events,
    &CollectorCapabilities::file_events,
    &CollectorCapabilities::inbound_flows,
    &CollectorCapabilities::enforcement,
    &CollectorCapabilities::destination_enrichment,
    &CollectorCapabilities::launch_item_inventory,
    &CollectorCapabilities::application_inventory,
    &CollectorCapabilities::process_inventory,
    &CollectorCapabilities::listening_socket_inventory,
    &CollectorCapabilities::process_traffic_counters,
    &CollectorCapabilities::network_configuration,
    &CollectorCapabilities::security_posture,
    &CollectorCapabilities::system_extension_inventory,
    &CollectorCapabilities::device_management,
};

inline bool CollectorCapabilities::has(Capability c) const {
  return this->*kCapabilityFlags[static_cast<std::size_t>(c)];
}
inline void CollectorCapabilities::set(Capability c, bool on) {
  this->*kCapabilityFlags[static_cast<std::size_t>(c)] = on;
}

// Sets in `into` every flag that `other` has set.
inline void or_capabilities(CollectorCapabilities& into, const CollectorCapabilities& other) {
  for (auto flag : kCapabilityFlags) into.*flag = into.*flag || other.*flag;
}

}  // namespace nolt_schema::domain
