#pragma once

// What the view model needs of the finding alert center: which findings are
// new, posting notifications for them, the minimum level and the notification
// permission. Callbacks are called on the main thread.

#include <functional>
#include <string>
#include <vector>

#include "app/model/security_finding.h"

namespace nolt_app {

struct NotificationAuthorization {
  bool allowed = false;      // anything but denied
  bool deliverable = false;  // authorized or provisional
  friend bool operator==(const NotificationAuthorization&, const NotificationAuthorization&) = default;
};

class FindingAlerting {
 public:
  virtual ~FindingAlerting() = default;

  virtual void setOnOpen(std::function<void(std::string findingID)> onOpen) = 0;
  virtual void setOnAuthorizationChange(std::function<void(NotificationAuthorization)> onChange) = 0;
  // Returns, in order, the findings that are new or rose in severity since
  // the previous call; the first call only remembers.
  virtual std::vector<SecurityFinding> newFindings(const std::vector<SecurityFinding>& findings) = 0;
  // Posts a notification per finding at or above the minimum level.
  virtual void deliver(const std::vector<SecurityFinding>& findings) = 0;
  // The user's minimum level; medium when absent or unknown.
  virtual RiskLevel minimumLevel() const = 0;
  // Reads the permission and reports it through the authorization callback.
  virtual void refreshAuthorization() = 0;
  // Posts the test notification; `done` learns whether it was handed to the system.
  virtual void sendTestNotification(std::function<void(bool sent)> done) = 0;
  // Tells the user that protection is off: the network filter went away.
  virtual void notifyProtectionOff() = 0;
};

}  // namespace nolt_app
