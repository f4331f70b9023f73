#pragma once

// Opens web addresses with the user's browser through the desktop portal
// (org.freedesktop.portal.OpenURI on the session bus). Nothing else has a
// handler here: another system's settings panes and application identifiers
// are unknown, and no URL is ever handed to a command such as xdg-open,
// which reports success even when nothing opens. Thread-safe; a
// QCoreApplication must exist.

#include <memory>
#include <string>
#include <string_view>

namespace nolt_platform {

class DBusThread;

class DesktopWorkspace {
 public:
  // How long an open waits for the portal's answer.
  static constexpr int kOpenTimeoutMs = 3'000;
  // The longest address handed over.
  static constexpr std::size_t kMaxUrlBytes = 8'192;

  // An empty `sessionBusAddress` means the user's session bus.
  explicit DesktopWorkspace(std::string sessionBusAddress = {});
  ~DesktopWorkspace();
  DesktopWorkspace(const DesktopWorkspace&) = delete;
  DesktopWorkspace& operator=(const DesktopWorkspace&) = delete;

  // Returns whether the portal took an http or https address to open. Any
  // other address, one that does not parse, or no portal answers false.
  bool openUrl(std::string_view url);
  // Returns the application with another system's bundle identifier: there
  // is none here, so always empty.
  std::string applicationUrlFor(std::string_view bundleIdentifier) const;

 private:
  std::unique_ptr<DBusThread> bus_;
};

}  // namespace nolt_platform
