#pragma once

// What the settings screen asks of the desktop: the system's preferred
// languages, the clipboard, the browser, the log viewer, the kernel release
// and the build's version. One process-wide set, the real one unless a test
// replaces a member. Main thread.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nolt_app::ui::settings {

struct SettingsPlatform {
  std::function<std::vector<std::string>()> preferredLanguages;
  std::function<void(const QString&)> copyText;
  std::function<void(const QUrl&)> openUrl;
  // Starts the desktop's log viewer when one is installed; else nothing.
  std::function<void()> openLogViewer;
  std::function<std::string()> kernelRelease;
  std::optional<std::string> shortVersion;
  std::optional<std::string> buildVersion;
};

SettingsPlatform& settingsPlatform();
// The real platform, for tests that restore it.
SettingsPlatform realSettingsPlatform();

// The log viewers looked for on the path, in order.
inline constexpr const char* kLogViewers[] = {"gnome-logs", "ksystemlog"};

}  // namespace nolt_app::ui::settings
