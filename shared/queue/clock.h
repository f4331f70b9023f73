#pragma once

// The two clocks of the extension, never compared with each other: wall-clock
// Unix milliseconds (rule expiries, action times, reports) and system uptime
// milliseconds (deadlines that must not move when the user sets the date).

#include <atomic>
#include <cstdint>

namespace nolt_shared {

class Clock {
 public:
  virtual ~Clock() = default;
  // Returns the wall-clock time in Unix milliseconds.
  virtual std::int64_t wallMs() const = 0;
  // Returns milliseconds since an arbitrary fixed point; never goes back.
  virtual std::int64_t uptimeMs() const = 0;
};

// The machine's clocks. Thread-safe.
class SystemClock final : public Clock {
 public:
  std::int64_t wallMs() const override;
  std::int64_t uptimeMs() const override;
  // Returns the one process-wide instance.
  static SystemClock& shared();
};

// A clock that moves only when told, for tests. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wallMs = 1'700'000'000'000, std::int64_t uptimeMs = 1'000)
      : wall_(wallMs), uptime_(uptimeMs) {}

  std::int64_t wallMs() const override { return wall_.load(); }
  std::int64_t uptimeMs() const override { return uptime_.load(); }

  // Moves both clocks forward by `ms` (ms >= 0).
  void advance(std::int64_t ms) {
    wall_ += ms;
    uptime_ += ms;
  }
  // Sets the wall clock alone, as a user changing the date would.
  void setWallMs(std::int64_t ms) { wall_ = ms; }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> uptime_;
};

}  // namespace nolt_shared
