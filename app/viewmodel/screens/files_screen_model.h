#pragma once

// The file-activity screen's view of the view model: the activities, the
// monitor's state and its switch.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "app/model/file_activity.h"
#include "app/model/file_monitoring_status.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class FilesScreenModel : public ViewModelFacade {
 public:
  enum class Change { fileActivities, fileMonitoringEnabled, droppedFileEvents, isMonitoring, fileMonitoringStatus };

  // Not explicit: whoever holds the whole view model hands it as it is.
  FilesScreenModel(DashboardViewModel& viewModel);

  const std::vector<FileActivity>& fileActivities() const;
  FileMonitoringStatus fileMonitoringStatus() const;
  std::int64_t droppedFileEvents() const;
  bool fileMonitoringEnabled() const;
  bool isMonitoring() const;
  void setFileMonitoringEnabled(bool enabled) const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
