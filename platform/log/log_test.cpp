/*
 * Checks the log through its public functions: sinks and their restoring, the text of a log file
 * line, format characters sent to syslog, and the rate limit. Times are passed in as plain
 * numbers, so no test waits or depends on a clock. The sink is shared by the whole process, so the
 * first test puts back the one it found.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

TEST(PlatformLog, CaptureSeesEveryFieldAndRestoresThePreviousSink) {
  std::vector<LogRecord> outer;
  LogSink before = setLogSink([&](const LogRecord& r) { outer.push_back(r); });
  {
    ScopedLogCapture capture;
    // The format characters must come back unchanged, as text.
    log(LogLevel::error, "org.nolt.network-filter", "Enforcement", "policy refused: 100%s %n");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].subsystem, "org.nolt.network-filter");
    EXPECT_EQ(records[0].category, "Enforcement");
    EXPECT_EQ(records[0].message, "policy refused: 100%s %n");
  }
  log(LogLevel::info, "org.nolt", "Core", "after");
  // One record, not two: the capture replaced the outer sink rather than adding to it, so the
  // error line never came here.
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].message, "after");
  setLogSink(std::move(before));
}

TEST(PlatformLog, ALogFileLineStartsWithItsTimeInIso8601) {
  struct Case {
    LogLevel level;
    std::int64_t unixMs;
    const char* message;
    const char* line;
  };
  // An ordinary time, the epoch itself, and one millisecond before it, where rounding toward zero
  // would name the wrong second.
  const Case cases[] = {
      {LogLevel::info, 1'777'890'030'456, "started",
       "2026-05-04T10:20:30.456Z info org.nolt.network-filter/IPC: started\n"},
      {LogLevel::fault, 0, "%s", "1970-01-01T00:00:00.000Z fault org.nolt.network-filter/IPC: %s\n"},
      {LogLevel::error, -1, "before", "1969-12-31T23:59:59.999Z error org.nolt.network-filter/IPC: before\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(LogRecord{c.level, "org.nolt.network-filter", "IPC", c.message}, c.unixMs), c.line);
  }
}

TEST(PlatformLog, SyslogTakesFormatCharactersAsText) {
  // No sink: goes to syslog. Must neither crash nor read varargs for "%s".
  log(LogLevel::debug, "org.nolt", "Test", "%s%s%s%n");
}

TEST(PlatformLog, ARateLimitLetsABurstThroughPerWindowAndCountsTheRest) {
  LogRateLimit limit(3, 1000);
  std::vector<std::optional<std::uint64_t>> got;
  for (int i = 0; i < 5; ++i) got.push_back(limit.admit(100 + i));
  // With three per window, the calls at 100, 101 and 102 pass with nothing left out before them;
  // those at 103 and 104 are refused.
  const std::vector<std::optional<std::uint64_t>> burst = {0, 0, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(got, burst);
  // The next window's first line tells how many were left out.
  EXPECT_EQ(limit.admit(1100), 2u);
  // The line at 1100 already told of the two and opened a window up to 2100, so this one has none
  // to report.
  EXPECT_EQ(limit.admit(1101), 0u);
  // A clock that went back starts a new window rather than staying shut.
  EXPECT_EQ(limit.admit(50), 0u);
}

}  // namespace
}  // namespace nolt_platform
