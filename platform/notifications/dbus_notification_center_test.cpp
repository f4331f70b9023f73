// Notifications over a private dbus-daemon with a fake notification server.

#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <future>
#include <mutex>

#include "platform/notifications/dbus_notification_center.h"
#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_platform {
namespace {

// The notification server: answers on a thread of its own.
class FakeServer final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Runs on the service's thread while the test body reads the same fields, hence the lock around
  // the whole handler.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard lock(mu);
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(capabilities)));
      return true;
    }
    if (message.member() == "Notify") {
      notifies.push_back(message.arguments());
      // Argument 1 is the id to replace. A nonzero one is returned unchanged, zero gets the next
      // number, so the first notification of a test has id 1.
      const uint replaces = message.arguments().value(1).toUInt();
      connection.send(message.createReply(QVariant::fromValue(replaces ? replaces : ++nextId)));
      return true;
    }
    // False tells Qt that the call was not handled here.
    return false;
  }
  std::mutex mu;
  QStringList capabilities{"body", "actions"};
  QList<QVariantList> notifies;
  uint nextId = 0;
};

using testing_support::FakeBusService;
using testing_support::PrivateBus;

struct Notifications : ::testing::Test {
  static void SetUpTestSuite() { testing_support::ensureQtApplication(); }

  PrivateBus bus;
  FakeServer server;
  // Declared after the bus and the server, so it would also be destroyed before them; it uses
  // both.
  std::unique_ptr<FakeBusService> service;

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so machines without a dbus-daemon do not
    // fail.
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  void TearDown() override { service.reset(); }
  void startServer() {
    service = std::make_unique<FakeBusService>(bus.address, server, "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications");
    ASSERT_TRUE(service->serving);
  }
  void emitAction(uint id) {
    // Sent from the service's thread, which owns the connection; the call returns once the signal
    // is handed over, not once the client has seen it.
    service->run([this, id] {
      auto m = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                          "ActionInvoked");
      m << id << QString("default");
      service->connection().send(m);
    });
  }

  static NotificationAuthorizationStatus status(DBusNotificationCenter& c) {
    std::promise<NotificationAuthorizationStatus> p;
    // The callback comes on the center's worker thread. Waiting on the future makes the call
    // synchronous and keeps the captured promise alive until the value is set.
    c.authorizationStatus([&](NotificationAuthorizationStatus s) { p.set_value(s); });
    return p.get_future().get();
  }
  static std::optional<NotificationError> post(DBusNotificationCenter& c, NotificationRequest r) {
    std::promise<std::optional<NotificationError>> p;
    c.post(std::move(r), [&](std::optional<NotificationError> e) { p.set_value(std::move(e)); });
    return p.get_future().get();
  }
};

// The texts hold all three characters that escaping changes, in the title as well as in the body
// parts, so a test can tell which fields were escaped.
NotificationRequest request(std::string id, bool sound) {
  NotificationRequest r;
  r.identifier = id;
  r.title = "High risk: <nc>";
  r.subtitle = "/usr/bin/a&b";
  r.body = "listens on <4444>";
  r.findingID = id;
  r.sound = sound;
  return r;
}

// startServer() is not called, so the bus is up but nobody owns the notification name.
TEST_F(Notifications, NoServerMeansAllowedButNotDeliverable) {
  DBusNotificationCenter center(bus.address);
  EXPECT_EQ(status(center), NotificationAuthorizationStatus::notDetermined);
  EXPECT_TRUE(post(center, request("F-1", false)).has_value());
}

TEST_F(Notifications, PostedFieldsReplacementAndClicks) {
  startServer();
  DBusNotificationCenter center(bus.address);
  std::promise<std::optional<std::string>> clicked;
  center.onActivated = [&](std::optional<std::string> id) { clicked.set_value(std::move(id)); };
  EXPECT_EQ(status(center), NotificationAuthorizationStatus::authorized);
  ASSERT_FALSE(post(center, request("F-1", false)));
  {
    // The lock is held just for this block; held across the next post, it would block the server's
    // handler and the post would time out.
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.notifies.size(), 1u);
    const QVariantList& a = server.notifies[0];
    EXPECT_EQ(a.value(0).toString(), "Nolt");
    EXPECT_EQ(a.value(1).toUInt(), 0u);
    // The icon by its theme name, as the package installs it.
    EXPECT_EQ(a.value(2).toString(), "nolt");
    EXPECT_EQ(qdbus_cast<QVariantMap>(a.value(6)).value("desktop-entry").toString(), "nolt");
    EXPECT_EQ(a.value(3).toString(), "High risk: <nc>");
    EXPECT_EQ(a.value(4).toString(), "/usr/bin/a&b\nlistens on <4444>");  // no markup: as it is
    EXPECT_EQ(a.value(5).toStringList().value(0), "default");
    EXPECT_TRUE(qdbus_cast<QVariantMap>(a.value(6)).value("suppress-sound").toBool());
    // Takes effect on the next post, because the center asks for the capabilities anew each time.
    server.capabilities << "body-markup";
  }
  // The same finding again replaces the one still shown; markup is escaped.
  ASSERT_FALSE(post(center, request("F-1", true)));
  {
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.notifies.size(), 2u);
    const QVariantList& a = server.notifies[1];
    // The first post was answered with id 1, so the second must name 1 as the one to replace.
    EXPECT_EQ(a.value(1).toUInt(), 1u);
    EXPECT_EQ(a.value(4).toString(), "/usr/bin/a&amp;b\nlistens on &lt;4444&gt;");
    EXPECT_FALSE(qdbus_cast<QVariantMap>(a.value(6)).contains("suppress-sound"));
  }
  // The replacement kept id 1, so a click on 1 must still lead to the finding.
  emitAction(1);
  auto f = clicked.get_future();
  // The click travels over the bus and arrives later; the time limit turns a lost signal into a
  // failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "F-1");
}

TEST(NotificationMarkup, Escapes) {
  EXPECT_EQ(escapeNotificationMarkup("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(escapeNotificationMarkup("plain"), "plain");
}

}  // namespace
}  // namespace nolt_platform
