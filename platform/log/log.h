#pragma once

// The process's log: one line per call to the system log, tagged with the
// executable's subsystem and the component's category. Callers pass text that
// is already fit to be logged (user data redacted); nothing here formats.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_platform {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
  LogLevel level = LogLevel::notice;
  std::string subsystem;  // "org.nolt", "org.nolt.network-filter", …
  std::string category;   // "Core", "IPC", "Enforcement", …
  std::string message;
};

// Writes one line to syslog with the tag "subsystem/category", or hands it to
// the sink installed by setLogSink().
void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message);

// Receives every record instead of syslog while installed. Tests install one to
// see what was logged; an empty function restores syslog. Returns the sink it
// replaced. The sink is called under the log's lock: it must not log.
using LogSink = std::function<void(const LogRecord&)>;
LogSink setLogSink(LogSink sink);

// One record as a line of a log file: the wall-clock time `unixMs` in ISO
// 8601 (UTC, milliseconds), the level, "subsystem/category:" and the
// message, ending in a newline ("2026-05-04T10:20:30.456Z info org.nolt/Core: started").
std::string formatLogLine(const LogRecord& record, std::int64_t unixMs);

// Sends every record to standard error as formatLogLine() lines stamped with
// the time of the call (a daemon's log file, or the journal).
void logToStandardError();

// Keeps lines of one kind (say, refused peers) from flooding the log: lets
// through at most `perWindow` of them in each `windowMs`, counting the rest.
// Thread-safe.
class LogRateLimit {
 public:
  LogRateLimit(std::size_t perWindow, std::int64_t windowMs) : perWindow_(perWindow), windowMs_(windowMs) {}

  // Returns nothing when the line at `nowMs` (a monotonic clock) must be left
  // out; otherwise how many were left out since the last one let through,
  // which that line should tell.
  std::optional<std::uint64_t> admit(std::int64_t nowMs);

 private:
  std::mutex mutex_;
  const std::size_t perWindow_;
  const std::int64_t windowMs_;
  std::int64_t windowStart_ = 0;
  std::size_t inWindow_ = 0;
  std::uint64_t leftOut_ = 0;
  bool started_ = false;
};

// Milliseconds of the monotonic clock, as LogRateLimit takes them.
std::int64_t logClockMs();

// Collects every record logged during its lifetime (for tests).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Returns a copy of the records logged so far, oldest first.
  std::vector<LogRecord> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogSink previous_;
};

}  // namespace nolt_platform
