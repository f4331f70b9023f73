#pragma once

// The file-activity section: the monitoring switch, the status with its
// guidance, and the file events of the last 24 hours as a list whose rows
// the user expands one by one. Main thread.

#include <QSet>
#include <QWidget>

#include "app/model/file_monitoring_status.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/viewmodel/screens/files_screen_model.h"

class QListView;
class QPushButton;

namespace nolt_app::ui {

class NoltEmptyState;
class NoltKeyValueGrid;
class NoltSection;
class NoltSwitch;
class ToneLabel;

class FilesScreen : public QWidget {
 public:
  explicit FilesScreen(FilesScreenModel viewModel, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  FileAccessGuide accessGuide() const { return guide_; }
  void refreshNow();
  // What the screen does when the application becomes the active one.
  void applicationBecameActive();

  // Opens or closes the row of an event, as its disclosure control does;
  // an event not listed is left alone.
  void setExpanded(const nolt_shared::Uuid& id, bool expanded);
  bool isExpanded(const nolt_shared::Uuid& id) const { return expanded_.contains(uuidKey(id)); }
  // The lines an open row shows, or null while it is closed.
  NoltKeyValueGrid* detailOf(const nolt_shared::Uuid& id) const;

 private:
  void switchToggled(bool on);
  void openSettings();
  void guidedRetry();
  void toggleRow(int row);
  // Gives every open row its lines, with the values of the list now shown.
  void syncDetails();

  FilesScreenModel viewModel_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  FileAccessGuide guide_ = FileAccessGuide::idle;
  FileMonitoringStatus shownStatus_ = FileMonitoringStatus::stopped;
  NoltSwitch* switch_;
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
  // The open rows by key; kept here only, dropped when their event leaves the list.
  QSet<QString> expanded_;
};

}  // namespace nolt_app::ui
