// Notifications over a private dbus-daemon with a fake notification server.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/notifications/dbus_notification_center.h"

namespace nolt_platform {
namespace {

// A private bus: started by the fixture, stopped by it.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string out = "/tmp/nolt-dbus-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    const std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 > " + out;
    if (std::system(command.c_str()) != 0) return;
    std::ifstream in(out);
    std::getline(in, address);
    in >> pid;
    std::remove(out.c_str());
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  std::string address;
  pid_t pid = 0;

 private:
  static inline int count_ = 0;
};

// The notification server: answers on a thread of its own.
class FakeServer final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard lock(mu);
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(capabilities)));
      return true;
    }
    if (message.member() == "Notify") {
      notifies.push_back(message.arguments());
      const uint replaces = message.arguments().value(1).toUInt();
      connection.send(message.createReply(QVariant::fromValue(replaces ? replaces : ++nextId)));
      return true;
    }
    return false;
  }
  std::mutex mu;
  QStringList capabilities{"body", "actions"};
  QList<QVariantList> notifies;
  uint nextId = 0;
};

struct Notifications : ::testing::Test {
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "nolt_notifications_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  PrivateBus bus;
  QThread serverThread;
  QObject serverContext;
  FakeServer server;
  bool serving = false;

  void SetUp() override {
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    serverContext.moveToThread(&serverThread);
    server.moveToThread(&serverThread);
    serverThread.start();
  }
  void TearDown() override {
    onServer([this] { QDBusConnection::disconnectFromBus("fake-server"); });
    serverThread.quit();
    serverThread.wait();
  }
  template <typename F>
  void onServer(F f) {
    QMetaObject::invokeMethod(&serverContext, std::move(f), Qt::BlockingQueuedConnection);
  }
  void startServer() {
    onServer([this] {
      auto c = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "fake-server");
      c.registerVirtualObject("/org/freedesktop/Notifications", &server);
      serving = c.registerService("org.freedesktop.Notifications");
    });
    ASSERT_TRUE(serving);
  }
  void emitAction(uint id) {
    onServer([id] {
      auto m = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                          "ActionInvoked");
      m << id << QString("default");
      QDBusConnection("fake-server").send(m);
    });
  }

  static NotificationAuthorizationStatus status(DBusNotificationCenter& c) {
    std::promise<NotificationAuthorizationStatus> p;
    c.authorizationStatus([&](NotificationAuthorizationStatus s) { p.set_value(s); });
    return p.get_future().get();
  }
  static std::optional<NotificationError> post(DBusNotificationCenter& c, NotificationRequest r) {
    std::promise<std::optional<NotificationError>> p;
    c.post(std::move(r), [&](std::optional<NotificationError> e) { p.set_value(std::move(e)); });
    return p.get_future().get();
  }
};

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
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.notifies.size(), 1u);
    const QVariantList& a = server.notifies[0];
    EXPECT_EQ(a.value(0).toString(), "Nolt");
    EXPECT_EQ(a.value(1).toUInt(), 0u);
    EXPECT_EQ(a.value(3).toString(), "High risk: <nc>");
    EXPECT_EQ(a.value(4).toString(), "/usr/bin/a&b\nlistens on <4444>");  // no markup: as it is
    EXPECT_EQ(a.value(5).toStringList().value(0), "default");
    EXPECT_TRUE(qdbus_cast<QVariantMap>(a.value(6)).value("suppress-sound").toBool());
    server.capabilities << "body-markup";
  }
  // The same finding again replaces the one still shown; markup is escaped.
  ASSERT_FALSE(post(center, request("F-1", true)));
  {
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.notifies.size(), 2u);
    const QVariantList& a = server.notifies[1];
    EXPECT_EQ(a.value(1).toUInt(), 1u);
    EXPECT_EQ(a.value(4).toString(), "/usr/bin/a&amp;b\nlistens on &lt;4444&gt;");
    EXPECT_FALSE(qdbus_cast<QVariantMap>(a.value(6)).contains("suppress-sound"));
  }
  emitAction(1);
  auto f = clicked.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "F-1");
}

TEST(NotificationMarkup, Escapes) {
  EXPECT_EQ(escapeNotificationMarkup("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(escapeNotificationMarkup("plain"), "plain");
}

}  // namespace
}  // namespace nolt_platform
