#pragma once

// The application's one client of the network filter daemon: activation of
// the service, the filter's enabled state, the connection and registration,
// and flow events through the intake to onFlow. Created and used on the main
// thread; the connection's reader thread only queues work for it. Every
// reply and end event is tied to the connection it belongs to; one of an
// older connection or activation changes nothing. When the daemon goes away
// the status says protection is off and the client watches the socket: once
// the daemon answers again, the whole path is run again by itself. A
// connection this end refused stays closed until the owner starts again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/clients/extension/flow_intake.h"
#include "app/model/decisions.h"
#include "app/model/file_monitoring_status.h"
#include "app/model/monitoring_status.h"
#include "app/viewmodel/network_flow_providing.h"
#include "platform/ipc/connection.h"
#include "shared/queue/clock.h"
#include "shared/queue/queue.h"

namespace nolt_app {

// What the activation of the daemon's service answers; any thread.
struct ActivationAnswer {
  enum class Kind { needsUserApproval, finished, failed };
  static constexpr long kCompleted = 0;
  static constexpr long kWillCompleteAfterReboot = 1;
  Kind kind = Kind::finished;
  long result = kCompleted;  // finished
  std::string domain;        // failed
  long code = 0;
  std::string description;
};

// The activation error domain and its codes the texts tell apart.
inline constexpr const char* kActivationErrorDomain = "org.nolt.extensions";
// The filter settings' error domain; code 5 is a refused permission.
inline constexpr const char* kFilterErrorDomain = "org.nolt.network-filter.settings";
inline constexpr long kFilterPermissionDenied = 5;

class ExtensionActivator {
 public:
  virtual ~ExtensionActivator() = default;
  // Asks for the service "org.nolt.network-filter" to be active; `answer` may
  // be called more than once (approval, then the end) on any thread.
  virtual void submit(std::function<void(ActivationAnswer)> answer) = 0;
};

struct FilterError {
  std::string domain;
  long code = 0;
  std::string description;
};

// The daemon's filter settings as the application keeps them.
struct FilterConfiguration {
  bool hasProvider = false;
  bool filterSockets = false;
  bool filterPackets = false;
  std::string dataProviderBundleIdentifier;
  std::string description;
  bool enabled = false;
  friend bool operator==(const FilterConfiguration&, const FilterConfiguration&) = default;
};

class FilterManager {
 public:
  virtual ~FilterManager() = default;
  // Completions may come on any thread.
  virtual void load(std::function<void(std::variant<FilterConfiguration, FilterError>)> done) = 0;
  virtual void save(FilterConfiguration configuration, std::function<void(std::optional<FilterError>)> done) = 0;
};

// Where the daemon is installed: whether it is, and the socket it serves.
class ExtensionInstallation {
 public:
  virtual ~ExtensionInstallation() = default;
  virtual bool present() = 0;
  virtual std::optional<std::string> serviceName() = 0;
  // Whether something answers on the service's socket now; never starts it.
  virtual bool answering() = 0;
};

struct ConnectFailure {
  bool noIdentity = false;  // the peer requirement cannot be built
  std::string description;
};
using ExtensionConnector = std::function<std::variant<std::shared_ptr<nolt_platform::ipc::Connection>, ConnectFailure>(
    const std::string& serviceName)>;

class RealNetworkFlowProvider final : public NetworkFlowProviding {
 public:
  // The main queue must outlive the provider.
  struct Services {
    nolt_shared::Queue& main;
    const nolt_shared::Clock& clock;
    IdentitySources& identities;
    FlowIntake::Converter convert;
    ExtensionActivator& activator;
    FilterManager& filter;
    ExtensionInstallation& installation;
    ExtensionConnector connect;
  };

  explicit RealNetworkFlowProvider(Services services);
  ~RealNetworkFlowProvider() override;
  RealNetworkFlowProvider(const RealNetworkFlowProvider&) = delete;
  RealNetworkFlowProvider& operator=(const RealNetworkFlowProvider&) = delete;

  // Waits between file reads, the wait for a read's reply, and the largest
  // batch a read may bring.
  static constexpr std::int64_t kFileReadPauseMs = 250;
  static constexpr std::int64_t kFileReadTimeoutMs = 10'000;
  static constexpr int kMaxFileObservations = 64;
  // How often a lost daemon's socket is tried until it answers again.
  static constexpr std::int64_t kReconnectPollMs = 500;

  std::function<void(FileMonitoringStatus, std::int64_t)> onFileStatus;
  std::function<void(bool)> onEnforcementChange;
  std::function<void(BlockedFlowReport)> onEnforcementReport;
  std::function<void(std::int64_t)> onFlowEventsDropped;
  std::function<void()> onProtectionLost;
  // What to enforce; set by the owner before sendEnforcementPolicy.
  std::optional<std::vector<BlockedProgram>> blockList;
  bool askFirst = false;

