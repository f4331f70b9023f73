#pragma once

// One core snapshot as the application's model. Made on the core queue, all or
// nothing: an identifier that must be a UUID and is not one refuses the whole
// snapshot; every other oddity falls back to a fixed value. Lists keep the
// snapshot's order. Texts are made in the interface language current then.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge/app_error.h"
#include "app/model/decisions.h"
#include "app/model/file_activity.h"
#include "app/model/monitoring_status.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"
#include "nolt/v1/local_api.pb.h"
#include "shared/base/seeded_hash.h"

namespace nolt_app {

// The identity the flows of each application key came out sharing, by key;
// looked up by the key's view, so that a key is copied only when it is new.
using SharedApplications =
    std::unordered_map<std::string, SharedIdentity, nolt_shared::SeededHash, nolt_shared::TextEqual>;

struct CoreSnapshotProjection {
  FlowList flows;
  std::vector<FileActivity> fileActivities;
  CorrelationList correlations;
  std::vector<SecurityFinding> findings;
  CoreCapabilitySummary capabilities;
  bool monitoringPaused = false;
  std::vector<DetectionRule> rules;
  std::vector<BlockedProgram> blockedPrograms;
  std::vector<TrustedBehavior> trustedBehaviors;
  IngestDiagnostics ingestDiagnostics;
  std::optional<StorageStatus> storage;

  // Returns the projection of a decoded snapshot, or invalidSnapshot naming
  // the first identifier that is not a UUID.
  static nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> fromResponse(
      const nolt::v1::SnapshotResponse& response);
  // The lists of a snapshot projected already, each in its order.
  struct Lists {
    FlowList flows;
    std::vector<FileActivity> fileActivities;
    CorrelationList correlations;
  };
  // As fromResponse, with these lists projected already (the response's own
  // flows, file activities and correlations are not read); flows of one
  // program come out sharing one identity. With `kept`, the identities of
  // the projection before are shared again where equal, and `kept` gets
  // this one's (left as it was on failure).
  static nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> fromResponse(
      const nolt::v1::SnapshotResponse& response, Lists lists, SharedApplications* kept = nullptr);

  friend bool operator==(const CoreSnapshotProjection&, const CoreSnapshotProjection&) = default;
};

// The identity used where a flow carries none or a finding's is unknown.
ApplicationIdentity unknownApplication();

// Element conversions, each usable on its own.
nolt_shared::Result<NetworkFlow, NoltCoreClientError> networkFlowFromSnapshot(const nolt::v1::NetworkFlow& flow);
ApplicationIdentity applicationFromSnapshot(const nolt::v1::ApplicationIdentity& identity,
                                            nolt::v1::EvidenceQuality quality);
Destination destinationFromSnapshot(const nolt::v1::Destination& destination);
DestinationContext destinationContextFromSnapshot(const nolt::v1::DestinationContext& context);
nolt_shared::Result<FileNetworkCorrelation, NoltCoreClientError> correlationFromSnapshot(
    const nolt::v1::FileFlowCorrelation& correlation);
nolt_shared::Result<FileActivity, NoltCoreClientError> fileActivityFromSnapshot(
    const nolt::v1::FileActivityRecord& record);
CoreCapabilitySummary capabilitySummaryFrom(const nolt::v1::CollectorCapabilities& capabilities);

// The model's block scope and the wire's, field for field; fields the model
// does not know travel as their encoded bytes.
BlockScope blockScopeFromWire(const nolt::v1::BlockScope& scope);
nolt::v1::BlockScope blockScopeToWire(const BlockScope& scope);

// The finding's confidence as a whole percentage: a NaN gives 0, values past
// the 64-bit range saturate.
std::int64_t confidencePercent(float confidence);

}  // namespace nolt_app
