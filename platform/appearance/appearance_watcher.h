#pragma once

// The desktop's light or dark preference, read from the XDG desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting and followed through
// its SettingChanged signal. Only the value 1 (prefer dark) means dark; 0,
// 2, any other number, a missing portal or a malformed reply mean light.
// Main thread.

#include <QObject>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>

namespace nolt_platform {

enum class ColorScheme { light, dark };

// Returns dark only for 1.
ColorScheme colorSchemeFromPortal(std::optional<std::uint32_t> value);
// Unwraps a portal reply (nested variants of a uint32); nothing for any other shape.
std::optional<std::uint32_t> portalColorSchemeValue(const QVariant& reply);

class AppearanceWatcher : public QObject {
  Q_OBJECT
 public:
  // Follows the session bus's portal, or the one on `bus`.
  explicit AppearanceWatcher(std::function<void(ColorScheme)> onChange, QObject* parent = nullptr);
  AppearanceWatcher(std::function<void(ColorScheme)> onChange, const QDBusConnection& bus, QObject* parent = nullptr);
  // Reads the current setting; light when the portal does not answer.
  ColorScheme current() const;

 private slots:
  // Takes the whole message: QtDBus refuses to connect a signal with a
  // variant argument to a slot that takes it as QDBusVariant.
  void settingChanged(const QDBusMessage& message);

 private:
  std::function<void(ColorScheme)> onChange_;
  QDBusConnection bus_;
};

}  // namespace nolt_platform
