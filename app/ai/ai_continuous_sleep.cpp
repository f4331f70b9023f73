/*
 * Each call of the returned function files a wait under a new id and arms up to two triggers: a
 * timer, which is the sleeper or the executor's deadline, and the stop callback. They all post the
 * same finish(), and the first to arrive removes the entry, so `done` runs at most once. Posted
 * answers hold the map weakly; only the returned function and its copies keep it alive.
 */
#include "app/ai/ai_continuous_sleep.h"

#include <map>
#include <optional>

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

}  // namespace

AiRemoteCollaborators::Sleep aiContinuousSleep(Executor& executor) {
  auto waits = std::make_shared<Waits>();
  return [waits, &executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
    // Negative seconds count as zero; 0.05 becomes 50,000,000 ns.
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
    // A token that is already stopped runs this callback inside emplace. Its answer is only
    // posted, so the entry is in the map before finish() looks for it.
    wait->onStop.emplace(stop, std::function<void()>([post] { post(false); }));
    waits->open.emplace(id, std::move(wait));
  };
}

}  // namespace nolt_app
