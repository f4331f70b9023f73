#pragma once

// What the view model, the screens and the AI coordinator use of the core
// client, so that each can be run against a fake. Every operation returns at
// once; completions and resumptions run later on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/app_error.h"
#include "app/bridge/snapshot_projection.h"
#include "app/model/decisions.h"
#include "app/model/location_database.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "nolt/v1/ai.pb.h"

namespace nolt_app {

using SnapshotResult = AppResult<CoreSnapshotProjection>;
using SnapshotCompletion = std::function<void(SnapshotResult)>;

class CoreClientApi {
 public:
  virtual ~CoreClientApi() = default;

  virtual void snapshot(SnapshotCompletion completion) = 0;
  // The completion receives this ingest's failure or a later coalesced
  // snapshot, or is never called when a newer ingest replaced it.
  virtual void ingest(NetworkFlow flow, SnapshotCompletion completion) = 0;
  virtual void ingestHostInventory(std::string envelope, SnapshotCompletion completion) = 0;
  // `resume` runs once every envelope of the batch went through the core.
  virtual void ingestFileBatch(std::vector<std::string> batch, SnapshotCompletion completion,
                               std::function<void()> resume) = 0;

  virtual void updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock,
                          SnapshotCompletion completion) = 0;
  virtual void updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                           std::optional<BlockScope> scope, bool pinIdentity, SnapshotCompletion completion) = 0;
  virtual void updateTrust(std::string ruleID, TrustSubject subject, bool trusted, SnapshotCompletion completion) = 0;
  virtual void updateBinaryTrust(TrustSubject subject, std::optional<std::string> expectedSHA256,
                                 SnapshotCompletion completion) = 0;
  // The completion receives the executable's 32-byte digest, or nothing.
  virtual void fingerprint(TrustSubject subject, std::function<void(std::optional<std::string>)> completion) = 0;
  virtual void setPaused(bool paused, SnapshotCompletion completion) = 0;
  virtual void setDatabaseLimit(std::uint64_t bytes, SnapshotCompletion completion) = 0;
  virtual void clearLocalData(SnapshotCompletion completion) = 0;

  virtual void openGeoip(LocationDatabaseFiles files, std::function<void(AppResult<void>)> completion) = 0;
};

class IPGeolocating {
 public:
  using Resume = std::function<void(AppResult<std::optional<IPGeolocation>>)>;
  virtual ~IPGeolocating() = default;
  // Resumes with the address's location, or nothing when no databases are
  // open or they know nothing of it.
  virtual void lookup(std::string ipAddress, Resume resume) = 0;
};

class AiCoreClient {
 public:
  using Resume = std::function<void(AppResult<nolt::v1::AiReply>)>;
  virtual ~AiCoreClient() = default;
  virtual void aiCommand(const nolt::v1::AiCommand& command, Resume resume) = 0;
  virtual void aiPrepareRequest(const nolt::v1::AiPrepareRequest& request, Resume resume) = 0;
  virtual void aiIngestResponse(const nolt::v1::AiIngestResponse& response, Resume resume) = 0;
};

// Returns the record of a looked-up address and the core's answer.
IPGeolocation ipGeolocationFromLocation(std::string ipAddress, const nolt::v1::IpLocation& location);

}  // namespace nolt_app
