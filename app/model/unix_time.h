#pragma once

// Conversions between Unix milliseconds, as peers and the core send them, and
// the model's time points. Peer values are outside input, so the conversion
// saturates: a nanosecond clock cannot hold every millisecond count.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "app/model/value_hash.h"

namespace nolt_app {

// Returns Unix milliseconds as a model time point, saturating at the ends of its range.
inline Timestamp timestampFromUnixMs(std::int64_t unixMs) {
  using Rep = Timestamp::duration::rep;
  constexpr std::int64_t perMs = std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(1)).count();
  constexpr std::int64_t limit = std::numeric_limits<Rep>::max() / perMs;
  const std::int64_t ms = std::clamp(unixMs, -limit, limit);
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(ms)));
}

// Returns a model time point as Unix milliseconds, truncated toward zero.
inline std::int64_t unixMsFromTimestamp(Timestamp time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace nolt_app
