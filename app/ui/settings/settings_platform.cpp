/*
 * Binds each desktop service the settings screen uses to a Qt or POSIX call and keeps the one set
 * the process shares. realSettingsPlatform builds a fresh set on every call. settingsPlatform
 * returns a reference to a set built on its first call, so a member replaced through it stays
 * replaced until it is assigned again.
 */
#include "app/ui/settings/settings_platform.h"

#include <sys/utsname.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

namespace nolt_app::ui::settings {

namespace {
// Null and "" both become nullopt, so a build without a version text reads as having no version.
std::optional<std::string> nonEmpty(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}
}  // namespace

SettingsPlatform realSettingsPlatform() {
  SettingsPlatform p;
  p.preferredLanguages = [] {
    std::vector<std::string> out;
    for (const QString& name : QLocale::system().uiLanguages()) out.push_back(name.toStdString());
    return out;
  };
  p.copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); };
  p.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // Without a log viewer the button that opens one is not shown.
  for (const char* name : kLogViewers) {
    // The first name found wins: with both installed, gnome-logs is started and ksystemlog is not
    // looked up.
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (program.isEmpty()) continue;
    p.openLogViewer = [program] { QProcess::startDetached(program, {}); };
    break;
  }
  p.kernelRelease = [] {
    utsname names{};
    return uname(&names) == 0 ? std::string(names.release) : std::string();
  };
  p.shortVersion = nonEmpty(NOLT_APP_VERSION);
  p.buildVersion = nonEmpty(NOLT_BUILD_STRING);
  return p;
}

SettingsPlatform& settingsPlatform() {
  static SettingsPlatform platform = realSettingsPlatform();
  return platform;
}

}  // namespace nolt_app::ui::settings
