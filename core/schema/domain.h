#pragma once

// The core's validated records of activity and its judgement: application
// identity, destination, the validated observation and its payloads, the
// aggregated network flow, file activity and the flow-to-file link. Includes
// the enumerations (enums.h), findings (finding.h), decisions (decisions.h)
// and host records (host.h), so this one header gives every domain record.
//
// Every record is a plain value owning all its fields, declared in the stored
// key order. Enumerator naming: see core/schema/enums.h (stored spellings,
// with `unsigned_` and `linux_`).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/schema/decisions.h"
#include "core/schema/enums.h"
#include "core/schema/finding.h"
#include "core/schema/host.h"
#include "shared/base/ip_address.h"
#include "shared/base/uuid.h"

namespace nolt_schema::domain {

// The program behind a flow or event.
struct ApplicationIdentity {
  std::string stable_id;
  std::optional<std::string> display_name;
  std::optional<std::string> bundle_id;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_instance_id;
  std::optional<std::string> executable_path;
  SigningStatus signing_status = SigningStatus::unknown;
  SignatureKind signature_kind = SignatureKind::unknown;
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;
  std::optional<std::string> binary_identifier;
  std::optional<std::string> version;
  std::optional<std::string> signer_name;
  std::optional<std::string> windows_package_family_name;
  std::optional<std::string> windows_app_user_model_id;

  friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
};

// The remote end of a flow.
struct Destination {
  std::optional<std::string> hostname;
  nolt_shared::IpAddress ip_address;
  std::uint16_t port = 0;
  std::optional<std::string> country_code;
  std::optional<std::uint64_t> autonomous_system_number;

  friend bool operator==(const Destination&, const Destination&) = default;
};

// What an observation of a connection says of it, and so what its flow holds
// alike: the program, the remote end, the counts and how sure each is. The
// observation's counts are read by its counter semantics; the flow's are its
// totals.
struct FlowFacts {
  std::optional<ApplicationIdentity> application;
  Destination destination;
  TransportProtocol transport_protocol = TransportProtocol::tcp;
  FlowDirection direction = FlowDirection::outbound;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  EvidenceQuality application_quality = EvidenceQuality::exact;
  EvidenceQuality hostname_quality = EvidenceQuality::exact;

  friend bool operator==(const FlowFacts&, const FlowFacts&) = default;
};

struct NetworkObservation : FlowFacts {
  nolt_shared::Uuid flow_id;
  FlowEventKind event_kind = FlowEventKind::opened;
  CounterSemantics counter_semantics = CounterSemantics::cumulative;

  friend bool operator==(const NetworkObservation&, const NetworkObservation&) = default;
};

struct ProcessObservation {
  ProcessEventKind event_kind = ProcessEventKind::started;
  ApplicationIdentity application;
  std::optional<std::uint32_t> parent_process_id;

  friend bool operator==(const ProcessObservation&, const ProcessObservation&) = default;
};

// What one file event says of the file and of the process behind it: the
// observation and the stored activity record hold it alike.
struct FileEventFacts {
  std::string process_instance_id;
  std::optional<std::uint32_t> process_id;
  FileEventKind event_kind = FileEventKind::opened_for_read;
  std::string path;
  std::optional<std::string> destination_path;
  std::optional<std::uint64_t> file_size;
  EvidenceQuality process_quality = EvidenceQuality::exact;
  std::string executable_path;
  std::optional<std::string> signing_identifier;
  std::optional<std::string> team_identifier;
  bool is_platform_binary = false;
  bool path_was_truncated = false;

  friend bool operator==(const FileEventFacts&, const FileEventFacts&) = default;
};

struct FileObservation : FileEventFacts {
  nolt_shared::Uuid event_id;

  friend bool operator==(const FileObservation&, const FileObservation&) = default;
};

struct DnsObservation {
  std::string query_name;
  std::vector<nolt_shared::IpAddress> addresses;
  std::optional<std::string> process_instance_id;
  EvidenceQuality process_quality = EvidenceQuality::exact;

  friend bool operator==(const DnsObservation&, const DnsObservation&) = default;
};

struct DestinationEnrichment {
  nolt_shared::IpAddress ip_address;
  std::optional<std::string> country_code;
  std::optional<std::uint64_t> autonomous_system_number;
  std::string source;

  friend bool operator==(const DestinationEnrichment&, const DestinationEnrichment&) = default;
};

// Exactly one payload.
using ObservationPayload = std::variant<NetworkObservation, ProcessObservation, FileObservation, DnsObservation,
                                        DestinationEnrichment, host::HostInventory>;

// One validated observation (never stored as such).
struct ObservationEnvelope {
  std::uint32_t schema_version = 0;
  nolt_shared::Uuid observation_id;
  std::int64_t wall_time_unix_ms = 0;
  std::uint64_t monotonic_time_ns = 0;
  Platform platform = Platform::macos;
  std::string collector_version;
  CollectorCapabilities capabilities;
  ObservationPayload payload;

  friend bool operator==(const ObservationEnvelope&, const ObservationEnvelope&) = default;
};

// One aggregated connection, keyed by its flow identifier: the facts of its
// observations, merged, and what the core adds to them.
struct NetworkFlow : FlowFacts {
  nolt_shared::Uuid id;
  std::int64_t first_seen_unix_ms = 0;
  std::int64_t last_seen_unix_ms = 0;
  std::string collector_version;
  CollectorCapabilities capabilities;
  // The one-byte fields together after the capabilities fill what would
  // otherwise be padding.
  Platform platform = Platform::macos;
  FlowState state = FlowState::established;
  bool establishment_unconfirmed = false;
  std::optional<std::int64_t> bytes_sent_changed_unix_ms;
  std::optional<std::int64_t> bytes_sent_increased_after_unix_ms;

  friend bool operator==(const NetworkFlow&, const NetworkFlow&) = default;
};

// One stored file event: its observation's facts, under the observation's
// event id, at the time it was taken in.
struct FileActivityRecord : FileEventFacts {
  nolt_shared::Uuid id;
  std::int64_t timestamp_unix_ms = 0;

  friend bool operator==(const FileActivityRecord&, const FileActivityRecord&) = default;
};

// The link between one flow and the file events of its process before it.
struct FileFlowCorrelation {
  nolt_shared::Uuid flow_id;
  std::vector<nolt_shared::Uuid> file_event_ids;
  std::vector<FileEventKind> file_event_kinds;
  std::vector<std::string> paths;
  std::optional<std::string> process_instance_id;
  EvidenceQuality quality = EvidenceQuality::exact;
  float confidence = 0.0f;
  std::string explanation_key;
  std::optional<std::int64_t> earliest_read_unix_ms;

  friend bool operator==(const FileFlowCorrelation&, const FileFlowCorrelation&) = default;
};

}  // namespace nolt_schema::domain
