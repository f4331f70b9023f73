#pragma once

// The overview and file-activity sections: figures of the last snapshot, the
// newest findings and connections, and the list of file events. Both refresh
// once per event-loop turn after the view model changes. Main thread.

#include <QPointer>
#include <QWidget>

#include "app/ui/design/keyed_list_model.h"
#include "app/viewmodel/dashboard_view_model.h"

class QListView;
class QVBoxLayout;

namespace nolt_app::ui {

class StatCard;

class OverviewScreen : public QWidget {
 public:
  explicit OverviewScreen(DashboardViewModel& viewModel, QWidget* parent = nullptr);
  void refreshNow();

 private:
  void scheduleRefresh();
  QPointer<DashboardViewModel> viewModel_;
  bool refreshPending_ = false;
  std::vector<StatCard*> cards_;
  QVBoxLayout* findings_;
  QVBoxLayout* recent_;
};

class FilesScreen : public QWidget {
 public:
  explicit FilesScreen(DashboardViewModel& viewModel, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  void refreshNow();

 private:
  void scheduleRefresh();
  QPointer<DashboardViewModel> viewModel_;
  bool refreshPending_ = false;
  QListView* list_;
  QWidget* empty_;
  KeyedListModel<FileActivity>* model_;
};

}  // namespace nolt_app::ui
