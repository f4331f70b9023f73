// The connections screen from a click to settled, at 10,000 and 100,000
// rows, shown offscreen at the window's default size: a filter chosen (the
// rows filtered, the model updated, the list laid out) and a row clicked
// (the selection drawn, the detail built), each until the event loop has
// nothing left to do and the visible rows are painted. A snapshot of the
// same size arriving while the screen shows is measured beside them, and
// a second of the soak's snapshots (300 new flows a second).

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
    for (std::size_t i = 0; i < snapshot.flows.size(); ++i) snapshot.flows.edit(i).bytesSent += 100;
    shown.fixture->viewModel->applySnapshot(snapshot);
  });
}
BENCHMARK(BM_ConnectionsSnapshotShown)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A second of the soak while the screen shows: the snapshot's newest
// `range(0)` flows, 300 of them new at the top and as many of the oldest
// gone, every counter of the others moved. The snapshot is made before the
// clock starts and moved in, as the core client hands it over.
void BM_ConnectionsSoakSecond(benchmark::State& state) {
  constexpr int kNewPerSecond = 300;
  constexpr int kFirstSeed = 10'000'000;
  const int rows = static_cast<int>(state.range(0));
  ShownScreen shown(rows);
  int seed = kFirstSeed;
  const auto second = [&](int n) {
    CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
    snapshot.flows = ui::testing::manyFlows(rows, seed);
    for (std::size_t i = 0; i < snapshot.flows.size(); ++i) snapshot.flows.edit(i).bytesSent += 100 * n;
    seed -= kNewPerSecond;
    return snapshot;
  };
  shown.fixture->viewModel->applySnapshot(second(0));
  settle(*shown.screen);
  double total = 0, worst = 0;
  int n = 0;
  for (auto _ : state) {
    CoreSnapshotProjection next = second(++n);
    const auto start = Clock::now();
    shown.fixture->viewModel->applySnapshot(std::move(next));
    settle(*shown.screen);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    worst = std::max(worst, ms);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["mean_ms"] = total / n;
  state.counters["worst_ms"] = worst;
  // Once a second: the share of a core the screen's side of the window takes.
  state.counters["share_of_core"] = total / n / 1e3;
}
BENCHMARK(BM_ConnectionsSoakSecond)->Arg(10'000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
