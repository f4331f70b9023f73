// The connections screen from a click to settled, at 10,000 and 100,000
// rows, shown offscreen at the window's default size: a filter chosen (the
// rows filtered, the model updated, the list laid out) and a row clicked
// (the selection drawn, the detail built), each until the event loop has
// nothing left to do and the visible rows are painted. A snapshot of the
// same size arriving while the screen shows is measured beside them.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QListView>
#include <QMouseEvent>
#include <benchmark/benchmark.h>
#include <chrono>

#include "app/ui/design/controls.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/connections_screen.h"

namespace {

using namespace nolt_app;
using namespace nolt_app::ui;
using Clock = std::chrono::steady_clock;

// Runs what the event loop holds (the list's batched layout included) and
// paints the visible rows.
void settle(ui::ConnectionsScreen& screen) {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  for (int turns = 0; turns < 10'000 && dispatcher->processEvents(QEventLoop::AllEvents); ++turns) {
  }
  benchmark::DoNotOptimize(screen.table()->viewport()->grab());
}

struct ShownScreen {
  std::unique_ptr<ui::testing::UiFixture> fixture = ui::testing::makeUiFixture();
  // Kept: freeing its 100,000 flows' small blocks would leave the allocator
  // to gather them at the next large allocation, which the first click
  // would pay for instead of the setup.
  CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
  std::unique_ptr<ui::ConnectionsScreen> screen;

  explicit ShownScreen(int rows) {
    snapshot.flows = ui::testing::manyFlows(rows, 0);
    fixture->viewModel->applySnapshot(snapshot);
    screen = std::make_unique<ui::ConnectionsScreen>(*fixture->viewModel);
    screen->resize(880, 756);
    screen->show();
    settle(*screen);
  }

  NoltSegmentedControl* filters() const { return screen->findChild<NoltSegmentedControl*>("connections.filter"); }
};

template <typename Click>
void measure(benchmark::State& state, ShownScreen& shown, Click&& click) {
  double total = 0;
  double worst = 0;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    click(n);
    settle(*shown.screen);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    worst = std::max(worst, ms);
    state.SetIterationTime(ms / 1e3);
    ++n;
  }
  state.counters["mean_ms"] = total / n;
  state.counters["worst_ms"] = worst;
}

void BM_ConnectionsFilterClick(benchmark::State& state) {
  ShownScreen shown(static_cast<int>(state.range(0)));
  const auto filters = allConnectionFilters();
  measure(state, shown, [&](int n) {
    const ConnectionFilter next = filters[static_cast<std::size_t>(n + 1) % filters.size()];
    emit shown.filters()->selectionChanged(QVariant(static_cast<int>(next)));
  });
}
BENCHMARK(BM_ConnectionsFilterClick)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ConnectionsRowClick(benchmark::State& state) {
  ShownScreen shown(static_cast<int>(state.range(0)));
  QListView* table = shown.screen->table();
  measure(state, shown, [&](int n) {
    const QRect rect = table->visualRect(table->model()->index(n % 5, 0));
    const QPointF at = rect.center();
    const QPointF global = table->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &press);
    QApplication::sendEvent(table->viewport(), &release);
  });
}
BENCHMARK(BM_ConnectionsRowClick)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A snapshot with every counter moved, while the screen shows.
void BM_ConnectionsSnapshotShown(benchmark::State& state) {
  ShownScreen shown(static_cast<int>(state.range(0)));
  CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
  snapshot.flows = ui::testing::manyFlows(static_cast<int>(state.range(0)), 0);
  measure(state, shown, [&](int) {
    for (NetworkFlow& f : snapshot.flows) f.bytesSent += 100;
    shown.fixture->viewModel->applySnapshot(snapshot);
  });
}
BENCHMARK(BM_ConnectionsSnapshotShown)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
