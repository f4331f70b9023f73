#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/queue/clock.h"
#include "shared/queue/manual_queue.h"
#include "shared/queue/serial_queue.h"

namespace nolt_shared {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the queue's thread does the work.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(SerialQueue, KeepsOrderAcrossAsyncAndSync) {
  SerialQueue queue("org.nolt.test");
  std::vector<int> order;
  std::promise<void> release;
  auto gate = release.get_future().share();
  queue.async([gate] { gate.wait(); });  // holds the queue busy
  queue.async([&] { order.push_back(1); });
  queue.async([&] { order.push_back(2); });
  std::thread caller([&] {
    queue.sync([&] { order.push_back(3); });
    queue.async([&] { order.push_back(4); });
  });
  std::this_thread::sleep_for(5ms);
  release.set_value();
  caller.join();
  queue.sync([&] { order.push_back(5); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialQueue, SyncRunsOnTheCallersThreadAndReturnsItsValue) {
  SerialQueue queue("org.nolt.test");
  const auto caller = std::this_thread::get_id();
  const auto ran = queue.sync([&] { return std::this_thread::get_id(); });
  EXPECT_EQ(ran, caller);
  EXPECT_EQ(queue.sync([] { return std::string("value"); }), "value");
}

TEST(SerialQueue, NeverRunsTwoItemsAtOnce) {
  SerialQueue queue("org.nolt.test");
  int counter = 0;  // plain int: any overlap shows up as a lost update or the flag
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  auto work = [&] {
    if (inside.exchange(true)) overlapped = true;
    ++counter;
    inside = false;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 2 == 0) queue.async(work);
        else queue.sync(work);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue.sync([&] { return counter; }), 2000);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, KnowsWhenItIsCurrentAndNamesItsThread) {
  SerialQueue outer("org.nolt.policy.storage");
  SerialQueue inner("org.nolt.inner");
  EXPECT_FALSE(outer.isCurrent());
  std::promise<std::pair<bool, std::string>> seen;
  outer.async([&] {
    bool nested = inner.sync([&] { return outer.isCurrent() && inner.isCurrent(); });
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value({nested && !inner.isCurrent(), name});
  });
  auto [nested, name] = seen.get_future().get();
  EXPECT_TRUE(nested);
  EXPECT_EQ(name, "org.nolt.policy");  // Linux keeps 15 bytes
}

TEST(SerialQueue, TimersFireRepeatAndStopWhenCancelled) {
  SerialQueue queue("org.nolt.test");
  std::atomic<int> once{0}, repeated{0}, cancelled{0};
  queue.after(1, [&] { ++once; });
  const auto every = queue.every(1, [&] { ++repeated; });
  const auto never = queue.after(60'000, [&] { ++cancelled; });
  queue.cancel(never);
  ASSERT_TRUE(eventually([&] { return once == 1 && repeated >= 3; }));
  queue.sync([&] { queue.cancel(every); });
  const int after = repeated;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(repeated, after);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
}

TEST(SerialQueue, RunsQueuedWorkBeforeItStops) {
  std::vector<int> ran;
  std::atomic<bool> timerRan{false};
  {
    SerialQueue queue("org.nolt.test");
    queue.async([] { std::this_thread::sleep_for(5ms); });
    for (int i = 0; i < 3; ++i) queue.async([&ran, i] { ran.push_back(i); });
    queue.after(60'000, [&] { timerRan = true; });
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(timerRan);
}

TEST(QueueDeathTest, SyncOntoItselfEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("org.nolt.test");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync onto queue \"org.nolt.test\"");
  EXPECT_DEATH(
      {
        ManualClock clock;
        ManualQueue queue(clock, "manual");
        SerialQueue other("org.nolt.other");
        queue.sync([&] { other.sync([&] { queue.sync([] {}); }); });
      },
      "sync onto queue \"manual\"");
}

TEST(ManualQueue, RunsWorkOnlyWhenPumpedAndSyncRunsQueuedWorkFirst) {
  ManualClock clock;
  ManualQueue queue(clock);
  std::vector<int> order;
  queue.async([&] {
    order.push_back(1);
    queue.async([&] { order.push_back(2); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(queue.pendingCount(), 1u);
  queue.sync([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.runPending(), 0u);
}

TEST(ManualQueue, TimersFireInDueOrderAtTheirDueTime) {
  ManualClock clock(0, 0);
  ManualQueue queue(clock);
  std::vector<std::pair<char, std::int64_t>> fired;
  queue.after(300, [&] { fired.push_back({'c', clock.uptimeMs()}); });
  queue.after(100, [&] { fired.push_back({'a', clock.uptimeMs()}); });
  const auto tick = queue.every(150, [&] { fired.push_back({'t', clock.uptimeMs()}); });
  queue.advance(99);
  EXPECT_TRUE(fired.empty());
  queue.advance(301);
  queue.cancel(tick);
  queue.advance(1000);
  const std::vector<std::pair<char, std::int64_t>> want = {{'a', 100}, {'t', 150}, {'c', 300}, {'t', 300}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.uptimeMs(), 1400);
  EXPECT_EQ(queue.timerCount(), 0u);
}

TEST(ManualQueue, PumpingFiresWhatTheMovedClockMadeDue) {
  ManualClock clock(0, 0);
  ManualQueue queue(clock);
  std::vector<std::int64_t> ticks;
  queue.every(1000, [&] { ticks.push_back(clock.uptimeMs()); });
  bool once = false;
  queue.after(14'999, [&] { once = true; });
  clock.advance(3500);
  EXPECT_EQ(queue.runPending(), 3u);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{3500, 3500, 3500}));
  EXPECT_FALSE(once);
  clock.advance(11'499);
  queue.sync([] {});
  EXPECT_TRUE(once);
}

TEST(ManualQueue, TimerCancelledByWorkDueAtTheSameInstantNeverRuns) {
  ManualClock clock(0, 0);
  ManualQueue queue(clock);
  bool ran = false;
  Queue::TimerId id = 0;
  // Both are due at once; the first armed runs first and cancels the other.
  queue.after(10, [&] { queue.cancel(id); });
  id = queue.after(10, [&] { ran = true; });
  queue.advance(10);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nolt_shared
