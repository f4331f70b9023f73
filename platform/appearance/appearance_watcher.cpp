#include "platform/appearance/appearance_watcher.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace nolt_platform {

namespace {
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kReadTimeoutMs = 500;
// The portal wraps values in up to two variants; deeper nesting is malformed.
constexpr int kMaxVariantDepth = 3;
}  // namespace

ColorScheme colorSchemeFromPortal(std::optional<std::uint32_t> value) {
  return value == 1u ? ColorScheme::dark : ColorScheme::light;
}

std::optional<std::uint32_t> portalColorSchemeValue(const QVariant& reply) {
  QVariant v = reply;
  for (int depth = 0; depth < kMaxVariantDepth; ++depth) {
    if (v.metaType() == QMetaType::fromType<QDBusVariant>()) {
      v = v.value<QDBusVariant>().variant();
      continue;
    }
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
      QDBusVariant inner;
      v.value<QDBusArgument>() >> inner;
      v = inner.variant();
      continue;
    }
    if (v.metaType() == QMetaType::fromType<std::uint32_t>()) return v.value<std::uint32_t>();
    return std::nullopt;
  }
  return std::nullopt;
}

AppearanceWatcher::AppearanceWatcher(std::function<void(ColorScheme)> onChange, QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)) {
  QDBusConnection::sessionBus().connect(kService, kPath, kInterface, "SettingChanged", this,
                                        SLOT(settingChanged(QString, QString, QDBusVariant)));
}

ColorScheme AppearanceWatcher::current() const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return ColorScheme::light;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  call << QString(kNamespace) << QString(kKey);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return ColorScheme::light;
  return colorSchemeFromPortal(portalColorSchemeValue(reply.arguments().first()));
}

void AppearanceWatcher::settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
  if (nameSpace != kNamespace || key != kKey) return;
  if (onChange_) onChange_(colorSchemeFromPortal(portalColorSchemeValue(QVariant::fromValue(value))));
}

}  // namespace nolt_platform
