/*
 * Runs queued work and timers on the calling thread, in step with a clock moved by hand. Work is
 * wrapped in a CurrentScope for this queue before it reaches the scheduler.
 */
#include "shared/queue/manual_queue.h"

namespace nolt_shared {

ManualQueue::ManualQueue(ManualClock& clock, std::string label)
    : clock_(clock), label_(std::move(label)), uptime_(clock), scheduler_(uptime_) {}

Queue::Work ManualQueue::asOurs(Work work) {
  // The wrapper captures this, so the queue must outlive any work still to run.
  return [this, work = std::move(work)] {
    CurrentScope scope(this);
    work();
  };
}

void ManualQueue::async(Work work) { scheduler_.post(asOurs(std::move(work))); }

Queue::TimerId ManualQueue::after(std::int64_t delayMs, Work work) {
  return scheduler_.schedule(0, delayMs, 0, asOurs(std::move(work)));
}

Queue::TimerId ManualQueue::every(std::int64_t intervalMs, Work work) {
  // Zero as the repeat is what after() passes for one-time work, so anything below 1 is raised to
  // 1.
  const std::int64_t interval = intervalMs < 1 ? 1 : intervalMs;
  return scheduler_.schedule(0, interval, interval, asOurs(std::move(work)));
}

void ManualQueue::cancel(TimerId id) { scheduler_.cancel(id); }

std::size_t ManualQueue::runPending() {
  refuseReentry();
  std::size_t ran = scheduler_.runQueued();
  while (scheduler_.fireEarliest(0)) ran += scheduler_.runQueued();
  return ran;
}

void ManualQueue::advance(std::int64_t ms) {
  refuseReentry();
  const std::int64_t target = clock_.uptimeMs() + (ms < 0 ? 0 : ms);
  runPending();
  while (scheduler_.fireEarliest(target - clock_.uptimeMs())) scheduler_.runQueued();
  if (target > clock_.uptimeMs()) clock_.advance(target - clock_.uptimeMs());
  runPending();
}

std::size_t ManualQueue::pendingCount() const { return scheduler_.pendingCount(); }

std::size_t ManualQueue::timerCount() const { return scheduler_.timerCount(); }

void ManualQueue::runSync(void (*fn)(void*), void* context) {
  refuseReentry();
  // Work queued earlier runs before fn, so fn sees its effects.
  runPending();
  CurrentScope scope(this);
  fn(context);
}

}  // namespace nolt_shared
