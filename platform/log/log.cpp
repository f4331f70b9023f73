#include "platform/log/log.h"

#include <syslog.h>

#include <utility>

namespace nolt_platform {
namespace {

struct LogState {
  std::mutex mutex;
  LogSink sink;
  // openlog() keeps a pointer to the tag, so the text lives here.
  std::string open_tag;
};

LogState& state() {
  static LogState s;
  return s;
}

int syslog_priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

void log(LogLevel level, std::string_view subsystem, std::string_view category,
         std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(LogRecord{level, std::string(subsystem), std::string(category), std::string(message)});
    return;
  }
  std::string tag;
  tag.reserve(subsystem.size() + 1 + category.size());
  tag.append(subsystem).append("/").append(category);
  if (tag != s.open_tag) {
    s.open_tag = std::move(tag);
    openlog(s.open_tag.c_str(), LOG_PID, LOG_USER);
  }
  // The message is data, never a format string.
  syslog(syslog_priority(level), "%.*s", static_cast<int>(message.size()), message.data());
}

LogSink set_log_sink(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.sink, std::move(sink));
}

ScopedLogCapture::ScopedLogCapture() {
  previous_ = set_log_sink([this](const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

ScopedLogCapture::~ScopedLogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace nolt_platform
