#pragma once

// The desktop's light or dark preference, read from the XDG desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting and followed through
// its SettingChanged signal. Only the value 1 (prefer dark) means dark; 0,
// 2, any other number, a missing portal or a malformed reply mean light.
// Main thread.

#include <QObject>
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
  explicit AppearanceWatcher(std::function<void(ColorScheme)> onChange, QObject* parent = nullptr);
  // Reads the current setting; light when the portal does not answer.
  ColorScheme current() const;

 private slots:
  void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

 private:
  std::function<void(ColorScheme)> onChange_;
};

}  // namespace nolt_platform
