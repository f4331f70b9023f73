#pragma once

// The connections section: a filterable table of the view model's flows and
// the detail of the selected one. The table is one list view over a keyed
// model with a painting delegate: no widget per row. The screen refreshes
// once per event-loop turn after the view model or the language changes.
// Main thread.

#include <QFont>
#include <QWidget>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/ui/traffic/connection_detail.h"
#include "app/ui/traffic/traffic_derivations.h"

class QListView;
class QStyledItemDelegate;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace nolt_app::ui {

class NoltSearchField;
class NoltSegmentedControl;
class NoltEmptyState;
class ToneLabel;

// A shown row: a flow of the view model's list. The pointer is re-pointed as
// soon as that list changes (the screen refreshes its rows at once on
// flowsChanged), so the 10,000 flows of a snapshot are never copied. The
// application's standing is looked up when the row is drawn.
struct ConnectionRow {
  const NetworkFlow* flow = nullptr;
  QString key;  // the flow's row key, shared with the screen's list of them
};

// The table's column titles in the interface language and their widths for
// the rows' width, drawn in connectionHeaderFont() with 10 points of padding
// on either side.
std::vector<std::pair<QString, double>> connectionColumnTitles(int tableWidth);
QFont connectionHeaderFont();
constexpr int kConnectionCellPadding = 10;

class ConnectionsScreen : public QWidget {
 public:
  explicit ConnectionsScreen(ConnectionsScreenModel viewModel, QWidget* parent = nullptr);
  const std::optional<nolt_shared::Uuid>& selectedFlowID() const { return selectedFlowID_; }
  QListView* table() const { return table_; }
  int shownCount() const;
  // Applies the view model's lists now (otherwise once per event-loop turn).
  void refreshNow();
  // Runs the refresh the next event-loop turn would run, if one is pending.
  void flushPendingRefresh();

 private:
  // `rows`: the list itself may have changed, not only what decorates it.
  void scheduleRefresh(bool rows);
  // The filter or the search changed: the next refresh replaces the rows.
  void replaceRows();
  // The row key of the flow at `position` of the view model's list: made
  // once per list, not at every click of a filter.
  const QString& keyAt(std::size_t position);
  void runPendingRefresh();
  void refreshDecorations();
  void showDetail();
  void selectRow(int row);

  ConnectionsScreenModel viewModel_;
  QString searchText_;
  ConnectionFilter filter_ = ConnectionFilter::all;
  std::optional<nolt_shared::Uuid> selectedFlowID_;
  std::optional<SelectionUpdate> lastUpdate_;
  bool rowsStale_ = false;
  bool rowsReplaced_ = false;
  std::vector<QString> flowKeys_;
  CoalescedRefresh refresh_{this, [this] { runPendingRefresh(); }};
  std::unordered_map<std::string, RiskStanding> standings_;

  NoltSearchField* search_;
  NoltSegmentedControl* filterControl_;
  ToneLabel* count_;
  QWidget* notice_;
  QWidget* header_;
  QStackedWidget* tableStack_;
  QListView* table_;
  NoltEmptyState* tableEmpty_;
  QVBoxLayout* detailColumn_;
  QWidget* detail_ = nullptr;
  KeyedListModel<ConnectionRow>* model_;
  QStyledItemDelegate* delegate_ = nullptr;
  std::optional<ConnectionDetailPanel::Inputs> shownDetail_;
};

}  // namespace nolt_app::ui
