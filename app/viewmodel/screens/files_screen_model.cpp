/*
 * Passes the file-activity screen's reads and its monitoring switch through to the
 * DashboardViewModel. The switch is written and read back through the view model, so this view
 * never holds a setting that could differ from it.
 */
#include "app/viewmodel/screens/files_screen_model.h"

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

FilesScreenModel::FilesScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const std::vector<FileActivity>& FilesScreenModel::fileActivities() const { return viewModel().fileActivities(); }

FileMonitoringStatus FilesScreenModel::fileMonitoringStatus() const { return viewModel().fileMonitoringStatus(); }

std::int64_t FilesScreenModel::droppedFileEvents() const { return viewModel().droppedFileEvents(); }

bool FilesScreenModel::fileMonitoringEnabled() const { return viewModel().fileMonitoringEnabled(); }

bool FilesScreenModel::isMonitoring() const { return viewModel().isMonitoring(); }

void FilesScreenModel::setFileMonitoringEnabled(bool enabled) const { viewModel().setFileMonitoringEnabled(enabled); }

void FilesScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                             const std::function<void()>& react, Qt::ConnectionType type) const {
  // Ordered like Change, whose values index the table: isMonitoring is 3, as is the place of
  // isMonitoringChanged. Whether monitoring runs and whether file monitoring is enabled are
  // separate changes, so a screen showing both has to name both.
  static constexpr Signal kSignals[] = {
      &DashboardViewModel::fileActivitiesChanged, &DashboardViewModel::fileMonitoringEnabledChanged,
      &DashboardViewModel::droppedFileEventsChanged, &DashboardViewModel::isMonitoringChanged,
      &DashboardViewModel::fileMonitoringStatusChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
