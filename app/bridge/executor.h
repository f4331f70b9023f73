#pragma once

// Where the core client's work runs: the main thread, the core queue, or, in
// tests, an executor that runs only when pumped, with virtual time.
//
// Deadlines count on one of two clocks: monotonic (CLOCK_MONOTONIC, stops
// while the machine sleeps) or continuous (CLOCK_BOOTTIME, keeps counting
// through sleep).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shared/queue/manual_scheduler.h"

class QObject;

namespace nolt_shared {
class SerialQueue;
}

namespace nolt_app {

enum class TimeBase { monotonic, continuous };

// Returns the clock's current reading in nanoseconds.
std::int64_t clockNowNs(TimeBase base);

class Executor {
 public:
  using Work = std::function<void()>;
  // Names one deadline; 0 is never used.
  using TimerId = std::uint64_t;

  virtual ~Executor() = default;
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `work` after everything posted before it. Thread-safe.
  virtual void post(Work work) = 0;
  // Runs `work` once `delay` has passed on `base`. Thread-safe.
  virtual TimerId after(std::chrono::nanoseconds delay, TimeBase base, Work work) = 0;
  // Withdraws a deadline that has not run yet; unknown ids are ignored.
  // Thread-safe.
  virtual void cancel(TimerId id) = 0;
  // True while the calling thread runs work of this executor.
  virtual bool isCurrent() const = 0;
};

// Deadlines kept in a table of our own: the platform timer only wakes us, so
// what a deadline holds is released by our code, inside the executor's work.
// A continuous deadline is re-checked at least once a second, so that it runs
// soon after the machine wakes even though platform timers stop during sleep.
class DeadlineTable {
 public:
  using Arm = std::function<void(std::int64_t delayMs, std::function<void()> wake)>;

  explicit DeadlineTable(Arm arm) : arm_(std::move(arm)) {}
  Executor::TimerId add(std::chrono::nanoseconds delay, TimeBase base, Executor::Work work);
  void cancel(Executor::TimerId id);

 private:
  struct Entry {
    TimeBase base;
    std::int64_t deadlineNs;
    Executor::Work work;
  };
  void armFor(Executor::TimerId id, std::int64_t remainingNs, TimeBase base);
  void wake(Executor::TimerId id);

  Arm arm_;
  std::mutex mu_;
  std::map<Executor::TimerId, Entry> entries_;
  Executor::TimerId next_ = 1;
  std::shared_ptr<DeadlineTable*> self_ = std::make_shared<DeadlineTable*>(this);
};

// The Qt main thread. Made on the main thread, after the application object.
class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(Work work) override;
  TimerId after(std::chrono::nanoseconds delay, TimeBase base, Work work) override;
  void cancel(TimerId id) override;
  bool isCurrent() const override;

 private:
  DeadlineTable deadlines_;
  std::unique_ptr<QObject> context_;  // destroyed first: its timers die with it
};

// The core queue: one serial queue with a thread of its own, "org.nolt.core".
// Never destroy it from its own work: its thread cannot join itself.
class CoreQueueExecutor final : public Executor {
 public:
  static constexpr const char* kLabel = "org.nolt.core";

  CoreQueueExecutor();
  ~CoreQueueExecutor() override;

  void post(Work work) override;
  TimerId after(std::chrono::nanoseconds delay, TimeBase base, Work work) override;
  void cancel(TimerId id) override;
  bool isCurrent() const override;

 private:
  DeadlineTable deadlines_;
  std::unique_ptr<nolt_shared::SerialQueue> queue_;  // destroyed first: its thread is joined
};

// For tests: work runs only when pumped; both clocks are virtual and move only
// when told. Post from any thread; pump from one. Built on the same manual
// scheduler as the tests' manual queues.
class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(std::string name = "manual") : name_(std::move(name)) {}

  void post(Work work) override;
  TimerId after(std::chrono::nanoseconds delay, TimeBase base, Work work) override;
  void cancel(TimerId id) override;
  bool isCurrent() const override;

  // Runs posted work, and work posted meanwhile, until none is left. Returns
  // how many items ran.
  std::size_t runPending();
  // Moves both clocks forward, running each deadline at its time in order,
  // with the work it posts. Returns how many items ran.
  std::size_t advance(std::chrono::nanoseconds by);
  // Moves only the continuous clock, as a sleeping machine does; continuous
  // deadlines that came due are posted.
  void sleep(std::chrono::nanoseconds by);

  std::size_t pendingCount() const;
  // Deadlines not yet come due.
  std::size_t deadlineCount() const;
  std::int64_t nowNs(TimeBase base) const;
  const std::string& name() const { return name_; }

 private:
  // The two clocks in nanoseconds, numbered as TimeBase.
  class VirtualClocks final : public nolt_shared::ManualScheduler::Clocks {
   public:
    std::int64_t now(int clock) const override { return clock == 0 ? monotonic.load() : continuous.load(); }
    void advance(std::int64_t by) override {
      monotonic += by;
      continuous += by;
    }
    std::atomic<std::int64_t> monotonic{1'000'000'000};
    std::atomic<std::int64_t> continuous{1'000'000'000};
  };
  static int clockOf(TimeBase base) { return base == TimeBase::monotonic ? 0 : 1; }

  const std::string name_;
  VirtualClocks clocks_;
  nolt_shared::ManualScheduler scheduler_{clocks_};
};

}  // namespace nolt_app
