// Coroutine tasks: every resumption on a later turn, an owner that goes ends
// its tasks, and a dropped resumption frees the frames that wait on it.

#include "app/ai/ai_task.h"

#include <gtest/gtest.h>

namespace nolt_app {
namespace {

// Counts the frames alive: one lives in each task below.
struct Alive {
  explicit Alive(int& n) : count(n) { ++count; }
  ~Alive() { --count; }
  int& count;
};

struct Held {
  std::function<void(int)> resume;
};

AiTask<int> waitOn(Held& held, int& alive, std::vector<std::string>& log) {
  Alive a(alive);
  log.push_back("child started");
  aiCall<int> call([&held](std::function<void(int)> resume) { held.resume = std::move(resume); });
  const int value = co_await call;
  log.push_back("child resumed");
  co_return value * 2;
}

AiTask<int> parent(Held& held, int& alive, std::vector<std::string>& log) {
  Alive a(alive);
  log.push_back("parent started");
  const int value = co_await waitOn(held, alive, log);
  log.push_back("parent resumed");
  co_return value + 1;
}

TEST(AiTasks, EveryResumptionIsPosted) {
  ManualExecutor executor;
  Held held;
  int alive = 0;
  std::vector<std::string> log;
  auto task = parent(held, alive, log).start(executor);
  EXPECT_TRUE(log.empty());  // on a later turn
  executor.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"parent started", "child started"}));
  held.resume(20);
  EXPECT_EQ(log.size(), 2u);  // not inside the code that resumed it
  std::optional<int> value;
  task.then([&](const int& v) { value = v; });
  executor.runPending();
  EXPECT_EQ(log.back(), "parent resumed");
  EXPECT_EQ(value, 41);
  EXPECT_EQ(alive, 0);
}

TEST(AiTasks, TasksEndWhenTheirOwnerIsGone) {
  ManualExecutor executor;
  Held held;
  int alive = 0;
  std::vector<std::string> log;
  auto owner = std::make_unique<QObject>();
  std::optional<int> value;
  parent(held, alive, log).start(executor, owner.get()).then([&](const int& v) { value = v; });
  executor.runPending();
  EXPECT_EQ(alive, 2);
  owner.reset();
  held.resume(1);
  executor.runPending();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(log.back(), "child started");  // neither frame ran on
  EXPECT_FALSE(value);
}

TEST(AiTasks, ADroppedResumptionFreesEveryWaitingFrame) {
  ManualExecutor executor;
  int alive = 0;
  std::vector<std::string> log;
  {
    Held held;
    parent(held, alive, log).start(executor);
    executor.runPending();
    EXPECT_EQ(alive, 2);
  }  // the held resumption goes unused
  EXPECT_EQ(alive, 0);

  // A task that never started frees its frame with its last handle.
  {
    Held held;
    auto unstarted = parent(held, alive, log);
    EXPECT_EQ(alive, 0);
  }
  // Work still queued when the executor goes frees its frames too.
  {
    ManualExecutor brief;
    Held held;
    parent(held, alive, log).start(brief);
  }
  EXPECT_EQ(alive, 0);
}

TEST(AiTasks, StopTokensBelongToEachTask) {
  ManualExecutor executor;
  std::stop_token seen;
  auto body = [](std::stop_token& out) -> AiTask<AiDone> {
    out = co_await aiStopToken();
    co_return AiDone{};
  };
  auto task = body(seen).start(executor);
  executor.runPending();
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(seen.stop_requested());
  task.cancel();
  EXPECT_TRUE(seen.stop_requested());
}

}  // namespace
}  // namespace nolt_app
