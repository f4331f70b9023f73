#pragma once

// The overview and file-activity sections. The overview: the set-up card
// while collection is not running, the figures of the last 24 hours, the
// notices of missing and lost data, the device, the newest findings and
// connections; it is rebuilt once per event-loop turn after the view model
// changes. The files section lists the file events. Main thread.

#include <QPointer>
#include <QWidget>

#include "app/model/file_monitoring_status.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/viewmodel/dashboard_view_model.h"

class QCheckBox;
class QListView;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace nolt_app::ui {

class NoltEmptyState;
class NoltSection;
class ToneLabel;

class OverviewScreen : public QWidget {
 public:
  explicit OverviewScreen(DashboardViewModel& viewModel, QWidget* parent = nullptr);
  void refreshNow();

 private:
  void scheduleRefresh();
  QPointer<DashboardViewModel> viewModel_;
  bool refreshPending_ = false;
  QScrollArea* scroll_;
};

class FilesScreen : public QWidget {
 public:
  explicit FilesScreen(DashboardViewModel& viewModel, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  FileAccessGuide accessGuide() const { return guide_; }
  void refreshNow();
  // What the screen does when the application becomes the active one.
  void applicationBecameActive();

 private:
  void scheduleRefresh();
  void switchToggled(bool on);
  void openSettings();
  void guidedRetry();

  QPointer<DashboardViewModel> viewModel_;
  bool refreshPending_ = false;
  FileAccessGuide guide_ = FileAccessGuide::idle;
  FileMonitoringStatus shownStatus_ = FileMonitoringStatus::stopped;
  QCheckBox* switch_;
  QPushButton* directRetry_;
  NoltSection* status_;
  ToneLabel* filterName_;
  ToneLabel* explanation_;
  QWidget* accessButtons_;
  ToneLabel* dropped_;
  ToneLabel* retained_;
  QListView* list_;
  QWidget* emptyHolder_;
  NoltEmptyState* empty_;
  KeyedListModel<FileActivity>* model_;
};

}  // namespace nolt_app::ui
