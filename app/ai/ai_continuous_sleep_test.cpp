// The coordinator's waits on the continuous clock, under a Qt event loop.

#include "app/ai/ai_continuous_sleep.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>

namespace nolt_app {
namespace {

TEST(ContinuousSleep, EndsOnTimeOrAtOnceWhenStopped) {
  int argc = 1;
  char name[] = "ai_continuous_sleep_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QtMainExecutor executor;
  auto sleep = aiContinuousSleep(executor);

  std::optional<bool> shortWait;
  std::optional<bool> longWait;
  std::stop_source stop;
  // Read before the waits start, so the elapsed time checked below cannot come out shorter than
  // the wait itself.
  const auto start = std::chrono::steady_clock::now();
  sleep(0.05, {}, [&](bool elapsed) { shortWait = elapsed; });
  sleep(3600, stop.get_token(), [&](bool elapsed) { longWait = elapsed; });
  // One limit shared by both loops: a lost answer fails the test after 20 seconds instead of
  // hanging it.
  const auto until = start + std::chrono::seconds(20);
  while (!shortWait && std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  ASSERT_EQ(shortWait, true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(longWait);
  // The hour-long wait can only end within the limit through its stop callback, which answers
  // false.
  stop.request_stop();
  while (!longWait && std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  EXPECT_EQ(longWait, false);

  // A wait still open when the function goes ends without an answer.
  std::optional<bool> dropped;
  sleep(3600, {}, [&](bool elapsed) { dropped = elapsed; });
  // Destroys the last owner of the open waits, so the pending entry and its callback go with it;
  // the events processed next must not bring an answer.
  sleep = nullptr;
  QCoreApplication::processEvents();
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace nolt_app
