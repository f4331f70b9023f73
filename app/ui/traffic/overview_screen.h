#pragma once

// The overview section: the set-up card while collection is not running,
// the figures of the last 24 hours, the notices of missing and lost data,
// the device, the newest findings and connections; it is rebuilt once per
// event-loop turn after the view model changes. Main thread.

#include <QWidget>

#include "app/ui/design/coalesced_refresh.h"
#include "app/viewmodel/screens/overview_screen_model.h"

class QScrollArea;

namespace nolt_app::ui {

class OverviewScreen : public QWidget {
 public:
  explicit OverviewScreen(OverviewScreenModel viewModel, QWidget* parent = nullptr);
  void refreshNow();

 private:
  OverviewScreenModel viewModel_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  QScrollArea* scroll_;
};

}  // namespace nolt_app::ui
