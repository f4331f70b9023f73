#pragma once

// Joins the IPC server and the file monitor to the flow and enforcement core
// that main builds: each side sees only the narrow interface it was written
// against.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "extension/enforcement/enforcement_policy.h"
#include "extension/enforcement/enforcement_policy_store.h"
#include "extension/enforcement/flow_ancestry.h"
#include "extension/files/ancestry_recorder.h"
#include "extension/flows/filter_data_provider.h"
#include "extension/server/enforcement_endpoint.h"
#include "extension/server/flow_ipc_server.h"

namespace nolt_extension {

// The core publishes through this; it forwards to the server once attached
// and drops everything before and after. Thread-safe.
class ServerPublisher final : public FlowEventSink, public EnforcementReportSink {
 public:
  void attach(const std::shared_ptr<FlowIPCServer>& server) {
    std::lock_guard guard(mutex_);
    server_ = server;
  }
  void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event) override {
    if (auto server = current()) server->publishFlowEvent(event);
  }
  void publishEnforcementReport(std::string bytes) override {
    if (auto server = current()) server->publishEnforcementReport(std::move(bytes));
  }

 private:
  std::shared_ptr<FlowIPCServer> current() {
    std::lock_guard guard(mutex_);
    return server_.lock();
  }
  std::mutex mutex_;
  std::weak_ptr<FlowIPCServer> server_;
};

// The policy store as the server calls it; the store enters its own queue.
class StoreEndpoint final : public EnforcementEndpoint {
 public:
  explicit StoreEndpoint(EnforcementPolicyStore& store) : store_(store) {}
  void setUser(std::optional<std::uint32_t> user) override { store_.setUser(user); }
  bool handleControl(std::string_view bytes) override { return store_.handleControl(bytes); }
  bool applyEnforcementPolicy(std::string bytes) override {
    auto decoded = decodeEnforcementPolicy(bytes);
    if (!decoded) return false;
    return store_.apply(std::move(decoded->rules), decoded->policy, std::move(bytes));
  }
  void requestReport() override { store_.requestReport(); }

 private:
  EnforcementPolicyStore& store_;
};

class StoreAncestry final : public AncestryRecorder {
 public:
  explicit StoreAncestry(FlowAncestry& ancestry) : ancestry_(ancestry) {}
  void beginSession(const nolt_shared::Uuid& session) override { ancestry_.beginSession(session); }
  void endSession(const nolt_shared::Uuid& session) override { ancestry_.endSession(session); }
  bool isActive() const override { return ancestry_.isActive(); }
  void record(const std::string& child, const std::string& parent, const nolt_shared::Uuid& session) override {
    ancestry_.record(child, parent, session);
  }
  void forget(const std::string& token) override { ancestry_.forget(token); }

 private:
  FlowAncestry& ancestry_;
};

}  // namespace nolt_extension
