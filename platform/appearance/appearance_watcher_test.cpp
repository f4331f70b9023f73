#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/appearance/appearance_watcher.h"
#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_platform {
namespace {

TEST(PortalColorScheme, OnlyOneMeansDark) {
  struct Case {
    std::optional<std::uint32_t> value;
    ColorScheme scheme;
  };
  const Case cases[] = {{0u, ColorScheme::light},
                        {1u, ColorScheme::dark},
                        {2u, ColorScheme::light},
                        {7u, ColorScheme::light},
                        {std::nullopt, ColorScheme::light}};
  for (const Case& c : cases) EXPECT_EQ(colorSchemeFromPortal(c.value), c.scheme);
}

TEST(PortalColorScheme, UnwrapsNestedVariantsAndRefusesOtherShapes) {
  const QVariant once = QVariant::fromValue(QDBusVariant(QVariant::fromValue(std::uint32_t{1})));
  const QVariant twice = QVariant::fromValue(QDBusVariant(once));
  EXPECT_EQ(portalColorSchemeValue(once), 1u);
  EXPECT_EQ(portalColorSchemeValue(twice), 1u);
  EXPECT_EQ(portalColorSchemeValue(QVariant::fromValue(std::uint32_t{2})), 2u);
  EXPECT_EQ(portalColorSchemeValue(QVariant(QString("dark"))), std::nullopt);
  EXPECT_EQ(portalColorSchemeValue(QVariant(-1)), std::nullopt);
  QVariant deep = QVariant::fromValue(std::uint32_t{1});
  for (int i = 0; i < 5; ++i) deep = QVariant::fromValue(QDBusVariant(deep));
  EXPECT_EQ(portalColorSchemeValue(deep), std::nullopt);
}

// The portal's appearance setting: answers Read as the real one does (a
// variant in a variant).
class FakePortal final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.member() != "Read") return false;
    const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load())));
    c.send(m.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
  std::atomic<std::uint32_t> scheme{1};
};

TEST(AppearanceWatcher, FollowsTheSettingWhileRunning) {
  testing_support::ensureQtApplication();
  testing_support::PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  FakePortal portal;
  testing_support::FakeBusService service(bus.address, portal, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.Desktop");
  ASSERT_TRUE(service.serving);
  const QString name = "appearance-test";
  {
    std::vector<ColorScheme> seen;
    AppearanceWatcher watcher([&](ColorScheme s) { seen.push_back(s); },
                              QDBusConnection::connectToBus(QString::fromStdString(bus.address), name));
    EXPECT_EQ(watcher.current(), ColorScheme::dark);
    const auto emitSetting = [&](const char* key, std::uint32_t value) {
      service.run([&] {
        auto m = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                            "SettingChanged");
        m << QString("org.freedesktop.appearance") << QString(key) << QVariant::fromValue(QDBusVariant(value));
        service.connection().send(m);
      });
    };
    emitSetting("accent-color", 0);  // another setting: ignored
    emitSetting("color-scheme", 0);
    emitSetting("color-scheme", 1);
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, (std::vector<ColorScheme>{ColorScheme::light, ColorScheme::dark}));
  }
  QDBusConnection::disconnectFromBus(name);
}

}  // namespace
}  // namespace nolt_platform
