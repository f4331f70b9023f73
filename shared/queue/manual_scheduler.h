#pragma once

// The core of the tests' manual queues and executors: queued work and timers
// on one or more virtual clocks, none of which runs until a test pumps it.
// A timer that comes due has its work queued, and it stays cancellable until
// that work runs. Work and timers may be added from any thread; pump from one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace nolt_shared {

class ManualScheduler {
 public:
  using Work = std::function<void()>;
  // Names one timer; 0 is never used.
  using TimerId = std::uint64_t;

  // The virtual clocks, numbered from 0, in one unit of time.
  class Clocks {
   public:
    virtual ~Clocks() = default;
    virtual std::int64_t now(int clock) const = 0;
    // Moves every clock forward by `by` (>= 0).
    virtual void advance(std::int64_t by) = 0;
  };

  explicit ManualScheduler(Clocks& clocks) : clocks_(clocks) {}
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  void post(Work work);
  // Arms a timer due `delay` (< 0: 0) from now on `clock`; with an
  // `interval` (> 0) it comes due again every interval after that.
  TimerId schedule(int clock, std::int64_t delay, std::int64_t interval, Work work);
  // Stops a timer, also one whose work is queued; unknown ids are ignored.
  void cancel(TimerId id);

  // Runs queued work, and work queued meanwhile, until none is left. Returns
  // how many items ran.
  std::size_t runQueued();
  // Queues the work of the earliest timer due within `within` of now (ties:
  // the one armed first), first moving the clocks to its due time when it
  // lies ahead. Returns false when no timer is due by then.
  bool fireEarliest(std::int64_t within);
  // Queues the work of every timer due now, earliest first.
  void fireAllDue();
  // Returns how far ahead the earliest timer not yet fired is due (<= 0: due
  // now), or nothing when there is none.
  std::optional<std::int64_t> nextDueIn() const;

  std::size_t pendingCount() const;
  // Timers armed, counting those whose queued work has not run yet.
  std::size_t timerCount() const;
  // Timers armed whose work is not queued.
  std::size_t unfiredCount() const;
  // True while work of this scheduler runs.
  bool isRunning() const;

 private:
  struct Timer {
    int clock = 0;
    std::int64_t due = 0;
    std::int64_t interval = 0;  // 0: fires once
    std::shared_ptr<Work> work;
    std::shared_ptr<bool> live;  // false once cancelled
    bool fired = false;          // a one-shot whose work is queued
  };
  // The earliest unfired timer and how far ahead it is due; needs mu_.
  std::map<TimerId, Timer>::iterator earliestLocked(std::int64_t& dueIn);
  // Queues the timer's work and marks it fired or rearms it; needs mu_.
  void fireLocked(std::map<TimerId, Timer>::iterator it);

  Clocks& clocks_;
  mutable std::mutex mu_;
  std::deque<Work> pending_;
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 1;
  int running_ = 0;
};

}  // namespace nolt_shared
