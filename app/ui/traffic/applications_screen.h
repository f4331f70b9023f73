#pragma once

// The applications section: a filterable list of the view model's
// application summaries and the detail of the selected one. The selection
// lives in the view model. Keyed model, painting delegate; refreshes once per
// event-loop turn. Main thread.

#include <QWidget>
#include <optional>

#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/ui/traffic/application_detail.h"
#include "app/viewmodel/screens/applications_screen_model.h"

class QListView;
class QStackedWidget;
class QVBoxLayout;

namespace nolt_app::ui {

class NoltSearchField;
class NoltEmptyState;
class ToneLabel;

class ApplicationsScreen : public QWidget {
 public:
  explicit ApplicationsScreen(ApplicationsScreenModel viewModel, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  void refreshNow();

 private:
  void showDetail();

  ApplicationsScreenModel viewModel_;
  QString searchText_;
  std::optional<std::vector<std::string>> lastShownIDs_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  NoltSearchField* search_;
  ToneLabel* count_;
  QStackedWidget* listStack_;
  QListView* list_;
  NoltEmptyState* listEmpty_;
  QVBoxLayout* detailColumn_;
  QWidget* detail_ = nullptr;
  std::optional<ApplicationDetailView::Inputs> shownDetail_;
  KeyedListModel<ApplicationSummary>* model_;
};

}  // namespace nolt_app::ui
