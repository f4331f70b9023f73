#pragma once

// The window's screens in the states a user leaves them in (a flow
// selected, an application open, a file row open, a finding's detail), for
// the idle benchmark and the idle test; and a counter of the paints and
// relayouts that happen while nothing changes.

#include <QObject>
#include <QString>
#include <map>
#include <vector>

#include "app/ui/shell/main_window.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::ui::testing {

struct IdleScreen {
  const char* name;
  DashboardSection section;
  // Brings the shown window into the screen's state; false when it cannot.
  bool (*prepare)(DashboardViewModel&, DashboardWindow&) = nullptr;
};

const std::vector<IdleScreen>& idleScreens();

// Shows the screen in the window and runs the event loop until the first
// paints are over. False when the screen's state could not be reached.
bool showIdleScreen(const IdleScreen& screen, UiFixture& fixture, DashboardWindow& window);

// Counts, application-wide, the paint and layout-request events and the
// timers that fire, with the painted widgets by class and object name.
class IdleEventCounter : public QObject {
 public:
  IdleEventCounter();
  ~IdleEventCounter() override;
  int paints = 0;
  int layouts = 0;
  int timers = 0;
  std::map<QString, int> painted;
  // The most painted widgets, "class#name ×count", most first.
  QString busiest(int count = 5) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace nolt_app::ui::testing
