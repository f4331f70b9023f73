#pragma once

// The application's one main-thread state object. It starts and stops
// collection, hands flows, file batches and inventories to the core client,
// lands every snapshot in the published lists the screens draw, carries every
// user decision to the core and the extension, picks the finding banner and
// locates remote addresses offline.
//
// Main thread only: every member is read and written there, every
// collaborator calls back there, and every task and timer runs on the main
// executor. Callbacks and completions handed out hold the view model by
// QPointer and do nothing once it is gone. Each published member has one
// notify signal, emitted only when an assignment changes its value.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/bridge/core_client_api.h"
#include "app/bridge/executor.h"
#include "app/model/collection_setup.h"
#include "app/model/decisions.h"
#include "app/model/file_activity.h"
#include "app/model/file_monitoring_status.h"
#include "app/model/monitoring_status.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"
#include "app/viewmodel/ai_coordinating.h"
#include "app/viewmodel/app_activity.h"
#include "app/viewmodel/application_summary.h"
#include "app/viewmodel/dashboard_section.h"
#include "app/viewmodel/finding_alerting.h"
#include "app/viewmodel/host_inventory_scheduling.h"
#include "app/viewmodel/location_state.h"
#include "app/viewmodel/location_updating.h"
#include "app/viewmodel/network_flow_providing.h"
#include "app/viewmodel/replace_if_changed.h"
#include "platform/defaults/user_defaults.h"
#include "shared/base/uuid.h"
#include "shared/queue/clock.h"

