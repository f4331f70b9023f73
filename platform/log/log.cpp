/*
 * Passes each record to the installed sink or, without one, to syslog, under one process-wide
 * mutex. The mutex is held while the sink runs, so setLogSink() returns only when no call to the
 * old sink is under way. logToStandardError() and ScopedLogCapture are built as such sinks.
 * LogRateLimit stands apart with its own lock; log() does not consult it.
 */
#include "platform/log/log.h"

#include <syslog.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <utility>

namespace nolt_platform {
namespace {

struct LogState {
  std::mutex mutex;
  LogSink sink;
  // openlog() keeps a pointer to the tag, so the text lives here.
  std::string openTag;
};

LogState& state() {
  // Built on first use, so code that logs while other static objects are being constructed finds
  // it ready.
  static LogState s;
  return s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  // Reached only by a value outside the enum; formatLogLine names such a level "notice" too.
  return LOG_NOTICE;
}

}  // namespace

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    // The mutex is not recursive: a sink that calls log() or setLogSink() would deadlock here.
    s.sink(LogRecord{level, std::string(subsystem), std::string(category), std::string(message)});
    return;
  }
  std::string tag;
  tag.reserve(subsystem.size() + 1 + category.size());
  tag.append(subsystem).append("/").append(category);
  // Reopens only when the tag changes. Since syslog reads openTag through the kept pointer, any
  // change to that string must be followed by openlog().
  if (tag != s.openTag) {
    s.openTag = std::move(tag);
    openlog(s.openTag.c_str(), LOG_PID, LOG_USER);
  }
  // The message is data, never a format string.
  syslog(syslogPriority(level), "%.*s", static_cast<int>(message.size()), message.data());
}

std::string formatLogLine(const LogRecord& record, std::int64_t unixMs) {
  // In the order of LogLevel, whose value is the index; a new level needs its name at the same
  // place.
  static constexpr const char* kLevels[] = {"debug", "info", "notice", "error", "fault"};
  const auto level = static_cast<std::size_t>(record.level);
  // Floor division, so a time before 1970 still names its own second.
  std::int64_t seconds = unixMs / 1000;
  std::int64_t millis = unixMs % 1000;
  // For -1 ms the division gives second 0 and -1 ms, which becomes second -1 and 999 ms:
  // 23:59:59.999 on the last day of 1969.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  // The zero stamp stays when gmtime_r cannot represent the time.
  char stamp[40] = "0000-00-00T00:00:00";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char millisText[8];
  std::snprintf(millisText, sizeof millisText, ".%03dZ", static_cast<int>(millis));
  std::string line = stamp;
  line.append(millisText)
      .append(" ")
      .append(level < std::size(kLevels) ? kLevels[level] : "notice")
      .append(" ")
      .append(record.subsystem)
      .append("/")
      .append(record.category)
      .append(": ")
      .append(record.message)
      .append("\n");
  return line;
}

void logToStandardError() {
  setLogSink([](const LogRecord& r) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string line = formatLogLine(r, now);
    // Called under the log's lock: lines never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

LogSink setLogSink(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.sink, std::move(sink));
}

std::optional<std::uint64_t> LogRateLimit::admit(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  // A window starts with the first line that comes after the old one ran out, not at fixed times.
  // leftOut_ is not reset here, so the count carries over to the next line let through.
  if (!started_ || nowMs - windowStart_ >= windowMs_ || nowMs < windowStart_) {
    started_ = true;
    windowStart_ = nowMs;
    inWindow_ = 0;
  }
  if (inWindow_ >= perWindow_) {
    ++leftOut_;
    return std::nullopt;
  }
  ++inWindow_;
  // Hands over the count and clears it, so each left-out line is told once.
  return std::exchange(leftOut_, 0);
}

std::int64_t logClockMs() {
  // The steady clock has an arbitrary start: fit for differences, not for the unixMs of
  // formatLogLine.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ScopedLogCapture::ScopedLogCapture() {
  previous_ = setLogSink([this](const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

// Puts back what was there at construction, so nested captures must end in reverse order. Once
// this returns, no thread is still writing to records_.
ScopedLogCapture::~ScopedLogCapture() { setLogSink(std::move(previous_)); }

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace nolt_platform
