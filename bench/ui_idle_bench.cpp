// The populated window left idle for 20 s of wall time: process CPU time
// (getrusage) over wall time as `cpu_percent`, and the timer events that
// fired (`timer_events`, counted by an application event filter).

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/ui/shell/main_window.h"
#include "app/ui/testing/ui_fixture.h"

namespace {

using namespace nolt_app;

constexpr int kIdleMilliseconds = 20'000;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class TimerCounter : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Timer) ++count;
    return false;
  }
};

void BM_IdleWindow(benchmark::State& state) {
  auto fixture = ui::testing::makeUiFixture();
  fixture->viewModel->setSelectedSection(DashboardSection::connections);
  ui::DashboardWindow window(*fixture->viewModel);
  window.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  TimerCounter timers;
  qApp->installEventFilter(&timers);
  for (auto _ : state) {
    const double cpuStart = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(kIdleMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = cpuSeconds() - cpuStart;
    state.counters["cpu_percent"] = cpu / (static_cast<double>(wall.elapsed()) / 1e3) * 100;
  }
  // Less the bench's own end-of-idle timer.
  state.counters["timer_events"] = timers.count - 1;
  qApp->removeEventFilter(&timers);
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
