#pragma once

// The application's only client of the core library: it opens the core's
// database in the user's data folder, owns the one core handle and runs every
// later core call on the core executor, so that the core, which takes no lock,
// is never entered by two threads at once. Results go to the main executor.
//
// Every queued or scheduled work item holds the client, so the handle is
// destroyed only after the last of them has run. The last reference may be
// dropped inside core-queue work; the core executor is then released from the
// main executor, since a queue cannot join its own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/bridge/app_error.h"
#include "app/bridge/binary_fingerprinter.h"
#include "app/bridge/core_api.h"
#include "app/bridge/core_client_api.h"
#include "app/bridge/executor.h"
#include "app/bridge/flow_projection_cache.h"
#include "app/bridge/held_observations.h"
#include "nolt/v1/observation.pb.h"
#include "shared/queue/clock.h"

namespace nolt_app {

// The coalescing of snapshots after ingests; lives on the core queue.
struct IngestSnapshotGate {
  enum class State { idle, scheduled, delivering };
  State state = State::idle;
  bool requested = false;
  // Ingests since the last snapshot began; more than one, and the core may
  // still hold an evaluation its throttle put off at the snapshot.
  int joined = 0;
  bool settling = false;
};

class NoltCoreClient final : public CoreClientApi,
                             public IPGeolocating,
                             public AiCoreClient,
                             public std::enable_shared_from_this<NoltCoreClient> {
 public:
  // Snapshot window and limits.
  static constexpr std::int64_t kSnapshotWindowMs = 86'400'000;
  static constexpr std::size_t kSnapshotRecordLimit = 10'000;
  static constexpr std::size_t kSnapshotFindingLimit = 2'000;
  // Ingests within this span after the first share one snapshot.
  static constexpr std::chrono::seconds kCoalescingDelay{1};
  // A rejection code is logged at most once per this span.
  static constexpr std::int64_t kRejectionLogIntervalMs = 60'000;
  // While the disk is full, storing the held observations is tried again this often.
  static constexpr std::chrono::seconds kStorageRetryInterval{2};
  // The heap's free pages go back to the system at most this often: the
  // core's maintenance interval.
  static constexpr std::int64_t kHeapTrimIntervalMs = 30'000;
  static constexpr const char* kDatabaseFolder = "Nolt";
  static constexpr const char* kDatabaseFile = "nolt-core.sqlite3";

  struct Environment {
    const CoreApi* api = &CoreApi::real();
    std::shared_ptr<Executor> main;
    // Null: a new core queue "org.nolt.core".
    std::shared_ptr<Executor> core;
    // Null: no helper, every fingerprint request has no answer.
    std::shared_ptr<BinaryFingerprinter> fingerprinter;
    const nolt_shared::Clock* wallClock = &nolt_shared::SystemClock::shared();
    // Returns the user's data folder; null: the XDG data home.
    std::function<std::optional<std::string>()> dataLocation;
  };

  // Opens the database under the data folder on the calling thread. Fails
  // with initialization "app.no_application_support" when there is no data
  // folder, the file system's error when the folder cannot be made, or
  // initialization with the core's code when the core refuses.
  static AppResult<std::shared_ptr<NoltCoreClient>> create(Environment environment);
  ~NoltCoreClient() override;

  // Returns the user's data folder (XDG data home), or nothing.
  static std::optional<std::string> standardDataLocation();

  void snapshot(SnapshotCompletion completion) override;
  void ingest(NetworkFlow flow, SnapshotCompletion completion) override;
  void ingestHostInventory(std::string envelope, SnapshotCompletion completion) override;
  void ingestFileBatch(std::vector<std::string> batch, SnapshotCompletion completion,
                       std::function<void()> resume) override;
  void updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock,
                  SnapshotCompletion completion) override;
  void updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                   std::optional<BlockScope> scope, bool pinIdentity, SnapshotCompletion completion) override;
  void updateTrust(std::string ruleID, TrustSubject subject, bool trusted, SnapshotCompletion completion) override;
  void updateBinaryTrust(TrustSubject subject, std::optional<std::string> expectedSHA256,
                         SnapshotCompletion completion) override;
  void fingerprint(TrustSubject subject, std::function<void(std::optional<std::string>)> completion) override;
  void setPaused(bool paused, SnapshotCompletion completion) override;
  void setDatabaseLimit(std::uint64_t bytes, SnapshotCompletion completion) override;
  void clearLocalData(SnapshotCompletion completion) override;
  void openGeoip(LocationDatabaseFiles files, std::function<void(AppResult<void>)> completion) override;

  void lookup(std::string ipAddress, IPGeolocating::Resume resume) override;

  void aiCommand(const nolt::v1::AiCommand& command, AiCoreClient::Resume resume) override;
  void aiPrepareRequest(const nolt::v1::AiPrepareRequest& request, AiCoreClient::Resume resume) override;
  void aiIngestResponse(const nolt::v1::AiIngestResponse& response, AiCoreClient::Resume resume) override;

  // Database-file operations that take no handle; they run on the caller's thread.
  static AppResult<std::uint64_t> geoipBuildEpoch(const std::filesystem::path& path, LocationDatabaseKind kind,
                                                  const CoreApi& api = CoreApi::real());
  static AppResult<std::uint64_t> installGeoipGzip(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination, LocationDatabaseKind kind,
                                                   const CoreApi& api = CoreApi::real());

 private:
  enum class IngestOutcome { stored, rejected };

  NoltCoreClient(Environment environment, NoltCore* handle);

  // Runs `work` on the core queue with the client held.
  void onCore(std::function<void(NoltCoreClient&)> work);
  void deliver(SnapshotCompletion completion, SnapshotResult result);

  SnapshotResult takeSnapshot(bool verifyingBinaries);
  AppResult<bool> reverifyTrustedBinaries(const nolt::v1::SnapshotResponse& response);
  void suspendChangedPins(CoreSnapshotProjection& projection);
  std::optional<nolt::macos::v1::BinaryFingerprintReply> fingerprintPaths(const std::vector<std::string>& paths,
                                                                          bool forceRead);

  void ingestAndPark(const std::string& bytes, SnapshotCompletion completion);
  void parkForSnapshot(SnapshotCompletion completion);
  void requestIngestSnapshot();
  void armStorageRetry();
  // Holds an observation the full disk refused and arms the retry.
  void holdWhileFull(std::string bytes);
  // Stores what is held, oldest first, until the disk refuses again.
  void retryHeld();
  AppResult<IngestOutcome> ingestEnvelope(const std::string& bytes);
  void logRejection(const std::string& code, const std::string& detail);
  void scheduleSnapshot();
  void deliverScheduledSnapshot();
  void finishSnapshotDelivery();

  // Sends one encoded update, then answers with a fresh snapshot.
  using UpdateCall = decltype(CoreApi::updateRule);
  void applyUpdate(std::function<AppResult<std::string>()> buildRequest, UpdateCall call, const char* defaultText,
                   SnapshotCompletion completion);
  void applyPlain(std::function<bool(char**)> call, SnapshotCompletion completion);
  void aiExchange(const google::protobuf::Message& request, std::uint8_t operation, AiCoreClient::Resume resume);
  AppResult<nolt::v1::AiReply> performAiExchange(const std::string& request, std::uint8_t operation);
  AppResult<std::optional<IPGeolocation>> locateAddress(const std::string& address);

  const CoreApi& api_;
  NoltCore* handle_;
  std::shared_ptr<Executor> main_;
  std::shared_ptr<Executor> core_;
  std::shared_ptr<BinaryFingerprinter> fingerprinter_;
  const nolt_shared::Clock& wallClock_;
  // Core queue only.
  std::unordered_map<std::string, std::int64_t> rejectionLoggedAt_;
  std::optional<SnapshotCompletion> pendingIngestCompletion_;
  IngestSnapshotGate ingestSnapshotGate_;
  HeldObservations held_;
  SnapshotCompletion heldCompletion_;
  SnapshotCompletion settleCompletion_;
  bool storageRetryArmed_ = false;
  std::optional<std::int64_t> lastHeapTrimMs_;
  FlowProjectionCache flowProjections_;
  // Every flow's envelope and its encoding, kept so that their storage
  // serves the next flow.
  nolt::v1::ObservationEnvelope envelope_;
  std::string envelopeBytes_;
};

}  // namespace nolt_app
