/*
 * Implements four collaborator interfaces without touching the system. Setters and commands drop
 * what they are given, callbacks included, while methods that owe an answer give it before they
 * return. NoAi alone has state, a counter that grows with each suspension.
 */
#pragma once

// Collaborators that do nothing, for a view model measured or run without
// the system's services: collection reports itself unavailable, no finding
// is new, no inventory runs, and AI networking has nothing to suspend.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ui_language.h"
#include "app/viewmodel/ai_coordinating.h"
#include "app/viewmodel/finding_alerting.h"
#include "app/viewmodel/host_inventory_scheduling.h"
#include "app/viewmodel/network_flow_providing.h"

namespace nolt_app {

class UnavailableProvider final : public NetworkFlowProviding {
 public:
  void setCallbacks(Callbacks) override {}
  void setBlockList(std::optional<std::vector<BlockedProgram>>) override {}
  void setAskFirst(bool) override {}
  void startMonitoring(std::function<void(NetworkFlow)>, FileBatchHandler,
                       std::function<void(MonitoringStatus)> onStatusChange) override {
    // Reports from inside startMonitoring, so the caller has to be ready for the status before
    // that call returns. The callback is called unchecked and must not be empty.
    onStatusChange(MonitoringStatus::unavailable(localizedText("真实采集不可用")));
  }
  void stopMonitoring() override {}
  void setFileMonitoring(bool) override {}
  void sendEnforcementPolicy() override {}
  void sendEnforcementControl(const nolt::macos::v1::EnforcementControl&,
                              std::function<void(bool)> completion) override {
    // Fails at once; a view model using this provider ends up in controlFinished(false) and shows
    // its error text.
    completion(false);
  }
};

class SilentAlerts final : public FindingAlerting {
 public:
  void setOnOpen(std::function<void(std::string)>) override {}
  void setOnAuthorizationChange(std::function<void(NotificationAuthorization)>) override {}
  // An empty answer for any input, so applySnapshot hands presentNewFindings nothing to show.
  std::vector<SecurityFinding> newFindings(const std::vector<SecurityFinding>&) override { return {}; }
  void deliver(const std::vector<SecurityFinding>&) override {}
  RiskLevel minimumLevel() const override { return RiskLevel::medium; }
  void refreshAuthorization() override {}
  void sendTestNotification(std::function<void(bool)> done) override { done(false); }
  void notifyProtectionOff() override {}
};

class NoInventory final : public HostInventoryScheduling {
 public:
  void start(Sink) override {}
  void stop() override {}
};

class NoAi final : public AiCoordinating {
 public:
  std::uint64_t configurationGeneration() const override { return generation_; }
  // Returns the value after the increment, 1 on the first call and 2 on the second, and
  // configurationGeneration then reports the same number. A caller that kept an earlier number can
  // see that a suspension came in between.
  std::uint64_t suspendNetworking() override { return ++generation_; }
  void resumeNetworking() override {}
  void setError(std::optional<std::string>) override {}
  void clearRetirementMessage() override {}
  void refresh() override {}

 private:
  std::uint64_t generation_ = 0;
};

}  // namespace nolt_app
