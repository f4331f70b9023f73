/*
 * Supplies default messages that the sink accepts, so a test needs to change only the detail it is
 * about. The builders nest: token() feeds process(), regularFile() gives it an executable, and
 * message() wraps an actor and an event. RecordingAncestry stands at the other end and keeps the
 * sink's ancestry calls as short texts.
 */
#pragma once

// Message builders and a recording ancestry for the file monitor's tests.

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "extension/files/ancestry_recorder.h"
#include "platform/file_events/es_message.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension::testing {

inline constexpr std::uint32_t kUser = 501;
inline constexpr std::int32_t kAppPid = 900;

// Equal arguments give equal bytes, so a process built twice counts as the same one. The copy
// takes out.size() bytes, so bytes() must return at least that many.
inline nolt_platform::EsAuditToken token(std::uint32_t uid, std::uint32_t pid, std::uint64_t start = 77) {
  nolt_shared::AuditToken t{uid, pid, start, 8, 1000 + pid};
  const std::string bytes = t.bytes();
  nolt_platform::EsAuditToken out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

inline nolt_platform::EsFile regularFile(std::string path, std::int64_t size = 10) {
  return {std::move(path), false, nolt_platform::kEsModeRegular | 0644, size};
}

// The parent has pid 1000 and the same user. The signing identifier stays "editor" whatever exe
// is.
inline nolt_platform::EsProcess process(std::uint32_t uid = kUser, std::uint32_t pid = 1234,
                                        std::string exe = "/usr/bin/editor") {
  nolt_platform::EsProcess p;
  p.auditToken = token(uid, pid);
  p.parentAuditToken = token(uid, 1000);
  p.executable = regularFile(std::move(exe), 4096);
  p.signingId = std::string("editor");
  return p;
}

// The action type keeps its default; a test for authorisation messages sets it itself.
inline nolt_platform::EsMessage message(nolt_platform::EsEvent event, nolt_platform::EsProcess actor = process()) {
  nolt_platform::EsMessage m;
  m.version = 7;
  m.time = {1'700'000'000, 123'456'789};
  m.machTime = 5'000'000'000;
  m.process = std::move(actor);
  m.event = std::move(event);
  return m;
}

class RecordingAncestry final : public AncestryRecorder {
 public:
  void beginSession(const nolt_shared::Uuid& s) override { add("begin " + s.to_string()); }
  void endSession(const nolt_shared::Uuid& s) override { add("end " + s.to_string()); }
  bool isActive() const override { return active; }
  // Logs pids only, child first, as in "record 1300<-1000". Both tokens must parse, as the result
  // is dereferenced unchecked.
  void record(const std::string& child, const std::string& parent, const nolt_shared::Uuid&) override {
    add("record " + std::to_string(nolt_shared::AuditToken::fromBytes(child)->pid) + "<-" +
        std::to_string(nolt_shared::AuditToken::fromBytes(parent)->pid));
  }
  void forget(const std::string& t) override {
    add("forget " + std::to_string(nolt_shared::AuditToken::fromBytes(t)->pid));
  }
  // Returns a copy made under the lock, so later calls do not change it.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  // Not guarded by m_, so set it before the sink starts handling messages.
  bool active = true;

 private:
  void add(std::string s) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

}  // namespace nolt_extension::testing
