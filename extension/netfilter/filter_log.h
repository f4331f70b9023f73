#pragma once

// The packet filter's log lines: one subsystem and category for all of its
// parts, so a filter's story reads in one place.

#include <string_view>

#include "platform/log/log.h"

namespace nolt_extension {

inline constexpr std::string_view kFilterLogSubsystem = "org.nolt.network-filter";
inline constexpr std::string_view kFilterLogCategory = "Filter";

inline void logFilter(nolt_platform::LogLevel level, std::string_view message) {
  nolt_platform::log(level, kFilterLogSubsystem, kFilterLogCategory, message);
}

}  // namespace nolt_extension
