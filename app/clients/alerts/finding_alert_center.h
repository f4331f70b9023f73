#pragma once

// Turns new or more severe findings into desktop notifications at or above
// the user's minimum level, asks for permission once per run, reports the
// permission state, and hands a clicked notification's finding to the owner.
// Main thread; the notification service's answers are carried back to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model/security_finding.h"
#include "app/viewmodel/finding_alerting.h"
#include "platform/notifications/notification_center.h"
#include "shared/queue/queue.h"

namespace nolt_app {

class FindingAlertCenter final : public FindingAlerting {
 public:
  static constexpr const char* kMinimumLevelKey = "alerts.minimumLevel";
  static constexpr const char* kTestIdentifier = "nolt.notification.test";
  static constexpr const char* kProtectionIdentifier = "nolt.protection.off";
  // How many alerted findings a run remembers, so each is alerted once.
  static constexpr std::size_t kMaxRememberedAlerts = 20'000;

  // `minimumLevelSetting` reads the stored "alerts.minimumLevel" text.
  FindingAlertCenter(nolt_shared::Queue& main, nolt_platform::NotificationCenter& center,
                     std::function<std::optional<std::string>()> minimumLevelSetting);
  ~FindingAlertCenter() override;
  FindingAlertCenter(const FindingAlertCenter&) = delete;
  FindingAlertCenter& operator=(const FindingAlertCenter&) = delete;

  std::function<void(std::string findingID)> onOpen;
  std::function<void(NotificationAuthorization)> onAuthorizationChange;

  // Returns the findings that are new or more severe since the previous call
  // (none at the first), in the given order.
  std::vector<SecurityFinding> newFindings(const std::vector<SecurityFinding>& findings) override;
  RiskLevel minimumLevel() const override;
  // Posts one notification per finding at or above the minimum level.
  void deliver(const std::vector<SecurityFinding>& findings) override;
  void refreshAuthorization(std::function<void(bool deliverable)> done);
  void refreshAuthorization() override { refreshAuthorization(nullptr); }
  void setOnOpen(std::function<void(std::string findingID)> f) override { onOpen = std::move(f); }
  void setOnAuthorizationChange(std::function<void(NotificationAuthorization)> f) override {
    onAuthorizationChange = std::move(f);
  }
  void sendTestNotification(std::function<void(bool sent)> done) override;
  void notifyProtectionOff() override;

  static nolt_platform::NotificationRequest makeRequest(const SecurityFinding& finding);

 private:
  // Posts one notification that is no finding's, asking permission first once.
  // `what` names it in the log.
  void postOwn(nolt_platform::NotificationRequest request, std::string what, std::function<void(bool sent)> done);
  void postEach(std::shared_ptr<std::vector<nolt_platform::NotificationRequest>> requests, std::size_t index);
  // Runs `work` on the main thread while the center lives.
  void onMain(std::function<void(FindingAlertCenter&)> work);

  nolt_shared::Queue& main_;
  nolt_platform::NotificationCenter& center_;
  std::function<std::optional<std::string>()> minimumLevelSetting_;
  std::optional<std::unordered_map<std::string, RiskLevel>> known_;
  bool authorizationRequested_ = false;
  std::unordered_map<std::string, RiskLevel> alerted_;
  std::shared_ptr<FindingAlertCenter*> self_;
};

}  // namespace nolt_app
