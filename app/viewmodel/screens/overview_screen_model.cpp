/*
 * Collects for the overview screen what the DashboardViewModel knows about traffic, findings,
 * collection, storage and the device, by asking it anew on each call. Nothing is counted or cached
 * in this class, so the figures are those the view model gives at that moment. The commands go the
 * same way in the other direction, and watch() tells the screen when to read again.
 */
#include "app/viewmodel/screens/overview_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

OverviewScreenModel::OverviewScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const FlowList& OverviewScreenModel::flows() const { return viewModel().flows(); }

const std::vector<SecurityFinding>& OverviewScreenModel::findings() const { return viewModel().findings(); }

// This count and the one below have no Change of their own. A screen that shows them has to watch
// changes that do exist, such as applicationSummaries or findings, and read the numbers again.
std::int64_t OverviewScreenModel::activeApplicationCount() const { return viewModel().activeApplicationCount(); }

std::int64_t OverviewScreenModel::highRiskFindingCount() const { return viewModel().highRiskFindingCount(); }

const MonitoringStatus& OverviewScreenModel::monitoringStatus() const { return viewModel().monitoringStatus(); }

// The steps come back as a list of the caller's own, where most lists here are references into
// what the view model returned. A loop over it may therefore run on even if the view model changes
// meanwhile.
std::vector<CollectionSetupStep> OverviewScreenModel::collectionSetupSteps() const {
  return viewModel().collectionSetupSteps();
}

const std::optional<std::string>& OverviewScreenModel::coreFailure() const { return viewModel().coreFailure(); }

const CoreCapabilitySummary& OverviewScreenModel::coreCapabilities() const { return viewModel().coreCapabilities(); }

const std::vector<DetectionRule>& OverviewScreenModel::rules() const { return viewModel().rules(); }

const std::optional<StorageStatus>& OverviewScreenModel::storageStatus() const { return viewModel().storageStatus(); }

std::int64_t OverviewScreenModel::storageLimit() const { return viewModel().storageLimit(); }

const std::optional<std::string>& OverviewScreenModel::storageLimitError() const {
  return viewModel().storageLimitError();
}

const IngestDiagnostics& OverviewScreenModel::ingestDiagnostics() const { return viewModel().ingestDiagnostics(); }

std::int64_t OverviewScreenModel::droppedFlowEvents() const { return viewModel().droppedFlowEvents(); }

const Device& OverviewScreenModel::device() const { return viewModel().device(); }

void OverviewScreenModel::startMonitoring() const { viewModel().startMonitoring(); }

void OverviewScreenModel::setSelectedSection(DashboardSection section) const {
  viewModel().setSelectedSection(section);
}

void OverviewScreenModel::setPresentedFindingID(std::optional<std::string> id) const {
  viewModel().setPresentedFindingID(std::move(id));
}

void OverviewScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                const std::function<void()>& react, Qt::ConnectionType type) const {
  // Thirteen entries in the order of the thirteen enumerators, from flows at 0 to setupPhase at
  // 12. The enum and this table change together: if storageLimit were removed from the enum alone,
  // storageLimitError would drop from 9 to 8 and pick storageLimitChanged, and the changes after
  // it would be off by one too.
  static constexpr Signal kSignals[] = {&DashboardViewModel::flowsChanged,
                                        &DashboardViewModel::findingsChanged,
                                        &DashboardViewModel::applicationSummariesChanged,
                                        &DashboardViewModel::monitoringStatusChanged,
                                        &DashboardViewModel::coreFailureChanged,
                                        &DashboardViewModel::coreCapabilitiesChanged,
                                        &DashboardViewModel::rulesChanged,
                                        &DashboardViewModel::storageStatusChanged,
                                        &DashboardViewModel::storageLimitChanged,
                                        &DashboardViewModel::storageLimitErrorChanged,
                                        &DashboardViewModel::ingestDiagnosticsChanged,
                                        &DashboardViewModel::droppedFlowEventsChanged,
                                        &DashboardViewModel::setupPhaseChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
