#include "shared/queue/manual_queue.h"


namespace nolt_shared {

ManualQueue::ManualQueue(ManualClock& clock, std::string label) : clock_(clock), label_(std::move(label)) {}

void ManualQueue::async(Work work) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(work));
}

Queue::TimerId ManualQueue::after(std::int64_t delayMs, Work work) {
  std::lock_guard lock(mu_);
  const TimerId id = nextTimer_++;
  timers_[id] = Timer{clock_.uptimeMs() + (delayMs < 0 ? 0 : delayMs), 0, std::move(work), std::make_shared<bool>(true)};
  return id;
}

Queue::TimerId ManualQueue::every(std::int64_t intervalMs, Work work) {
  const std::int64_t interval = intervalMs < 1 ? 1 : intervalMs;
  std::lock_guard lock(mu_);
  const TimerId id = nextTimer_++;
  timers_[id] = Timer{clock_.uptimeMs() + interval, interval, std::move(work), std::make_shared<bool>(true)};
  return id;
}

void ManualQueue::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  *it->second.live = false;
  timers_.erase(it);
}

std::size_t ManualQueue::runQueued() {
  std::size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return ran;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    CurrentScope scope(this);
    work();
    ++ran;
  }
}

bool ManualQueue::fireNextDue(std::int64_t limit, bool moveClock) {
  std::lock_guard lock(mu_);
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.fired) continue;
    if (next == timers_.end() || it->second.dueUptimeMs < next->second.dueUptimeMs) next = it;
  }
  if (next == timers_.end() || next->second.dueUptimeMs > limit) return false;
  Timer& t = next->second;
  if (moveClock && t.dueUptimeMs > clock_.uptimeMs()) clock_.advance(t.dueUptimeMs - clock_.uptimeMs());
  // The work is queued, not run here, so that a cancel() made by work
  // queued before it still stops it.
  const TimerId id = next->first;
  const bool once = t.intervalMs == 0;
  pending_.push_back([this, id, once, live = t.live, work = t.work] {
    bool run;
    {
      std::lock_guard lock(mu_);
      run = *live;
      if (run && once) timers_.erase(id);
    }
    if (run) work();
  });
  if (once) {
    t.fired = true;  // stays cancellable until its work has run
  } else {
    t.dueUptimeMs += t.intervalMs;
  }
  return true;
}

std::size_t ManualQueue::runPending() {
  refuseReentry();
  std::size_t ran = runQueued();
  while (fireNextDue(clock_.uptimeMs(), false)) ran += runQueued();
  return ran;
}

void ManualQueue::advance(std::int64_t ms) {
  refuseReentry();
  const std::int64_t target = clock_.uptimeMs() + (ms < 0 ? 0 : ms);
  runPending();
  while (fireNextDue(target, true)) runQueued();
  if (target > clock_.uptimeMs()) clock_.advance(target - clock_.uptimeMs());
  runPending();
}

std::size_t ManualQueue::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t ManualQueue::timerCount() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void ManualQueue::runSync(void (*fn)(void*), void* context) {
  refuseReentry();
  runPending();
  CurrentScope scope(this);
  fn(context);
}

}  // namespace nolt_shared
