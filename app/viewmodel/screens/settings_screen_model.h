/*
 * Gives a screen reads, commands and change notification over one shared DashboardViewModel. A
 * screen builds it from the view model, reads the getters, then calls watch with the Change values
 * it depends on and reads again when the callback runs, because the callback carries no value.
 */
#pragma once

// The settings screen's view of the view model: local data and its limit,
// alerts, the offline location databases, and the facts the about section
// reports, with the calls the screen makes on them.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/executor.h"
#include "app/model/decisions.h"
#include "app/model/location_database.h"
#include "app/model/monitoring_status.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"
#include "app/model/value_hash.h"
#include "app/viewmodel/finding_alerting.h"
#include "app/viewmodel/location_state.h"
#include "app/viewmodel/screens/view_model_facade.h"
#include "platform/defaults/user_defaults.h"

namespace nolt_app {

class SettingsScreenModel : public ViewModelFacade {
 public:
  // The enumerators double as indexes, from 0 for storageStatus to 15 for enforcementActive, into
  // the signal table in the source file's watch. Adding, removing or moving one means the same
  // edit there, at the same position; an enumerator without an entry would index past the table's
  // end.
  enum class Change {
    storageStatus,
    ingestDiagnostics,
    storageLimit,
    storageLimitError,
    notificationsAllowed,
    locationDatabase,
    locationData,
    locationUpdate,
    locationAutoUpdate,
    locationLastChecked,
    monitoringStatus,
    rules,
    coreFailure,
    coreCapabilities,
    droppedFlowEvents,
    enforcementActive
  };

  // Not explicit: whoever holds the whole view model hands it as it is.
  SettingsScreenModel(DashboardViewModel& viewModel);

  const std::optional<StorageStatus>& storageStatus() const;
  const IngestDiagnostics& ingestDiagnostics() const;
  std::int64_t storageLimit() const;
  const std::optional<std::string>& storageLimitError() const;
  std::int64_t droppedFlowEvents() const;
  const std::optional<bool>& notificationsAllowed() const;
  const LocationDatabaseState& locationDatabase() const;
  const std::optional<LocationDatabasePair>& locationData() const;
  const LocationUpdateStatus& locationUpdate() const;
  bool locationAutoUpdate() const;
  const std::optional<Timestamp>& locationLastChecked() const;
  const MonitoringStatus& monitoringStatus() const;
  EnforcementState enforcementState() const;
  const std::vector<DetectionRule>& rules() const;
  const std::optional<std::string>& coreFailure() const;
  const CoreCapabilitySummary& coreCapabilities() const;
  nolt_platform::UserDefaults& defaults() const;
  FindingAlerting& alertCenter() const;
  Executor& mainExecutor() const;

  // Returns nothing: success arrives as a new storageLimit, a refusal by the core as
  // storageLimitError.
  void applyStorageLimit(std::int64_t megabytes) const;
  void clearAllData(std::function<void(bool cleared)> completion) const;
  void setLocationAutoUpdate(bool enabled) const;
  void updateLocationDatabasesNow() const;

  // One callback serves every change listed and isn't told which of them fired. A change listed
  // twice is connected twice, so the callback would run twice for it; an empty list connects
  // nothing.
  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
