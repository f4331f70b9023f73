// 10,000-flow snapshots (counters changed, 1 % new, 1 % gone) through the
// view model, bare and with the connections screen shown offscreen (model
// update, the screen's refresh and one rendering of the visible rows).
// Counter `ratio`: screen ÷ bare.

#include <QApplication>
#include <QListView>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/connections_screen.h"
#include "app/ui/traffic/overview_screen.h"

namespace {

using namespace nolt_app;
using Clock = std::chrono::steady_clock;

// The next snapshot, newest first as the core lists flows: every counter
// moves, the oldest 1 % leave at the end, 1 % arrive at the front.
std::vector<NetworkFlow> nextFlows(const FlowList& current, int& seed) {
  const std::size_t churn = std::max<std::size_t>(1, current.size() / 100);
  std::vector<NetworkFlow> next = ui::testing::manyFlows(static_cast<int>(churn), seed);
  seed += static_cast<int>(churn);
  next.insert(next.end(), current.begin(), current.end() - static_cast<std::ptrdiff_t>(churn));
  for (NetworkFlow& f : next) {
    f.bytesSent += 100;
    f.bytesReceived += 250;
  }
  return next;
}

double applySeconds(ui::testing::UiFixture& fixture, CoreSnapshotProjection& snapshot, int& seed,
                    ui::ConnectionsScreen* screen) {
  snapshot.flows = nextFlows(snapshot.flows, seed);
  const auto start = Clock::now();
  fixture.viewModel->applySnapshot(snapshot);
  if (screen) {
    // What the event-loop turn after the snapshot runs of the screen's own work.
    screen->flushPendingRefresh();
    benchmark::DoNotOptimize(screen->table()->viewport()->grab());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ConnectionsSnapshot(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto bare = ui::testing::makeUiFixture();
  auto shown = ui::testing::makeUiFixture();
  CoreSnapshotProjection bareSnapshot = ui::testing::fixtureSnapshot();
  bareSnapshot.flows = ui::testing::manyFlows(count, 0);
  CoreSnapshotProjection shownSnapshot = bareSnapshot;
  ui::ConnectionsScreen screen(*shown->viewModel);
  screen.resize(880, 756);
  screen.show();
  int bareSeed = count;
  int shownSeed = count;
  applySeconds(*bare, bareSnapshot, bareSeed, nullptr);
  applySeconds(*shown, shownSnapshot, shownSeed, &screen);
  double bareTotal = 0;
  double shownTotal = 0;
  for (auto _ : state) {
    bareTotal += applySeconds(*bare, bareSnapshot, bareSeed, nullptr);
    shownTotal += applySeconds(*shown, shownSnapshot, shownSeed, &screen);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bareTotal / n * 1e3;
  state.counters["screen_ms"] = shownTotal / n * 1e3;
  state.counters["ratio"] = shownTotal / bareTotal;
}
BENCHMARK(BM_ConnectionsSnapshot)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The repaint alone, 1,000 against 10,000 rows: only visible rows are painted.
void BM_ConnectionsRepaint(benchmark::State& state) {
  auto fixture = ui::testing::makeUiFixture();
  CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
  snapshot.flows = ui::testing::manyFlows(static_cast<int>(state.range(0)), 0);
  fixture->viewModel->applySnapshot(snapshot);
  ui::ConnectionsScreen screen(*fixture->viewModel);
  screen.resize(880, 756);
  screen.show();
  for (auto _ : state) benchmark::DoNotOptimize(screen.table()->viewport()->grab());
}
BENCHMARK(BM_ConnectionsRepaint)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The overview's own turn after a snapshot of 1,000 flows (its refresh, then
// the events it posts: layout, painting, the widgets it lets go), with
// traffic (arg 1: counts and the newest rows change, and each of 40 findings
// names one connection more) and with the same data again (arg 0). The
// snapshot itself is left out.
void BM_OverviewRefresh(benchmark::State& state) {
  const bool traffic = state.range(0) != 0;
  auto fixture = ui::testing::makeUiFixture();
  fixture->viewModel->setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::running));
  CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
  snapshot.flows = ui::testing::manyFlows(1'000, 0);
  const SecurityFinding finding = snapshot.findings.front();
  snapshot.findings.clear();
  for (int i = 0; i < 40; ++i) {
    snapshot.findings.push_back(finding);
    snapshot.findings.back().id = "F-" + std::to_string(i);
  }
  fixture->viewModel->applySnapshot(snapshot);
  ui::OverviewScreen screen(*fixture->viewModel);
  screen.resize(1000, 760);
  screen.show();
  QApplication::processEvents();
  int seed = 1'000;
  double total = 0;
  for (auto _ : state) {
    if (traffic) {
      snapshot.flows = nextFlows(snapshot.flows, seed);
      for (SecurityFinding& f : snapshot.findings) {
        f.connectionIDs.push_back(snapshot.flows.front().id);
        ++f.connectionCount;
      }
    }
    fixture->viewModel->applySnapshot(snapshot);
    const auto start = Clock::now();
    screen.refreshNow();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["refresh_us"] = total / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_OverviewRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
