/*
 * Brings the dashboard window into a named state and counts the Qt events that arrive afterwards.
 * showIdleScreen() switches the section, lets the window settle, runs the screen's prepare step
 * and settles again. An IdleEventCounter made after that sees just the events of the idle window,
 * because it counts from its construction to its destruction.
 */
#include "app/ui/testing/idle_screens.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <algorithm>

#include "app/ui/traffic/connections_screen.h"
#include "app/ui/traffic/files_screen.h"

namespace nolt_app::ui::testing {

namespace {
// Selects nothing itself: it checks that the connections screen already has a selected flow after
// the first settling.
bool flowSelected(DashboardViewModel&, DashboardWindow& window) {
  auto* screen = dynamic_cast<ConnectionsScreen*>(window.currentScreen());
  return screen && screen->selectedFlowID().has_value();
}

bool applicationOpen(DashboardViewModel& vm, DashboardWindow&) {
  if (vm.applicationSummaries().empty()) return false;
  vm.setSelectedApplicationID(vm.applicationSummaries().front().id);
  return true;
}

// Monitoring is switched on and reported as running before the row is expanded; the row counts as
// open once the screen has a detail for it.
bool fileRowOpen(DashboardViewModel& vm, DashboardWindow& window) {
  auto* screen = dynamic_cast<FilesScreen*>(window.currentScreen());
  if (!screen || vm.fileActivities().empty()) return false;
  vm.setFileMonitoringEnabled(true);
  vm.fileStatusChanged(FileMonitoringStatus::running, 0);
  const auto id = vm.fileActivities().front().id;
  screen->setExpanded(id, true);
  return screen->detailOf(id) != nullptr;
}

bool findingOpen(DashboardViewModel& vm, DashboardWindow&) {
  if (vm.findings().empty()) return false;
  vm.setPresentedFindingID(vm.findings().front().id);
  return true;
}

// Runs for the whole time even when nothing is pending. Both queues are turned in each round,
// because work done by the harness can post Qt events and the other way round.
void settle(UiFixture& fixture, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    fixture.harness.pump();
  }
}
}  // namespace

const std::vector<IdleScreen>& idleScreens() {
  static const std::vector<IdleScreen> screens{
      {"overview", DashboardSection::overview},
      {"connections", DashboardSection::connections, flowSelected},
      {"applications", DashboardSection::applications, applicationOpen},
      {"files", DashboardSection::files, fileRowOpen},
      {"findings", DashboardSection::findings},
      {"finding-detail", DashboardSection::findings, findingOpen},
      {"rules", DashboardSection::rules},
      {"decisions", DashboardSection::blocking},
      {"settings", DashboardSection::settings},
  };
  return screens;
}

bool showIdleScreen(const IdleScreen& screen, UiFixture& fixture, DashboardWindow& window) {
  // Cleared first, so a finding opened for an earlier screen does not stay open on this one.
  fixture.viewModel->setPresentedFindingID(std::nullopt);
  fixture.viewModel->setSelectedSection(screen.section);
  window.show();
  settle(fixture, 200);
  // Runs after the first settling, since the prepare steps look at the window's current screen. A
  // screen without a step is ready as it is.
  if (screen.prepare && !screen.prepare(*fixture.viewModel, window)) return false;
  settle(fixture, 500);
  return true;
}

IdleEventCounter::IdleEventCounter() { qApp->installEventFilter(this); }
IdleEventCounter::~IdleEventCounter() { qApp->removeEventFilter(this); }

bool IdleEventCounter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Paint:
      ++paints;
      // Widgets of the same class and object name share one count, so unnamed ones of a class add
      // up under "Class#".
      ++painted[QString("%1#%2").arg(watched->metaObject()->className(), watched->objectName())];
      break;
    case QEvent::LayoutRequest: ++layouts; break;
    case QEvent::Timer: ++timers; break;
    default: break;
  }
  // False lets the event go on to its receiver; true would swallow it and change what is being
  // measured.
  return false;
}

QString IdleEventCounter::busiest(int count) const {
  // The map is ordered by name, so its entries are copied to a list that can be sorted by count.
  std::vector<std::pair<QString, int>> list(painted.begin(), painted.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QStringList out;
  for (int i = 0; i < std::min<int>(count, static_cast<int>(list.size())); ++i)
    out << QString("%1 ×%2").arg(list[static_cast<std::size_t>(i)].first).arg(list[static_cast<std::size_t>(i)].second);
  return out.join(", ");
}

}  // namespace nolt_app::ui::testing
