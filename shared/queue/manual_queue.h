#pragma once

// A serial queue for tests: queued work runs only when the test pumps the
// queue, and timers fire as its ManualClock advances: advance() steps the
// clock from one due time to the next; runPending() fires whatever is due at
// the clock's present time (when the test moved the clock itself). sync()
// first runs what is queued and due, then its function, on the caller's thread.
// Work may be queued from any thread; pump from one thread at a time.

#include <cstddef>
#include <string>

#include "shared/queue/clock.h"
#include "shared/queue/manual_scheduler.h"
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
  // Its one clock is the uptime of the test's ManualClock.
  class UptimeClock final : public ManualScheduler::Clocks {
   public:
    explicit UptimeClock(ManualClock& clock) : clock_(clock) {}
    std::int64_t now(int) const override { return clock_.uptimeMs(); }
    void advance(std::int64_t by) override { clock_.advance(by); }

   private:
    ManualClock& clock_;
  };
  // Work that runs as this queue's.
  Work asOurs(Work work);

  ManualClock& clock_;
  const std::string label_;
  UptimeClock uptime_;
  ManualScheduler scheduler_;
};

}  // namespace nolt_shared
