#pragma once

// Time that keeps running while the machine sleeps (CLOCK_BOOTTIME), and a
// wait on it. QTimer and steady_clock use CLOCK_MONOTONIC, which stops in
// suspend, so a long wait would end late by the time spent asleep.

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace nolt_platform {

// Nanoseconds since boot, counting suspend.
std::chrono::nanoseconds continuousNow();

// One wait at a time on the thread that made it (which runs a Qt event loop).
class ContinuousSleeper {
 public:
  // `done(true)` when the time has passed, `done(false)` when cancelled.
  using Done = std::function<void(bool elapsed)>;

  ContinuousSleeper();
  ~ContinuousSleeper();
  ContinuousSleeper(const ContinuousSleeper&) = delete;
  ContinuousSleeper& operator=(const ContinuousSleeper&) = delete;

  // Replaces a running wait (which is cancelled). False when the timer cannot
  // be made; `done` is then never called.
  bool sleep(std::chrono::nanoseconds duration, Done done);
  // Fails the running wait at once.
  void cancel();
  bool waiting() const { return static_cast<bool>(done_); }
  int fd() const { return fd_; }

 private:
  void fire();
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  Done done_;
};

}  // namespace nolt_platform
