// 2,000-finding snapshots (1 % changed, 1 % new, as many gone) through the
// view model, bare and with the findings screen shown offscreen (model update
// plus one rendering of the visible cards). Counter `ratio`: screen ÷ bare.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QListView>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/ui/risk/findings_screen.h"
#include "app/ui/testing/ui_fixture.h"

namespace {

using namespace nolt_app;
using Clock = std::chrono::steady_clock;

SecurityFinding makeFinding(int n) {
  SecurityFinding f;
  f.id = "finding-" + std::to_string(n);
  f.severity = static_cast<RiskLevel>(n % 4);
  f.title = "Finding " + std::to_string(n);
  f.summary = "A program launched from a user-writable location is making connections, case " + std::to_string(n);
  f.recommendation = "Verify where the file came from.";
  f.ruleID = "APP-PATH-001";
  f.application.name = "app-" + std::to_string(n % 50);
  f.detectedAt = ui::testing::fixtureNow() - std::chrono::seconds(n);
  return f;
}

std::vector<SecurityFinding> manyFindings(int count, int seed) {
  std::vector<SecurityFinding> findings;
  findings.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) findings.push_back(makeFinding(seed + i));
  return findings;
}

// The next snapshot: 1 % of the findings change their summary, the oldest 1 % leave, 1 % arrive.
std::vector<SecurityFinding> nextFindings(const std::vector<SecurityFinding>& current, int& seed) {
  const std::size_t churn = std::max<std::size_t>(1, current.size() / 100);
  std::vector<SecurityFinding> next(current.begin() + static_cast<std::ptrdiff_t>(churn), current.end());
  for (std::size_t i = 0; i < churn && i < next.size(); ++i) {
    auto& f = next[(i * 97 + static_cast<std::size_t>(seed)) % next.size()];
    f.summary += " (seen again)";
  }
  auto fresh = manyFindings(static_cast<int>(churn), seed);
  seed += static_cast<int>(churn);
  next.insert(next.end(), fresh.begin(), fresh.end());
  return next;
}

// Seconds spent in the screen's list update and in its repaint, summed.
struct ScreenParts {
  double update = 0;
  double paint = 0;
};

double applySeconds(ui::testing::UiFixture& fixture, CoreSnapshotProjection& snapshot, int& seed,
                    risk::FindingsScreen* screen, ScreenParts* parts = nullptr) {
  snapshot.findings = nextFindings(snapshot.findings, seed);
  const auto start = Clock::now();
  fixture.viewModel->applySnapshot(snapshot);
  if (screen) {
    const auto applied = Clock::now();
    screen->refreshNow();
    const auto updated = Clock::now();
    benchmark::DoNotOptimize(screen->cards()->viewport()->grab());
    if (parts) {
      parts->update += std::chrono::duration<double>(updated - applied).count();
      parts->paint += std::chrono::duration<double>(Clock::now() - updated).count();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FindingsSnapshot(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto bare = ui::testing::makeUiFixture();
  auto shown = ui::testing::makeUiFixture();
  CoreSnapshotProjection bareSnapshot = ui::testing::fixtureSnapshot();
  bareSnapshot.findings = manyFindings(count, 0);
  CoreSnapshotProjection shownSnapshot = bareSnapshot;
  risk::FindingsScreen screen(*shown->viewModel);
  screen.resize(968, 756);
  screen.show();
  int bareSeed = count;
  int shownSeed = count;
  applySeconds(*bare, bareSnapshot, bareSeed, nullptr);
  applySeconds(*shown, shownSnapshot, shownSeed, &screen);
  // The machine is shared: the ratio compares the fastest of each, which
  // other work on the machine can only slow down; the means are shown too.
  double bareTotal = 0;
  double shownTotal = 0;
  double bareBest = 1e9;
  double shownBest = 1e9;
  ScreenParts parts;
  for (auto _ : state) {
    const double b = applySeconds(*bare, bareSnapshot, bareSeed, nullptr);
    const double s = applySeconds(*shown, shownSnapshot, shownSeed, &screen, &parts);
    bareTotal += b;
    shownTotal += s;
    bareBest = std::min(bareBest, b);
    shownBest = std::min(shownBest, s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_update_ms"] = parts.update / n * 1e3;
  state.counters["repaint_ms"] = parts.paint / n * 1e3;
  state.counters["bare_ms"] = bareTotal / n * 1e3;
  state.counters["screen_ms"] = shownTotal / n * 1e3;
  state.counters["ratio_of_means"] = shownTotal / bareTotal;
  state.counters["ratio"] = shownBest / bareBest;
}
BENCHMARK(BM_FindingsSnapshot)->Arg(200)->Arg(2'000)->Unit(benchmark::kMillisecond)->Iterations(40);

// The repaint alone, 200 against 2,000 cards: only visible cards are painted.
void BM_FindingsRepaint(benchmark::State& state) {
  auto fixture = ui::testing::makeUiFixture();
  CoreSnapshotProjection snapshot = ui::testing::fixtureSnapshot();
  snapshot.findings = manyFindings(static_cast<int>(state.range(0)), 0);
  fixture->viewModel->applySnapshot(snapshot);
  risk::FindingsScreen screen(*fixture->viewModel);
  screen.resize(968, 756);
  screen.show();
  screen.refreshNow();
  // What the screen's one scroll view shows: the cards are as high as all of them.
  QWidget* shown = screen.findChild<QAbstractScrollArea*>("findings.scroll")->viewport();
  for (auto _ : state) benchmark::DoNotOptimize(shown->grab());
}
BENCHMARK(BM_FindingsRepaint)->Arg(200)->Arg(2'000)->Unit(benchmark::kMillisecond);

}  // namespace
