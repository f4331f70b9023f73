#pragma once

// The snapshot record the core assembles for the screens, and its encoding
// as nolt.v1.SnapshotResponse. Encoding is pure, reads the record without
// changing it and cannot fail.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/domain.h"

namespace nolt::v1 {
class ApplicationIdentity;
class BlockedProgram;
class BlockScope;
class CollectorCapabilities;
class Destination;
class DestinationContext;
class FileActivityRecord;
class FileFlowCorrelation;
class FindingEvidence;
class NetworkFlow;
class RuleStatus;
class SecurityFinding;
class SnapshotResponse;
class TrustSubject;
}  // namespace nolt::v1

namespace nolt_api {

namespace domain = nolt_schema::domain;

// The explanation of a flow's destination address and port, as a snapshot
// carries it with the flow.
void fill_destination_context(const domain::NetworkFlow& flow, nolt::v1::DestinationContext& out);

struct StorageStatus {
  std::uint64_t database_bytes = 0;
  std::uint64_t flow_count = 0;
  std::uint64_t file_activity_count = 0;
  std::uint64_t finding_count = 0;
  std::uint64_t max_flows = 0;
  std::uint64_t max_file_activities = 0;
  std::uint64_t evicted_flows = 0;
  std::uint64_t evicted_file_activities = 0;
  std::optional<std::int64_t> last_eviction_unix_ms;
  std::optional<std::int64_t> oldest_flow_unix_ms;
  std::int64_t retention_ms = 0;

  friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};

enum class RuleState : std::uint8_t { active, skipped, disabled };

struct RuleStatus {
  std::string rule_id;
  std::vector<domain::Capability> missing_capabilities;
  bool auto_block = false;
  RuleState state = RuleState::active;
  std::optional<domain::Severity> severity_override;

  friend bool operator==(const RuleStatus&, const RuleStatus&) = default;
};

struct TrustedBehaviorEntry {
  std::string rule_id;
  domain::TrustSubject subject;
  std::int64_t trusted_at_unix_ms = 0;
  std::uint32_t suppressed_findings = 0;

  friend bool operator==(const TrustedBehaviorEntry&, const TrustedBehaviorEntry&) = default;
};

struct TrustedBinaryEntry {
  domain::TrustSubject subject;
  domain::Sha256 sha256{};
  std::int64_t trusted_at_unix_ms = 0;
  std::uint32_t suppressed_findings = 0;
  bool verified = false;

  friend bool operator==(const TrustedBinaryEntry&, const TrustedBinaryEntry&) = default;
};

struct CoreSnapshot {
  std::optional<std::int64_t> last_rejected_unix_ms;
  std::uint64_t rejected_observations = 0;
  std::uint64_t rejected_inventory_items = 0;
  std::map<std::string, std::uint64_t> rejections;  // ascending by code bytes
  std::uint64_t unreadable_stored_records = 0;
  StorageStatus storage;
  std::vector<domain::NetworkFlow> flows;
  std::vector<domain::FileActivityRecord> file_activities;
  std::vector<domain::FileFlowCorrelation> file_flow_correlations;
  std::vector<domain::SecurityFinding> findings;
  std::vector<RuleStatus> rules;
  std::vector<domain::BlockedProgram> blocked_programs;
  std::vector<TrustedBehaviorEntry> trusted_behaviors;
  std::vector<TrustedBinaryEntry> trusted_binaries;
  domain::CollectorCapabilities effective_capabilities;
  bool monitoring_paused = false;

  friend bool operator==(const CoreSnapshot&, const CoreSnapshot&) = default;
};

// Returns the encoded nolt.v1.SnapshotResponse of the record.
std::string encode_snapshot(const CoreSnapshot& snapshot);

// Writes the encoding of a snapshot piece by piece, as encode_snapshot
// does: appended in this order, the findings, the capabilities, the flows,
// the file activities, the correlations, then the tail give its bytes. A
// record's piece depends on that record alone, so one kept from an earlier
// snapshot stands for the same record in a later one.
class SnapshotWriter {
 public:
  SnapshotWriter();
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  void finding(const domain::SecurityFinding& finding, std::string& out);
  void capabilities(const domain::CollectorCapabilities& capabilities, std::string& out);
  void flow(const domain::NetworkFlow& flow, std::string& out);
  void file_activity(const domain::FileActivityRecord& activity, std::string& out);
  void correlation(const domain::FileFlowCorrelation& correlation, std::string& out);
  // Every field after the long lists, from the record (its lists unread).
  void tail(const CoreSnapshot& snapshot, std::string& out);

 private:
  struct Scratches;
  std::unique_ptr<Scratches> scratches_;
};

// Returns the wire message of the record (flows with their destination context).
nolt::v1::SnapshotResponse snapshot_response(const CoreSnapshot& snapshot);
// Fills `out` (empty) with the wire message of the record.
void fill_snapshot(const CoreSnapshot& snapshot, nolt::v1::SnapshotResponse& out);

// The conversions of single records; each fills an empty wire message. The
// flow conversion leaves destination_context absent (the snapshot fills it).
void fill(const domain::NetworkFlow& flow, nolt::v1::NetworkFlow& out);
void fill(const domain::ApplicationIdentity& identity, nolt::v1::ApplicationIdentity& out);
void fill(const domain::Destination& destination, nolt::v1::Destination& out);
void fill(const domain::FileActivityRecord& activity, nolt::v1::FileActivityRecord& out);
void fill(const domain::FileFlowCorrelation& correlation, nolt::v1::FileFlowCorrelation& out);
void fill(const domain::SecurityFinding& finding, nolt::v1::SecurityFinding& out);
void fill(const domain::FindingEvidence& evidence, nolt::v1::FindingEvidence& out);
void fill(const domain::TrustSubject& subject, nolt::v1::TrustSubject& out);
void fill(const domain::BlockScope& scope, nolt::v1::BlockScope& out);
void fill(const domain::BlockedProgram& program, nolt::v1::BlockedProgram& out);
void fill(const domain::CollectorCapabilities& capabilities, nolt::v1::CollectorCapabilities& out);
void fill(const RuleStatus& status, nolt::v1::RuleStatus& out);

}  // namespace nolt_api
