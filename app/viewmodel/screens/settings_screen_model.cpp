/*
 * Forwards the settings screen's reads and commands to the DashboardViewModel held by the facade,
 * keeping no state here, so a getter shows whatever the view model holds at that moment. The calls
 * go through viewModel(), which dereferences a weak pointer unchecked; code that may run during
 * teardown has to test the facade's bool first. Changes come back through watch, which turns
 * Change values into view model signals by their position in a table.
 */
#include "app/viewmodel/screens/settings_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

SettingsScreenModel::SettingsScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

// Hands on a reference rather than a copy, so a caller that needs the value past the next
// snapshot, or past the view model's life, has to copy it.
const std::optional<StorageStatus>& SettingsScreenModel::storageStatus() const { return viewModel().storageStatus(); }

const IngestDiagnostics& SettingsScreenModel::ingestDiagnostics() const { return viewModel().ingestDiagnostics(); }

std::int64_t SettingsScreenModel::storageLimit() const { return viewModel().storageLimit(); }

const std::optional<std::string>& SettingsScreenModel::storageLimitError() const {
  return viewModel().storageLimitError();
}

std::int64_t SettingsScreenModel::droppedFlowEvents() const { return viewModel().droppedFlowEvents(); }

const std::optional<bool>& SettingsScreenModel::notificationsAllowed() const {
  return viewModel().notificationsAllowed();
}

const LocationDatabaseState& SettingsScreenModel::locationDatabase() const { return viewModel().locationDatabase(); }

const std::optional<LocationDatabasePair>& SettingsScreenModel::locationData() const {
  return viewModel().locationData();
}

const LocationUpdateStatus& SettingsScreenModel::locationUpdate() const { return viewModel().locationUpdate(); }

bool SettingsScreenModel::locationAutoUpdate() const { return viewModel().locationAutoUpdate(); }

const std::optional<Timestamp>& SettingsScreenModel::locationLastChecked() const {
  return viewModel().locationLastChecked();
}

const MonitoringStatus& SettingsScreenModel::monitoringStatus() const { return viewModel().monitoringStatus(); }

// Worked out anew on each call from the enforcement flag, the monitoring status and the block
// list; there is no stored value behind it.
EnforcementState SettingsScreenModel::enforcementState() const { return viewModel().enforcementState(); }

const std::vector<DetectionRule>& SettingsScreenModel::rules() const { return viewModel().rules(); }

const std::optional<std::string>& SettingsScreenModel::coreFailure() const { return viewModel().coreFailure(); }

const CoreCapabilitySummary& SettingsScreenModel::coreCapabilities() const { return viewModel().coreCapabilities(); }

nolt_platform::UserDefaults& SettingsScreenModel::defaults() const { return viewModel().defaults(); }

FindingAlerting& SettingsScreenModel::alertCenter() const { return viewModel().alertCenter(); }

Executor& SettingsScreenModel::mainExecutor() const { return viewModel().mainExecutor(); }

// Takes megabytes; the view model converts them to bytes. The call returns before the core has
// answered, and the outcome shows up later as a change of storageLimit or storageLimitError.
void SettingsScreenModel::applyStorageLimit(std::int64_t megabytes) const { viewModel().applyStorageLimit(megabytes); }

void SettingsScreenModel::clearAllData(std::function<void(bool cleared)> completion) const {
  viewModel().clearAllData(std::move(completion));
}

void SettingsScreenModel::setLocationAutoUpdate(bool enabled) const { viewModel().setLocationAutoUpdate(enabled); }

void SettingsScreenModel::updateLocationDatabasesNow() const { viewModel().updateLocationDatabasesNow(); }

void SettingsScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                const std::function<void()>& react, Qt::ConnectionType type) const {
  // Indexed by the numeric value of Change, so entry n must be the signal of enumerator n:
  // Change::rules is 11 and picks rulesChanged, the twelfth entry. A swapped pair would still
  // compile and connect the wrong signal.
  static constexpr Signal kSignals[] = {
      &DashboardViewModel::storageStatusChanged,        &DashboardViewModel::ingestDiagnosticsChanged,
      &DashboardViewModel::storageLimitChanged,         &DashboardViewModel::storageLimitErrorChanged,
      &DashboardViewModel::notificationsAllowedChanged, &DashboardViewModel::locationDatabaseChanged,
      &DashboardViewModel::locationDataChanged,         &DashboardViewModel::locationUpdateChanged,
      &DashboardViewModel::locationAutoUpdateChanged,   &DashboardViewModel::locationLastCheckedChanged,
      &DashboardViewModel::monitoringStatusChanged,     &DashboardViewModel::rulesChanged,
      &DashboardViewModel::coreFailureChanged,          &DashboardViewModel::coreCapabilitiesChanged,
      &DashboardViewModel::droppedFlowEventsChanged,    &DashboardViewModel::enforcementActiveChanged};
  // The base class name is required, since this class's own watch hides the inherited template.
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
