// The continuous sleeper on a real timer descriptor.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <fstream>
#include <optional>
#include <string>

#include "platform/clock/continuous_clock.h"

namespace nolt_platform {
namespace {

using namespace std::chrono_literals;

// Gives each test the Qt application that socket notifiers need to deliver events. The argument
// fields stand before app because it keeps references to them.
struct Sleeper : ::testing::Test {
  int argc = 1;
  char name[16] = "clock_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};

  // Runs the loop until `until` holds, at most two seconds.
  template <typename F>
  void spin(F until) {
    // The guard's own timeout also wakes the loop, so a wait that never ends cannot hang the test.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(2000);
    while (!until() && guard.isActive()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
};

TEST_F(Sleeper, UsesTheBootClockAndFires) {
  ContinuousSleeper sleeper;
  ASSERT_GE(sleeper.fd(), 0);
  // Linux lists a timer descriptor's clock here, which shows the clock chosen without suspending
  // the machine.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(sleeper.fd()));
  std::string line;
  bool found = false;
  while (std::getline(info, line))
    if (line.rfind("clockid:", 0) == 0) found = line.find('7') != std::string::npos;
  EXPECT_TRUE(found) << "CLOCK_BOOTTIME is clock 7";

  std::optional<bool> result;
  // Taken before the timer is armed, so the measured time cannot come out shorter than the wait.
  const auto start = continuousNow();
  ASSERT_TRUE(sleeper.sleep(50ms, [&](bool elapsed) { result = elapsed; }));
  spin([&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_GE(continuousNow() - start, 50ms);
  EXPECT_FALSE(sleeper.waiting());
}

TEST_F(Sleeper, CancelFailsTheWaitAtOnce) {
  ContinuousSleeper sleeper;
  std::optional<bool> first, second;
  ASSERT_TRUE(sleeper.sleep(600s, [&](bool elapsed) { first = elapsed; }));
  sleeper.cancel();
  // No event loop has run since the cancel, so the callback must have been called inside it.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);

  // A new wait replaces a running one, cancelling it; a cancelled timer never fires later.
  ASSERT_TRUE(sleeper.sleep(600s, [&](bool elapsed) { first = elapsed; }));
  // Cleared after the second wait starts, so the false seen below can only come from its
  // replacement.
  first.reset();
  ASSERT_TRUE(sleeper.sleep(20ms, [&](bool elapsed) { second = elapsed; }));
  EXPECT_EQ(first, std::optional<bool>(false));
  // The 600-second wait could not end within the guard's two seconds, so a true here belongs to
  // the 20 ms one.
  spin([&] { return second.has_value(); });
  EXPECT_EQ(second, std::optional<bool>(true));
}

}  // namespace
}  // namespace nolt_platform
