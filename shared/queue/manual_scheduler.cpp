#include "shared/queue/manual_scheduler.h"

namespace nolt_shared {

void ManualScheduler::post(Work work) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(work));
}

ManualScheduler::TimerId ManualScheduler::schedule(int clock, std::int64_t delay, std::int64_t interval, Work work) {
  const std::int64_t due = clocks_.now(clock) + (delay < 0 ? 0 : delay);
  std::lock_guard lock(mu_);
  const TimerId id = next_++;
  timers_[id] = Timer{
      clock, due, interval > 0 ? interval : 0, std::make_shared<Work>(std::move(work)), std::make_shared<bool>(true),
      false};
  return id;
}

void ManualScheduler::cancel(TimerId id) {
  // Released after the lock: destroying the work may call back in.
  std::shared_ptr<Work> dropped;
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  *it->second.live = false;
  dropped = std::move(it->second.work);
  timers_.erase(it);
}

std::size_t ManualScheduler::runQueued() {
  std::size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return ran;
      work = std::move(pending_.front());
      pending_.pop_front();
      ++running_;
    }
    work();
    work = nullptr;
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    ++ran;
  }
}

std::map<ManualScheduler::TimerId, ManualScheduler::Timer>::iterator ManualScheduler::earliestLocked(
    std::int64_t& dueIn) {
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.fired) continue;
    // Clocks are compared by distance: a timer is as late as its due time is ahead of its own clock.
    const std::int64_t ahead = it->second.due - clocks_.now(it->second.clock);
    if (best == timers_.end() || ahead < dueIn) {
      best = it;
      dueIn = ahead;
    }
  }
  return best;
}

void ManualScheduler::fireLocked(std::map<TimerId, Timer>::iterator it) {
  Timer& t = it->second;
  const TimerId id = it->first;
  const bool once = t.interval == 0;
  // Queued rather than run, so that a cancel() by work queued before it still stops it.
  pending_.push_back([this, id, once, live = t.live, work = t.work] {
    {
      std::lock_guard lock(mu_);
      if (!*live) return;
      if (once) timers_.erase(id);
    }
    (*work)();
  });
  if (once) {
    t.fired = true;
  } else {
    t.due += t.interval;
  }
}

bool ManualScheduler::fireEarliest(std::int64_t within) {
  std::lock_guard lock(mu_);
  std::int64_t dueIn = 0;
  const auto it = earliestLocked(dueIn);
  if (it == timers_.end() || dueIn > within) return false;
  if (dueIn > 0) clocks_.advance(dueIn);
  fireLocked(it);
  return true;
}

void ManualScheduler::fireAllDue() {
  std::lock_guard lock(mu_);
  for (;;) {
    std::int64_t dueIn = 0;
    const auto it = earliestLocked(dueIn);
    if (it == timers_.end() || dueIn > 0) return;
    fireLocked(it);
  }
}

std::optional<std::int64_t> ManualScheduler::nextDueIn() const {
  std::lock_guard lock(mu_);
  std::optional<std::int64_t> best;
  for (const auto& [id, t] : timers_) {
    if (t.fired) continue;
    const std::int64_t ahead = t.due - clocks_.now(t.clock);
    if (!best || ahead < *best) best = ahead;
  }
  return best;
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t ManualScheduler::timerCount() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::size_t ManualScheduler::unfiredCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, t] : timers_) n += t.fired ? 0 : 1;
  return n;
}

bool ManualScheduler::isRunning() const {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

}  // namespace nolt_shared
