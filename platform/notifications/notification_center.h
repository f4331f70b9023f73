#pragma once

// The desktop's notification service as the application uses it: ask for
// permission, read the permission state, post a notification, and hear which
// notification the user clicked. Completions may come on any thread.

#include <functional>
#include <optional>
#include <string>

namespace nolt_platform {

struct NotificationError {
  std::string domain;
  long code = 0;
  std::string description;
};

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional };

struct NotificationRequest {
  std::string identifier;
  std::string threadIdentifier;
  std::string title;
  std::string subtitle;
  std::string body;
  std::optional<std::string> findingID;  // the one user-info entry, "findingID"
  bool sound = false;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual void requestAuthorization(std::function<void(std::optional<NotificationError>)> done) = 0;
  virtual void authorizationStatus(std::function<void(NotificationAuthorizationStatus)> done) = 0;
  virtual void post(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) = 0;
  // Called with the "findingID" of a clicked notification, or nothing for
  // one that carries none.
  std::function<void(std::optional<std::string> findingID)> onActivated;
};

}  // namespace nolt_platform
