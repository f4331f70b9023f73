/*
 * Passes the protobuf runtime's log lines on to the platform log under a subsystem name chosen at
 * run time. One mutex-guarded state holds that name and whether the handler is set; both entry
 * points lock it before calling install_locked, and the handler reads the name from it for each
 * line.
 */
#include "schema/protobuf_log.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "platform/log/log.h"

namespace nolt_wire {
namespace {

constexpr std::string_view kDefaultSubsystem = "org.nolt";
constexpr std::string_view kCategory = "Protobuf";

struct HandlerState {
  std::mutex mutex;
  std::string subsystem;
  bool installed = false;
};

HandlerState& state() {
  static HandlerState s;
  return s;
}

nolt_platform::LogLevel to_level(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return nolt_platform::LogLevel::info;
    case google::protobuf::LOGLEVEL_WARNING: return nolt_platform::LogLevel::notice;
    case google::protobuf::LOGLEVEL_ERROR: return nolt_platform::LogLevel::error;
    case google::protobuf::LOGLEVEL_FATAL: return nolt_platform::LogLevel::fault;
  }
  return nolt_platform::LogLevel::error;
}

void handle(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/, const std::string& message) {
  std::string subsystem;
  {
    // Copies the name under the lock and logs after releasing it, so threads don't wait on each
    // other's log writes.
    std::lock_guard lock(state().mutex);
    subsystem = state().subsystem;
  }
  nolt_platform::log(to_level(level), subsystem, kCategory, message);
}

// The caller must hold `s.mutex`. A repeated call changes the name only; the handler is registered
// once.
void install_locked(HandlerState& s, std::string_view subsystem) {
  s.subsystem = std::string(subsystem);
  if (!s.installed) {
    google::protobuf::SetLogHandler(&handle);
    s.installed = true;
  }
}

}  // namespace

void install_protobuf_log_handler(std::string_view subsystem) {
  HandlerState& s = state();
  std::lock_guard lock(s.mutex);
  install_locked(s, subsystem);
}

void ensure_protobuf_log_handler() {
  HandlerState& s = state();
  std::lock_guard lock(s.mutex);
  // Never replaces a name already chosen. It calls install_locked because the public installer
  // would lock the same non-recursive mutex again.
  if (!s.installed) install_locked(s, kDefaultSubsystem);
}

}  // namespace nolt_wire