namespace nolt_app {

// Everything the view model is built from. Null `coreClient` means the core
// could not be created (`coreInitializationError` then holds why); null
// `geolocationService` and `locationUpdater` mean there is none. The others
// must be set.
struct DashboardCollaborators {
  std::shared_ptr<Executor> main;
  const nolt_shared::Clock* wallClock = &nolt_shared::SystemClock::shared();
  std::shared_ptr<nolt_platform::UserDefaults> defaults;
  // None: this computer's record, made at construction.
  std::optional<Device> device;
  std::shared_ptr<NetworkFlowProviding> provider;
  std::shared_ptr<CoreClientApi> coreClient;
  std::optional<std::string> coreInitializationError;
  std::shared_ptr<IPGeolocating> geolocationService;
  std::shared_ptr<FindingAlerting> alertCenter;
  std::shared_ptr<HostInventoryScheduling> hostInventory;
  std::shared_ptr<LocationUpdating> locationUpdater;
  std::shared_ptr<AiCoordinating> ai;
  std::shared_ptr<AppActivity> activity;
  // The running program's path (whether it is the installed one).
  std::string applicationPath;
  // The version handed to the AI coordinator; none when the build has none.
  std::optional<std::string> clientVersion;
};

class DashboardViewModel final : public QObject {
  Q_OBJECT
  // clang-format off
  Q_PROPERTY(FlowList flows READ flows NOTIFY flowsChanged)
  Q_PROPERTY(std::vector<FileActivity> fileActivities READ fileActivities NOTIFY fileActivitiesChanged)
  Q_PROPERTY(FileMonitoringStatus fileMonitoringStatus READ fileMonitoringStatus NOTIFY fileMonitoringStatusChanged)
  Q_PROPERTY(std::int64_t droppedFileEvents READ droppedFileEvents NOTIFY droppedFileEventsChanged)
  Q_PROPERTY(bool fileMonitoringEnabled READ fileMonitoringEnabled WRITE setFileMonitoringEnabled NOTIFY fileMonitoringEnabledChanged)
  Q_PROPERTY(CorrelationList fileNetworkCorrelations READ fileNetworkCorrelations NOTIFY fileNetworkCorrelationsChanged)
  Q_PROPERTY(std::vector<SecurityFinding> findings READ findings NOTIFY findingsChanged)
  Q_PROPERTY(CoreCapabilitySummary coreCapabilities READ coreCapabilities NOTIFY coreCapabilitiesChanged)
  Q_PROPERTY(std::vector<DetectionRule> rules READ rules NOTIFY rulesChanged)
  Q_PROPERTY(std::optional<std::string> ruleUpdateError READ ruleUpdateError WRITE setRuleUpdateError NOTIFY ruleUpdateErrorChanged)
  Q_PROPERTY(std::vector<BlockedProgram> blockedPrograms READ blockedPrograms NOTIFY blockedProgramsChanged)
  Q_PROPERTY(bool enforcementActive READ enforcementActive NOTIFY enforcementActiveChanged)
  Q_PROPERTY(std::optional<std::string> blockUpdateError READ blockUpdateError WRITE setBlockUpdateError NOTIFY blockUpdateErrorChanged)
  Q_PROPERTY(std::optional<BlockedFlowReport> blockedFlowReport READ blockedFlowReport NOTIFY blockedFlowReportChanged)
  Q_PROPERTY(std::vector<TrustedBehavior> trustedBehaviors READ trustedBehaviors NOTIFY trustedBehaviorsChanged)
  Q_PROPERTY(std::optional<std::string> trustUpdateError READ trustUpdateError WRITE setTrustUpdateError NOTIFY trustUpdateErrorChanged)
  Q_PROPERTY(IngestDiagnostics ingestDiagnostics READ ingestDiagnostics NOTIFY ingestDiagnosticsChanged)
  Q_PROPERTY(std::int64_t droppedFlowEvents READ droppedFlowEvents NOTIFY droppedFlowEventsChanged)
  Q_PROPERTY(std::optional<StorageStatus> storageStatus READ storageStatus NOTIFY storageStatusChanged)
  Q_PROPERTY(std::int64_t storageLimit READ storageLimit NOTIFY storageLimitChanged)
  Q_PROPERTY(std::optional<std::string> storageLimitError READ storageLimitError NOTIFY storageLimitErrorChanged)
  Q_PROPERTY(std::optional<std::string> coreFailure READ coreFailure NOTIFY coreFailureChanged)
  Q_PROPERTY(bool isMonitoring READ isMonitoring NOTIFY isMonitoringChanged)
  Q_PROPERTY(MonitoringStatus monitoringStatus READ monitoringStatus WRITE setMonitoringStatus NOTIFY monitoringStatusChanged)
  Q_PROPERTY(CollectionSetupPhase setupPhase READ setupPhase NOTIFY setupPhaseChanged)
  Q_PROPERTY(LocationDatabaseState locationDatabase READ locationDatabase NOTIFY locationDatabaseChanged)
  Q_PROPERTY(std::optional<LocationDatabasePair> locationData READ locationData NOTIFY locationDataChanged)
  Q_PROPERTY(LocationUpdateStatus locationUpdate READ locationUpdate NOTIFY locationUpdateChanged)
  Q_PROPERTY(bool locationAutoUpdate READ locationAutoUpdate WRITE setLocationAutoUpdate NOTIFY locationAutoUpdateChanged)
  Q_PROPERTY(std::optional<Timestamp> locationLastChecked READ locationLastChecked NOTIFY locationLastCheckedChanged)
  Q_PROPERTY(DashboardSection selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
  Q_PROPERTY(std::optional<std::string> presentedFindingID READ presentedFindingID WRITE setPresentedFindingID NOTIFY presentedFindingIDChanged)
  Q_PROPERTY(std::optional<std::string> selectedApplicationID READ selectedApplicationID WRITE setSelectedApplicationID NOTIFY selectedApplicationIDChanged)
  Q_PROPERTY(std::optional<SecurityFinding> alertBanner READ alertBanner NOTIFY alertBannerChanged)
  Q_PROPERTY(std::optional<bool> notificationsAllowed READ notificationsAllowed NOTIFY notificationsAllowedChanged)
  Q_PROPERTY(bool askFirstConnection READ askFirstConnection WRITE setAskFirstConnection NOTIFY askFirstConnectionChanged)
  Q_PROPERTY(std::vector<ApplicationSummary> applicationSummaries READ applicationSummaries NOTIFY applicationSummariesChanged)
  // clang-format on
 public:
  // User-default keys.
  static constexpr std::string_view kCollectionPausedKey = "collectionPausedByUser";
  static constexpr std::string_view kDatabaseLimitKey = "databaseLimitMB";
  static constexpr std::string_view kFileMonitoringKey = "fileMonitoringEnabled";
  static constexpr std::string_view kAskFirstConnectionKey = "nolt.askFirstConnection";
  static constexpr std::string_view kLocationAutoUpdateKey = "ipLocationAutoUpdate";
  static constexpr std::string_view kLocationLastCheckedKey = "ipLocationLastChecked";
  // The storage-limit choices in megabytes, and the default.
  static constexpr std::int64_t kStorageLimitChoicesMB[] = {20, 50, 100, 200, 500};
  static constexpr std::int64_t kDefaultStorageLimitMB = 50;
  static constexpr std::uint64_t kBytesPerMB = 1'048'576;
  // applyStorageLimit takes 0 to 2^44 - 1 megabytes, so the bytes fit 64 bits.
  static constexpr std::int64_t kMaxStorageLimitMB = (std::int64_t{1} << 44) - 1;
  // Block expiry: wake this long after the earliest expiry, and never sooner than the floor.
  static constexpr double kBlockExpirySlackSeconds = 0.1;
  static constexpr double kBlockExpiryFloorSeconds = 1.0;
  static constexpr std::chrono::seconds kBannerDismissalDelay{10};
  // IP location: addresses per lookup batch, cache bound, update cadence.
  static constexpr std::size_t kGeolocationBatchSize = 256;
  static constexpr std::size_t kGeolocationCacheLimit = 20'000;
  static constexpr std::chrono::seconds kLocationCheckInterval{86'400};
  static constexpr std::chrono::seconds kLocationLoopInterval{3'600};

  enum class ErrorProperty { ruleUpdateError, trustUpdateError };

  explicit DashboardViewModel(DashboardCollaborators collaborators, QObject* parent = nullptr);
  ~DashboardViewModel() override;

  // Published state.
  const FlowList& flows() const { return flows_; }
  const std::vector<FileActivity>& fileActivities() const { return fileActivities_; }
  FileMonitoringStatus fileMonitoringStatus() const { return fileMonitoringStatus_; }
  std::int64_t droppedFileEvents() const { return droppedFileEvents_; }
  bool fileMonitoringEnabled() const { return fileMonitoringEnabled_; }
  const CorrelationList& fileNetworkCorrelations() const { return fileNetworkCorrelations_; }
  const std::vector<SecurityFinding>& findings() const { return findings_; }
  // A change stamp per finding, beside findings(): a finding keeps its stamp
  // while it stays equal, and one that arrives or changes gets a stamp never
  // given before. A screen that remembers stamps redraws only what changed.
  const std::vector<std::uint64_t>& findingStamps() const { return findingStamps_; }
  const CoreCapabilitySummary& coreCapabilities() const { return coreCapabilities_; }
  const std::vector<DetectionRule>& rules() const { return rules_; }
  const std::optional<std::string>& ruleUpdateError() const { return ruleUpdateError_; }
  const std::vector<BlockedProgram>& blockedPrograms() const { return blockedPrograms_; }
  bool enforcementActive() const { return enforcementActive_; }
  const std::optional<std::string>& blockUpdateError() const { return blockUpdateError_; }
  const std::optional<BlockedFlowReport>& blockedFlowReport() const { return blockedFlowReport_; }
  const std::vector<TrustedBehavior>& trustedBehaviors() const { return trustedBehaviors_; }
  const std::optional<std::string>& trustUpdateError() const { return trustUpdateError_; }
  const IngestDiagnostics& ingestDiagnostics() const { return ingestDiagnostics_; }
  std::int64_t droppedFlowEvents() const { return droppedFlowEvents_; }
  const std::optional<StorageStatus>& storageStatus() const { return storageStatus_; }
  std::int64_t storageLimit() const { return storageLimit_; }
  const std::optional<std::string>& storageLimitError() const { return storageLimitError_; }
  const std::optional<std::string>& coreFailure() const { return coreFailure_; }
  bool isMonitoring() const { return isMonitoring_; }
  const MonitoringStatus& monitoringStatus() const { return monitoringStatus_; }
  CollectionSetupPhase setupPhase() const { return setupPhase_; }
  const LocationDatabaseState& locationDatabase() const { return locationDatabase_; }
  const std::optional<LocationDatabasePair>& locationData() const { return locationData_; }
  const LocationUpdateStatus& locationUpdate() const { return locationUpdate_; }
  bool locationAutoUpdate() const { return locationAutoUpdate_; }
  const std::optional<Timestamp>& locationLastChecked() const { return locationLastChecked_; }
  DashboardSection selectedSection() const { return selectedSection_; }
  const std::optional<std::string>& presentedFindingID() const { return presentedFindingID_; }
  const std::optional<std::string>& selectedApplicationID() const { return selectedApplicationID_; }
  const std::optional<SecurityFinding>& alertBanner() const { return alertBanner_; }
  const std::optional<bool>& notificationsAllowed() const { return notificationsAllowed_; }
  bool askFirstConnection() const { return askFirstConnection_; }
  const std::vector<ApplicationSummary>& applicationSummaries() const { return applicationSummaries_; }
  // Plain state.
  const Device& device() const { return device_; }
  NetworkFlowProviding& provider() const { return *provider_; }
  AiCoordinating& ai() const { return *ai_; }
  FindingAlerting& alertCenter() const { return *alertCenter_; }
  nolt_platform::UserDefaults& defaults() const { return *defaults_; }
  Executor& mainExecutor() const { return *main_; }
  const std::optional<std::string>& coreInitializationError() const { return coreInitializationError_; }
  const std::unordered_map<std::string, IPGeolocation>& geolocationsByIPAddress() const {
    return geolocationsByIPAddress_;
  }
  const std::unordered_set<std::string>& requestedIPAddresses() const { return requestedIPAddresses_; }

  // Writable published members (screens' bindings).
  void setRuleUpdateError(std::optional<std::string> text);
  void setBlockUpdateError(std::optional<std::string> text);
  void setTrustUpdateError(std::optional<std::string> text);
  // Also moves `setupPhase` to the status's phase (unavailable keeps it).
  void setMonitoringStatus(MonitoringStatus status);
  void setSelectedSection(DashboardSection section);
  void setPresentedFindingID(std::optional<std::string> id);
  void setSelectedApplicationID(std::optional<std::string> id);
  // Runs askFirstConnectionChanged with the previous value.
  void setAskFirstConnection(bool ask);

  // Construction.
  const std::optional<std::string>& clientVersion() const { return clientVersion_; }
  // Returns the saved "databaseLimitMB" when it is one of the choices, else 50.
  std::int64_t savedStorageLimit() const;

  // Collection control and intake.
  void refresh();
  void startIfAppropriate(bool force);
  void startMonitoring();
  void stopMonitoring();
  void applySnapshotResult(SnapshotResult result, bool stopOnFailure);
  void receiveFlow(NetworkFlow flow);
  // `done` runs once the core holds the batch, or at once when it is dropped.
  void receiveFileBatch(std::vector<std::string> batch, std::function<void()> done);
  void monitoringStatusChanged(MonitoringStatus status);
  // Thread-safe: called on the inventory queue; hops to the main executor.
  void ingestHostInventory(std::string envelope);
  void hostInventoryProcessed(SnapshotResult result);
  void enforcementChanged(bool active);
  void receiveEnforcementReport(BlockedFlowReport report);
  void flowEventsDropped(std::int64_t dropped);
  void fileStatusChanged(FileMonitoringStatus status, std::int64_t dropped);
  void setFileMonitoringEnabled(bool enabled);
  // `completion`, when given, receives whether the core cleared the data
  // (false at once without a core).
  void clearAllData(std::function<void(bool cleared)> completion = {});
  void clearAllDataFinished(SnapshotResult result, std::uint64_t generation,
                            std::function<void(bool cleared)> completion);
  std::vector<CollectionSetupStep> collectionSetupSteps() const;

  // Snapshot application and queries.
  void applySnapshot(CoreSnapshotProjection snapshot);
  void rebuildApplicationSummaries();
  std::int64_t activeApplicationCount() const;
  std::int64_t highRiskFindingCount() const;
  std::vector<NetworkFlow> flows(const ApplicationIdentity& application) const;
  std::vector<SecurityFinding> findings(const ApplicationIdentity& application) const;
  std::vector<FileActivity> fileActivities(const ApplicationIdentity& application) const;
  std::vector<FileNetworkCorrelation> fileNetworkCorrelations(const ApplicationIdentity& application) const;
  std::optional<SecurityFinding> presentedFinding() const;
  std::vector<NetworkFlow> relatedFlows(const SecurityFinding& finding) const;
  std::vector<FileActivity> relatedFileActivities(const SecurityFinding& finding) const;

  // Decisions.
  EnforcementState enforcementState() const;
  bool isBlocked(std::string_view executablePath) const;
  bool isTrusted(const SecurityFinding& finding) const;
  void updateTrust(std::string ruleID, TrustSubject subject, bool trusted);
  void trustFindings(const std::vector<SecurityFinding>& findings);
  void updateBinaryTrust(TrustSubject subject, std::optional<std::string> sha256);
  // The completion receives the digest or nothing. Without a core it sets
  // the trust error, never calls the completion and returns false.
  bool measureExecutable(TrustSubject subject, std::function<void(std::optional<std::string>)> completion);
  // `finished`, when given, learns whether the core took the update, once the
  // view model has applied its answer (even when the view model is gone by then);
  // never called without a core.
  void updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                   std::optional<BlockScope> scope, bool pinIdentity, std::function<void(bool updated)> finished = {});
  void updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock);
  // The core's initialization error, or the unavailable text.
  std::string coreUnavailableText() const;
  void applyStorageLimit(std::int64_t megabytes);
  void scheduleBlockExpiry(const std::vector<BlockedProgram>& blockList);

  // First-connection answers and enforcement control.
  void resolveConnectionRequest(std::string requestID, bool allow);
  void clearConnectionDecisions();

  // Finding alerts and banner.
  void presentNewFindings(const std::vector<SecurityFinding>& findings);
  void openFinding(std::string findingID);
  void notificationAuthorizationChanged(NotificationAuthorization authorization);
  void scheduleBannerDismissal();
  void dismissAlertBanner();

  // Offline IP location.
  void openLocationDatabases();
  void applyLocationDatabases(AppResult<void> result, LocationDatabasePair pair, bool afterUpdate,
                              std::function<void()> completion);
  void queueGeolocation(const NetworkFlow& flow);
  void resetGeolocationWork();
  void startGeolocationWorker();
  void scheduleAutomaticLocationUpdates();
  void setLocationAutoUpdate(bool enabled);
  void updateLocationDatabasesNow();

 Q_SIGNALS:
  void flowsChanged();
  void fileActivitiesChanged();
  void fileMonitoringStatusChanged();
  void droppedFileEventsChanged();
  void fileMonitoringEnabledChanged();
  void fileNetworkCorrelationsChanged();
  void findingsChanged();
  void coreCapabilitiesChanged();
  void rulesChanged();
  void ruleUpdateErrorChanged();
  void blockedProgramsChanged();
  void enforcementActiveChanged();
  void blockUpdateErrorChanged();
  void blockedFlowReportChanged();
  void trustedBehaviorsChanged();
  void trustUpdateErrorChanged();
  void ingestDiagnosticsChanged();
  void droppedFlowEventsChanged();
  void storageStatusChanged();
  void storageLimitChanged();
  void storageLimitErrorChanged();
  void coreFailureChanged();
  void isMonitoringChanged();
  void monitoringStatusChanged();
  void setupPhaseChanged();
  void locationDatabaseChanged();
  void locationDataChanged();
  void locationUpdateChanged();
  void locationAutoUpdateChanged();
  void locationLastCheckedChanged();
  void selectedSectionChanged();
  void presentedFindingIDChanged();
  void selectedApplicationIDChanged();
  void alertBannerChanged();
  void notificationsAllowedChanged();
  void askFirstConnectionChanged();
  void applicationSummariesChanged();
 private:
  struct TrustBatch;
  struct GeolocationWorker;
  // The automatic-update loop: its next wake-up, and whether it was ended.
  struct LocationLoop {
    bool cancelled = false;
    std::optional<Executor::TimerId> wake;
  };

  // Assigns a published member and emits its signal, only when the value
  // changed. Returns whether it did.
  template <typename T, typename U>
  bool assign(T& member, U&& value, void (DashboardViewModel::*changed)());
  // Returns a callback that runs `body` only while the view model exists.
  template <typename... Args>
  std::function<void(Args...)> guarded(std::type_identity_t<std::function<void(DashboardViewModel&, Args...)>> body);
  void post(std::function<void(DashboardViewModel&)> work);

  std::string coreInitializationFailedText() const;
  Timestamp now() const;
  void stopCollectors();
  void installProviderCallbacks();
  void installAlertCallbacks();

  void applyResult(SnapshotResult result, ErrorProperty property);
  void blockUpdateFinished(SnapshotResult result);
  void trustBatchItemFinished(SnapshotResult result, const std::shared_ptr<TrustBatch>& batch);
  void storageLimitUpdated(SnapshotResult result, std::int64_t megabytes);
  void askFirstConnectionChanged(bool previous);
  void sendControl(const nolt::macos::v1::EnforcementControl& control);
  void controlFinished(bool success);

  // Gives each flow whose address has a location looked up that location;
  // a flow located last time with the same location is the body it was then.
  FlowList withCachedLocations(FlowList flows);
  void trimGeolocationCache();
  void sendBlockListIfChanged(const std::vector<BlockedProgram>& blockedPrograms);
  // Lands a findings list with its stamps; returns whether it changed.
  bool assignFindings(std::vector<SecurityFinding> findings);
  void runGeolocationBatch(std::shared_ptr<GeolocationWorker> worker);
  void lookupNext(std::shared_ptr<GeolocationWorker> worker);
  void finishGeolocationBatch(std::shared_ptr<GeolocationWorker> worker);
  void finishGeolocationWorker(const std::shared_ptr<GeolocationWorker>& worker);
  void automaticLocationUpdateTick(const std::shared_ptr<LocationLoop>& loop);
  void endAutomaticLocationUpdates();
  void locationUpdateFinished(AppResult<LocationCheckOutcome> result);
  nolt_shared::Uuid newGeneration() const;

  // Published members, in declaration order.
  FlowList flows_;
  std::vector<FileActivity> fileActivities_;
  FileMonitoringStatus fileMonitoringStatus_ = FileMonitoringStatus::stopped;
  std::int64_t droppedFileEvents_ = 0;
  bool fileMonitoringEnabled_ = false;
  CorrelationList fileNetworkCorrelations_;
  std::vector<SecurityFinding> findings_;
  std::vector<std::uint64_t> findingStamps_;
  std::uint64_t lastFindingStamp_ = 0;
  // The located copy made of each flow of the last snapshot, by the body it
  // was made from (held, so that no other body takes its address).
  struct LocatedFlow {
    SharedFlow source;
    SharedFlow located;
  };
  std::unordered_map<const NetworkFlow*, LocatedFlow> locatedFlows_;
  CoreCapabilitySummary coreCapabilities_;
  std::vector<DetectionRule> rules_;
  std::optional<std::string> ruleUpdateError_;
  std::vector<BlockedProgram> blockedPrograms_;
  bool enforcementActive_ = false;
  std::optional<std::string> blockUpdateError_;
  std::optional<BlockedFlowReport> blockedFlowReport_;
  std::vector<TrustedBehavior> trustedBehaviors_;
  std::optional<std::string> trustUpdateError_;
  IngestDiagnostics ingestDiagnostics_ = IngestDiagnostics::empty();
  std::int64_t droppedFlowEvents_ = 0;
  // Prompts that were waiting when the filter went; said once in the next unavailable status.
  std::size_t releasedPrompts_ = 0;
  std::optional<StorageStatus> storageStatus_;
  std::int64_t storageLimit_ = kDefaultStorageLimitMB;
  std::optional<std::string> storageLimitError_;
  std::optional<std::string> coreFailure_;
  bool isMonitoring_ = false;
  MonitoringStatus monitoringStatus_ = MonitoringStatus::of(MonitoringStatus::Kind::stopped);
  CollectionSetupPhase setupPhase_ = CollectionSetupPhase::stopped;
  LocationDatabaseState locationDatabase_;
  std::optional<LocationDatabasePair> locationData_;
  LocationUpdateStatus locationUpdate_;
  bool locationAutoUpdate_ = true;
  std::optional<Timestamp> locationLastChecked_;
  DashboardSection selectedSection_ = DashboardSection::overview;
  std::optional<std::string> presentedFindingID_;
  std::optional<std::string> selectedApplicationID_;
  std::optional<SecurityFinding> alertBanner_;
  std::optional<bool> notificationsAllowed_;
  bool askFirstConnection_ = false;
  std::vector<ApplicationSummary> applicationSummaries_;
  // Plain members.
  std::shared_ptr<Executor> main_;
  const nolt_shared::Clock& wallClock_;
  std::shared_ptr<nolt_platform::UserDefaults> defaults_;
  Device device_;
  std::shared_ptr<NetworkFlowProviding> provider_;
  std::shared_ptr<CoreClientApi> coreClient_;
  std::shared_ptr<AiCoordinating> ai_;
  std::optional<std::string> coreInitializationError_;
  std::shared_ptr<IPGeolocating> geolocationService_;
  std::shared_ptr<HostInventoryScheduling> hostInventory_;
  std::shared_ptr<FindingAlerting> alertCenter_;
  std::shared_ptr<AppActivity> activity_;
  std::shared_ptr<LocationUpdating> locationUpdater_;
  std::string applicationPath_;
  std::optional<std::string> clientVersion_;
  std::optional<Executor::TimerId> bannerDismissal_;
  bool notificationsDeliverable_ = false;
  std::unordered_map<std::string, IPGeolocation> geolocationsByIPAddress_;
  std::unordered_set<std::string> requestedIPAddresses_;
  std::vector<std::string> pendingIPAddresses_;
  std::shared_ptr<GeolocationWorker> geolocationWorker_;
  nolt_shared::Uuid geolocationGeneration_;
  std::shared_ptr<LocationLoop> automaticLocationUpdates_;
  std::optional<std::vector<BlockedProgram>> sentBlockList_;
  std::optional<Executor::TimerId> expirationTask_;
};

// Returns the text an error shows the user: the core client's looked-up
// description, a core failure's detail or a platform error's description.
std::string errorDescription(const AppError& error);

template <typename T, typename U>
bool DashboardViewModel::assign(T& member, U&& value, void (DashboardViewModel::*changed)()) {
  if constexpr (kIsVector<T> && std::is_same_v<T, U>) {
    if (!replaceIfChanged(member, std::move(value))) return false;
  } else {
    if (member == value) return false;
    member = std::forward<U>(value);
  }
  Q_EMIT(this->*changed)();
  return true;
}

template <typename... Args>
std::function<void(Args...)> DashboardViewModel::guarded(
    std::type_identity_t<std::function<void(DashboardViewModel&, Args...)>> body) {
  return [self = QPointer<DashboardViewModel>(this), body = std::move(body)](Args... args) {
    if (self) body(*self, std::move(args)...);
  };
}

}  // namespace nolt_app