  void setCallbacks(Callbacks callbacks) override;
  void setBlockList(std::optional<std::vector<BlockedProgram>> list) override { blockList = std::move(list); }
  void setAskFirst(bool ask) override { askFirst = ask; }

  void startMonitoring(std::function<void(NetworkFlow)> onFlow, FileBatchHandler onFileBatch,
                       std::function<void(MonitoringStatus)> onStatusChange) override;
  void stopMonitoring() override;
  void setFileMonitoring(bool enabled) override;
  void sendEnforcementPolicy() override;
  // Sends an allow, deny or clear-history control; `done` gets true only for
  // the daemon's yes, once, on the main thread (at once when nothing is sent).
  void sendEnforcementControl(const nolt::macos::v1::EnforcementControl& control,
                              std::function<void(bool)> done) override;

  const MonitoringStatus& status() const { return status_; }
  bool hasConnection() const { return connection_ != nullptr; }
  bool awaitingDaemon() const { return awaitingDaemon_; }

 private:
  using ConnectionPtr = std::shared_ptr<nolt_platform::ipc::Connection>;

  void publish(MonitoringStatus status);
  void activate();
  void daemonLost(bool wasRunning);
  void pollDaemon();
  void cancelReconnect();
  void stopFileReading();
  void activationAnswered(std::uint64_t request, const ActivationAnswer& answer);
  void extensionDidActivate();
  void loadFilterConfiguration();
  void configureFilter(std::variant<FilterConfiguration, FilterError> loaded);
  void filterConfigurationSaved(bool saved, const std::optional<FilterError>& error);
  void connectToExtension();
  void registrationReplied(const std::weak_ptr<nolt_platform::ipc::Connection>& connection,
                           nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply);
  void connectionEnded(const std::weak_ptr<nolt_platform::ipc::Connection>& connection,
                       nolt_platform::ipc::EndReason reason);
  void handleEnforcementReport(const std::weak_ptr<nolt_platform::ipc::Connection>& connection, std::string bytes);
  void beginFileReading(const ConnectionPtr& connection, std::uint64_t generation, bool reset);
  void endFileReading(std::uint64_t generation);
  void fileReadLoop(const std::weak_ptr<nolt_platform::ipc::Connection>& connection, std::uint64_t generation,
                    nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply);
  void scheduleNextRead(const std::weak_ptr<nolt_platform::ipc::Connection>& connection, std::uint64_t generation);
  void cancelFileTimeout();

  Services services_;
  // Shared with the connection's reader thread, which only appends to it.
  std::shared_ptr<FlowIntake> intake_;
  std::function<void(NetworkFlow)> onFlow_;
  std::function<void(MonitoringStatus)> onStatusChange_;
  FileBatchHandler onFileBatch_;
  bool wantsFiles_ = false;
  bool supportsFiles_ = false;
  std::uint64_t fileGeneration_ = 1;
  nolt_shared::Queue::TimerId fileTimeout_ = 0;
  std::string policyRevision_;           // upper-case UUID text
  std::uint64_t activationRequest_ = 0;  // 0: none
  std::uint64_t nextRequest_ = 1;
  ConnectionPtr connection_;
  bool wantsMonitoring_ = false;
  bool extensionReady_ = false;
  bool updatingPreferences_ = false;
  bool awaitingDaemon_ = false;
  bool resuming_ = false;  // the path runs again after a loss, not at the owner's start
  nolt_shared::Queue::TimerId reconnectTimer_ = 0;
  std::optional<std::uint32_t> policyVersion_;
  std::uint64_t lastSequence_ = 0;
  MonitoringStatus status_ = MonitoringStatus::of(MonitoringStatus::Kind::stopped);
  std::shared_ptr<RealNetworkFlowProvider*> self_;
};

// The texts of a failed activation and of a failed filter save.
std::string activationErrorText(const std::string& domain, long code, const std::string& description);
std::string filterConfigurationErrorText(const FilterError& error);
// What went wrong on the daemon's connection, in the interface language; the
// transport's own words go to the log only.
std::string connectionErrorText(const nolt_platform::ipc::IpcError& error);
// A daemon action with its reason and outcome words as looked-up texts.
NetworkAction makeNetworkAction(const nolt::macos::v1::NetworkAction& action);
// The owner's view of a report: programs by path (an empty path left out, a
// later entry for a path winning), actions and pending connections in order.
BlockedFlowReport blockedFlowReportOf(const nolt::macos::v1::EnforcementReport& report);

// A file read's reply that may go on: its status, the dropped count capped
// at the largest signed value, and its observations.
struct CheckedFileBatch {
  FileMonitoringStatus status = FileMonitoringStatus::failed;
  std::int64_t dropped = 0;
  std::vector<std::string> observations;
};
// Returns the batch of a reply, or nothing for an empty, oversized or
// undecodable reply, a batch without status or with too many observations.
std::optional<CheckedFileBatch> checkFileBatch(std::string_view reply, int maxObservations);

}  // namespace nolt_app
