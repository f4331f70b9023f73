#pragma once

// The overview section: the set-up card while collection is not running,
// the figures of the last 24 hours, the notices of missing and lost data,
// the device, the newest findings and connections. Once per event-loop turn
// after the view model changes it compares what it would show with what it
// shows: the figures and the newest connections change in place, a panel
// whose rows came or went is remade alone, and the column is rebuilt only
// when its parts come or go. Main thread.

#include <QWidget>
#include <array>
#include <memory>

#include "app/ui/design/coalesced_refresh.h"
#include "app/viewmodel/screens/overview_screen_model.h"

class QBoxLayout;
class QScrollArea;

namespace nolt_app::ui {

class StatCard;

// What the screen shows, taken from the view model before any widget is
// touched.
struct OverviewContent;

class OverviewScreen : public QWidget {
 public:
  explicit OverviewScreen(OverviewScreenModel viewModel, QWidget* parent = nullptr);
  ~OverviewScreen() override;
  void refreshNow();

 private:
  void rebuild(OverviewContent content);
  void replacePanel(QWidget*& panel, QWidget* replacement);

  OverviewScreenModel viewModel_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  QScrollArea* scroll_;
  std::unique_ptr<OverviewContent> shown_;
  std::array<StatCard*, 5> cards_{};
  QBoxLayout* activity_ = nullptr;
  QWidget* risks_ = nullptr;
  QWidget* connections_ = nullptr;
};

}  // namespace nolt_app::ui
