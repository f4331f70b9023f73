/*
 * Reads the system's wall clock and its monotonic clock, both cut to whole milliseconds.
 */
#include "shared/queue/clock.h"

#include <chrono>

namespace nolt_shared {

std::int64_t SystemClock::wallMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::uptimeMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SystemClock& SystemClock::shared() {
  // Built on the first call; the language makes this initialization thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace nolt_shared
