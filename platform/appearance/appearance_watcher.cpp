#include "platform/appearance/appearance_watcher.h"

#include <cstdio>

#include <QDBusArgument>
#include <QDBusError>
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
    : AppearanceWatcher(std::move(onChange), QDBusConnection::sessionBus(), parent) {}

AppearanceWatcher::AppearanceWatcher(std::function<void(ColorScheme)> onChange, const QDBusConnection& bus,
                                     QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)), bus_(bus) {
  if (bus_.isConnected() &&
      !bus_.connect(kService, kPath, kInterface, "SettingChanged", this, SLOT(settingChanged(QDBusMessage))))
    std::fprintf(stderr, "nolt: cannot follow the desktop's appearance: %s\n", qPrintable(bus_.lastError().message()));
}

ColorScheme AppearanceWatcher::current() const {
  QDBusConnection bus = bus_;
  if (!bus.isConnected()) return ColorScheme::light;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  call << QString(kNamespace) << QString(kKey);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return ColorScheme::light;
  return colorSchemeFromPortal(portalColorSchemeValue(reply.arguments().first()));
}

void AppearanceWatcher::settingChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() != 3 || arguments[0].toString() != kNamespace || arguments[1].toString() != kKey) return;
  if (onChange_) onChange_(colorSchemeFromPortal(portalColorSchemeValue(arguments[2])));
}

}  // namespace nolt_platform
