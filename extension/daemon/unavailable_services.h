#pragma once

// Stand-ins the daemon runs with while a service of its own is not built in:
// a file-event source that is not entitled, ancestry that records nothing,
// and enforcement that refuses every change.

#include "extension/files/ancestry_recorder.h"
#include "extension/server/enforcement_endpoint.h"
#include "platform/file_events/file_event_service.h"

namespace nolt_extension {

class UnavailableFileEvents final : public nolt_platform::FileEventService {
 public:
  bool entitled() override { return false; }
  NewClient newClient(nolt_platform::EsMessageHandler) override { return {}; }
};

class NoAncestry final : public AncestryRecorder {
 public:
  void beginSession(const nolt_shared::Uuid&) override {}
  void endSession(const nolt_shared::Uuid&) override {}
  bool isActive() const override { return false; }
  void record(const std::string&, const std::string&, const nolt_shared::Uuid&) override {}
  void forget(const std::string&) override {}
};

class NoEnforcement final : public EnforcementEndpoint {
 public:
  void setUser(std::optional<std::uint32_t>) override {}
  bool handleControl(std::string_view) override { return false; }
  bool applyEnforcementPolicy(std::string) override { return false; }
  void requestReport() override {}
};

}  // namespace nolt_extension
