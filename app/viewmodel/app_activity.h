#pragma once

// Whether the application is the active one, and the one informational
// attention request (the window layer asks the desktop to flash the window).

namespace nolt_app {

class AppActivity {
 public:
  virtual ~AppActivity() = default;
  virtual bool isActive() const = 0;
  virtual void requestAttention() = 0;
};

}  // namespace nolt_app
