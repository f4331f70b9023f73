/*
 * Holds the manual, Qt and core queue executors to one contract: posts run in order, deadlines
 * after their delay, cancelled ones never. The manual executor is driven by virtual time; the
 * other two use real threads, with bounded waits. Two tests cover queued work that owns the last
 * reference to its executor.
 */
#include "app/bridge/executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "app/bridge/bridge_test_util.h"

namespace nolt_app {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsDeadlinesInTimeOrderAndCancels) {
  ManualExecutor e;
  std::vector<int> ran;
  e.after(30ms, TimeBase::monotonic, [&] { ran.push_back(3); });
  e.after(10ms, TimeBase::continuous, [&] { ran.push_back(1); });
  const auto cancelled = e.after(20ms, TimeBase::monotonic, [&] { ran.push_back(2); });
  e.post([&] {
    ran.push_back(0);
    EXPECT_TRUE(e.isCurrent());
  });
  e.cancel(cancelled);
  EXPECT_FALSE(e.isCurrent());
  // Runs the post, then steps to the deadline at 10 ms and on to 29 ms, leaving the one at 30 ms a
  // single millisecond away.
  e.advance(29ms);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  e.advance(1ms);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(e.deadlineCount(), 0u);
}

TEST(ManualExecutor, ADeadlineCancelledByWorkDueAtTheSameInstantNeverRuns) {
  ManualExecutor e;
  std::vector<int> ran;
  Executor::TimerId second = 0;
  e.after(5ms, TimeBase::monotonic, [&] {
    ran.push_back(1);
    // Both deadlines have come due before either's work runs, so the cancel must also reach work
    // already queued. `second` is captured by reference because its id is known only later.
    e.cancel(second);
  });
  second = e.after(5ms, TimeBase::monotonic, [&] { ran.push_back(2); });
  e.advance(5ms);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(e.deadlineCount(), 0u);
}

TEST(ManualExecutor, SleepMovesOnlyTheContinuousClock) {
  ManualExecutor e;
  int monotonic = 0, continuous = 0;
  e.after(1s, TimeBase::monotonic, [&] { ++monotonic; });
  e.after(1s, TimeBase::continuous, [&] { ++continuous; });
  e.sleep(5s);
  // sleep() only queues the continuous deadline that came due; its work needs this pump.
  e.runPending();
  EXPECT_EQ(continuous, 1);
  EXPECT_EQ(monotonic, 0);
  e.advance(1s);
  EXPECT_EQ(monotonic, 1);
}

TEST(QtMainExecutor, RunsPostsAndDeadlinesOnTheMainThread) {
  int argc = 1;
  char name[] = "executor_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtMainExecutor e;
  std::vector<int> ran;
  EXPECT_TRUE(e.isCurrent());
  std::thread other([&] {
    EXPECT_FALSE(e.isCurrent());
    e.post([&] { ran.push_back(1); });
    const auto cancelled = e.after(10ms, TimeBase::monotonic, [&] { ran.push_back(99); });
    // Cancelling empties the table entry; a platform timer already asked for still wakes and finds
    // nothing.
    e.cancel(cancelled);
    e.after(20ms, TimeBase::continuous, [&] {
      ran.push_back(2);
      QCoreApplication::quit();
    });
  });
  // Joining before exec() cannot block: the calls on the other thread only queue work for the main
  // thread.
  other.join();
  // Ends the loop after 5 s if the 20 ms deadline never quits it; the comparison below then fails
  // instead of hanging.
  QTimer::singleShot(5s, &app, [] { QCoreApplication::quit(); });
  app.exec();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(CoreQueueExecutor, RunsInOrderOnItsOwnThreadAndHonoursDeadlines) {
  CoreQueueExecutor e;
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> done{0};
  std::atomic<bool> cancelledRan{false};
  const auto cancelled = e.after(20ms, TimeBase::monotonic, [&] { cancelledRan = true; });
  e.cancel(cancelled);
  e.after(30ms, TimeBase::continuous, [&] {
    std::lock_guard lock(mu);
    ran.push_back(99);
    ++done;
  });
  for (int i = 0; i < 5; ++i) {
    e.post([&, i] {
      EXPECT_TRUE(e.isCurrent());
      std::lock_guard lock(mu);
      ran.push_back(i);
      ++done;
    });
  }
  EXPECT_FALSE(e.isCurrent());
  // Waits at most 500 × 10 ms for six items: five posts and the 30 ms deadline.
  for (int spins = 0; done < 6 && spins < 500; ++spins) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_FALSE(cancelledRan);
}

TEST(CoreQueueExecutor, ClientReleasedInsideCoreWorkLetsTheMainThreadJoinTheQueue) {
  testing::FakeCore core;
  testing::TempDir data;
  auto mainExecutor = std::make_shared<ManualExecutor>("main");
  auto coreExecutor = std::make_shared<CoreQueueExecutor>();
  core.coreExecutor = coreExecutor.get();
  NoltCoreClient::Environment env;
  env.api = &testing::FakeCore::api();
  env.main = mainExecutor;
  env.core = coreExecutor;
  env.dataLocation = [d = data.path().string()] { return std::optional<std::string>(d); };
  auto client = NoltCoreClient::create(std::move(env));
  ASSERT_TRUE(client.ok());
  // Watches the executor's lifetime without prolonging it.
  std::weak_ptr<Executor> queue = coreExecutor;
  // Hold the queue until the test has dropped its reference.
  std::atomic<bool> release{false};
  coreExecutor->post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  coreExecutor.reset();
  std::atomic<bool> answered{false};
  (*client)->snapshot([&](SnapshotResult) { answered = true; });
  client->reset();  // the queued work now holds the last reference
  release = true;
  // The main executor must be pumped here, since the last reference has to be dropped on this
  // thread: the core thread cannot join itself.
  for (int spins = 0; !queue.expired() && spins < 500; ++spins) {
    mainExecutor->runPending();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(queue.expired()) << "the queue was released from the main executor";
  EXPECT_TRUE(answered);
  EXPECT_EQ(core.destroyed, 1);
}

// Work still queued when the application object goes may hold the last
// reference to the executor; the application must still end, and at once.
TEST(QtMainExecutor, TheApplicationEndsWhileQueuedWorkHoldsTheLastReference) {
  // A failure here would be a hang, so the ending runs in a child process that can be killed.
  const pid_t child = ::fork();
  if (child == 0) {
    int argc = 1;
    char name[] = "executor_test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    auto executor = std::make_shared<QtMainExecutor>();
    executor->post([held = executor] {});
    // Leaves an event posted to the executor's context, which its destruction must remove from the
    // thread's event list.
    executor->post([] {});
    executor.reset();
    app.reset();
    ::_exit(0);
  }
  int status = -1;
  // waitpid gives 0 while the child still runs, so this polls for up to 10 s.
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  // Once the loop has reaped the child, this call returns -1 and leaves `status` as it was.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the application object never finished ending";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nolt_app
