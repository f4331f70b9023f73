#pragma once

// A serial queue for tests: queued work runs only when the test pumps the
// queue, and timers fire as its ManualClock advances: advance() steps the
// clock from one due time to the next; runPending() fires whatever is due at
// the clock's present time (when the test moved the clock itself). sync()
// first runs what is queued and due, then its function, on the caller's thread.
// Work may be queued from any thread; pump from one thread at a time.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shared/queue/clock.h"
#include "shared/queue/queue.h"

namespace nolt_shared {

class ManualQueue final : public Queue {
 public:
  explicit ManualQueue(ManualClock& clock, std::string label = "manual");

  void async(Work work) override;
  TimerId after(std::int64_t delayMs, Work work) override;
  TimerId every(std::int64_t intervalMs, Work work) override;
  void cancel(TimerId id) override;
  const std::string& label() const override { return label_; }

  // Runs queued work, and work queued meanwhile, and the work of timers due
  // by the clock's present time, until none is left. Returns how many ran.
  std::size_t runPending();

  // Moves the clock forward by `ms`, stopping at each timer's due time in
  // order to fire it and run what is then queued.
  void advance(std::int64_t ms);

  // Returns how many items wait to run.
  std::size_t pendingCount() const;
  // Returns how many timers are armed.
  std::size_t timerCount() const;

 protected:
  void runSync(void (*fn)(void*), void* context) override;

 private:
  struct Timer {
    std::int64_t dueUptimeMs = 0;
    std::int64_t intervalMs = 0;  // 0: fires once
    Work work;
    std::shared_ptr<bool> live;  // under mu_; false once cancelled
    bool fired = false;          // a one-shot whose work is queued
  };

  // Runs queued work until none is left; returns how many ran.
  std::size_t runQueued();
  // Queues the work of the earliest timer due by `limit`, moving the clock to
  // its due time when `moveClock`. Returns false when none is due.
  bool fireNextDue(std::int64_t limit, bool moveClock);

  ManualClock& clock_;
  const std::string label_;
  mutable std::mutex mu_;
  std::deque<Work> pending_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
};

}  // namespace nolt_shared
