#include "app/ai/ai_continuous_sleep.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock/continuous_clock.h"

namespace nolt_app {

namespace {

struct Wait {
  nolt_platform::ContinuousSleeper sleeper;
  std::function<void(bool)> done;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// The open waits, owned here so that none outlives the sleep function.
struct Waits {
  std::map<std::uint64_t, std::unique_ptr<Wait>> open;
  std::uint64_t next = 0;

  // Answers and forgets a wait; posted, so a sleeper never dies inside its
  // own callback.
  static void finish(const std::weak_ptr<Waits>& weak, std::uint64_t id, bool elapsed) {
    auto waits = weak.lock();
    if (!waits) return;
    auto it = waits->open.find(id);
    if (it == waits->open.end()) return;
    auto wait = std::move(it->second);
    waits->open.erase(it);
    if (wait->done) std::exchange(wait->done, {})(elapsed);
  }
};

// A wait on the executor's continuous clock that a stop ends at once.
void executorWait(Executor& executor, double seconds, std::stop_token stop, std::function<void(bool)> done) {
  struct Wait {
    Executor* executor;
    std::function<void(bool)> done;
    Executor::TimerId id = 0;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    void fire(bool elapsed) {
      if (!done) return;
      std::exchange(done, {})(elapsed);
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->executor = &executor;
  wait->done = std::move(done);
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
  wait->id = executor.after(ns, TimeBase::continuous, [wait] { wait->fire(true); });
  std::weak_ptr<Wait> weak = wait;
  // Posted, so the callback is never destroyed from inside itself.
  wait->onStop.emplace(stop, std::function<void()>([weak, &executor] {
                         executor.post([weak] {
                           if (auto w = weak.lock()) {
                             w->executor->cancel(w->id);
                             w->fire(false);
                           }
                         });
                       }));
}

}  // namespace

AiSleep aiContinuousSleep(Executor& executor) {
  auto waits = std::make_shared<Waits>();
  return [waits, &executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    const std::uint64_t id = ++waits->next;
    auto wait = std::make_unique<Wait>();
    wait->done = std::move(done);
    std::weak_ptr<Waits> weak = waits;
    const auto post = [weak, id, &executor](bool elapsed) {
      executor.post([weak, id, elapsed] { Waits::finish(weak, id, elapsed); });
    };
    if (!wait->sleeper.sleep(ns, post)) {
      executor.after(ns, TimeBase::continuous, [post] { post(true); });
    }
    wait->onStop.emplace(stop, std::function<void()>([post] { post(false); }));
    waits->open.emplace(id, std::move(wait));
  };
}

AiSleep aiExecutorSleep(Executor& executor) {
  return [&executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
    executorWait(executor, seconds, std::move(stop), std::move(done));
  };
}

AiTask<bool> aiWait(const AiSleep& sleep, double seconds) {
  const std::stop_token stop = co_await aiStopToken();
  aiCall<bool> call(
      [&sleep, seconds, stop](std::function<void(bool)> resume) { sleep(seconds, stop, std::move(resume)); });
  const bool elapsed = co_await call;
  co_return elapsed;
}

}  // namespace nolt_app
