#pragma once

// Notifications through the desktop's org.freedesktop.Notifications server
// on the session bus (or a bus at a given address). A server on the bus
// means notifications are authorized; none means allowed but not
// deliverable. Nothing is asked of the user: the server decides what shows.
// Every call runs on a thread of its own with its own bus connection; a
// QCoreApplication must exist. Completions and onActivated come on that thread.

#include <memory>
#include <string>

#include "platform/notifications/notification_center.h"

namespace nolt_platform {

class DBusNotificationCenter final : public NotificationCenter {
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";

  explicit DBusNotificationCenter(std::string busAddress = {});
  ~DBusNotificationCenter() override;
  DBusNotificationCenter(const DBusNotificationCenter&) = delete;
  DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

  void requestAuthorization(std::function<void(std::optional<NotificationError>)> done) override;
  void authorizationStatus(std::function<void(NotificationAuthorizationStatus)> done) override;
  void post(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Returns `text` with "&", "<" and ">" written as entities, for a server
// that reads markup in bodies.
std::string escapeNotificationMarkup(std::string_view text);

}  // namespace nolt_platform
