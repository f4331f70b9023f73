// Each screen of the populated window, in the state a user leaves it in,
// idle for 10 s of wall time: process CPU time (getrusage) over wall time as
// `cpu_percent`, and the paints, layout requests and timer events that
// happened meanwhile (an application event filter counts them). An idle
// screen paints nothing and lays out nothing.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/resource.h>

#include "app/ui/shell/main_window.h"
#include "app/ui/testing/idle_screens.h"
#include "app/ui/testing/ui_fixture.h"

namespace {

using namespace nolt_app;
using namespace nolt_app::ui::testing;

constexpr int kIdleMilliseconds = 10'000;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleScreen(benchmark::State& state, const IdleScreen* screen) {
  auto fixture = makeUiFixture();
  ui::DashboardWindow window(*fixture->viewModel);
  if (!showIdleScreen(*screen, *fixture, window)) {
    state.SkipWithError("the screen's state could not be reached");
    return;
  }
  for (auto _ : state) {
    IdleEventCounter counter;
    const double cpuStart = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(kIdleMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = cpuSeconds() - cpuStart;
    state.counters["cpu_percent"] = cpu / (static_cast<double>(wall.elapsed()) / 1e3) * 100;
    state.counters["paint_events"] = counter.paints;
    state.counters["layout_requests"] = counter.layouts;
    // Less the bench's own end-of-idle timer.
    state.counters["timer_events"] = counter.timers - 1;
    if (counter.paints > 0) std::fprintf(stderr, "%s painted: %s\n", screen->name, qPrintable(counter.busiest()));
  }
}

const bool kRegistered = [] {
  for (const IdleScreen& screen : idleScreens())
    benchmark::RegisterBenchmark((std::string("BM_IdleScreen/") + screen.name).c_str(), BM_IdleScreen, &screen)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
