// The service check against a fake systemd on a private bus.

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "platform/extensions/systemd_activator.h"
#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_platform {
namespace {

using testing_support::FakeBusService;
using testing_support::PrivateBus;

// Answers LoadUnit and the unit's LoadState and ActiveState.
class FakeSystemd final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    // Guards the settings below, which the test changes between cases while the service stays on
    // the bus.
    std::lock_guard lock(mu);
    if (m.member() == "LoadUnit") {
      // An error reply in place of a path, so the check ends at its first call.
      if (refuse) {
        c.send(m.createErrorReply("org.freedesktop.systemd1.NoSuchUnit", "no such unit"));
        return true;
      }
      c.send(m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/unit/nolt"))));
      return true;
    }
    if (m.member() == "Get") {
      const QString name = m.arguments().value(1).toString();
      // Any property but LoadState is answered with the active state; the check reads only these
      // two.
      const QString value = name == "LoadState" ? loadState : activeState;
      c.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    return false;
  }
  std::mutex mu;
  // The defaults describe a healthy unit: found, loaded and active.
  bool refuse = false;
  QString loadState = "loaded";
  QString activeState = "active";
};

// The fake is declared before the service that is handed it, so it outlives the service.
struct Activation : ::testing::Test {
  static void SetUpTestSuite() { testing_support::ensureQtApplication(); }
  PrivateBus bus;
  FakeSystemd systemd;
  std::unique_ptr<FakeBusService> service;
  void SetUp() override {
    // An empty address means there is no private bus to test on: skipped, not failed.
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    service = std::make_unique<FakeBusService>(bus.address, systemd, "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1");
    ASSERT_TRUE(service->serving);
  }
  void TearDown() override { service.reset(); }
};

// Each row but the first breaks one step of the check, in the order the steps run, and expects the
// domain that belongs to that step. The socket is set to answer in the unit rows, so their
// failures can come only from systemd's replies.
TEST_F(Activation, UnitStatesMapToActivationResults) {
  struct Case {
    const char* name;
    bool refuse;
    const char* loadState;
    const char* activeState;
    bool socketAnswers;
    ServiceActivation::Kind kind;
    std::string domain;
  };
  const Case cases[] = {
      {"running and answering", false, "loaded", "active", true, ServiceActivation::Kind::completed, ""},
      {"unit missing", false, "not-found", "inactive", true, ServiceActivation::Kind::failed, kSystemdDomain},
      {"systemd refuses", true, "loaded", "active", true, ServiceActivation::Kind::failed, kSystemdDomain},
      {"not running", false, "loaded", "failed", true, ServiceActivation::Kind::failed, kActivationDomain},
      {"socket silent", false, "loaded", "active", false, ServiceActivation::Kind::failed, kActivationDomain},
  };
  // Example, "not running": LoadUnit gives a path, LoadState is "loaded", ActiveState is "failed",
  // so the check stops before the socket and fails in kActivationDomain.
  for (const auto& c : cases) {
    {
      // Released before the activation starts, since the handler needs the same mutex to answer
      // it.
      std::lock_guard lock(systemd.mu);
      systemd.refuse = c.refuse;
      systemd.loadState = c.loadState;
      systemd.activeState = c.activeState;
    }
    // The probe refers to the row itself, which outlives this activator: both belong to the same
    // pass of the loop.
    SystemdActivator activator("nolt-network-filter.service", [&] { return c.socketAnswers; }, bus.address);
    std::promise<ServiceActivation> p;
    activator.activate([&](ServiceActivation a) { p.set_value(std::move(a)); });
    auto f = p.get_future();
    // Longer than the three bus calls of at most 5 seconds each that a check makes. Without the
    // assertion, get() below would wait with no limit.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    const auto a = f.get();
    EXPECT_EQ(a.kind, c.kind) << c.name;
    EXPECT_EQ(a.domain, c.domain) << c.name;
    if (a.kind == ServiceActivation::Kind::failed) {
      EXPECT_FALSE(a.description.empty()) << c.name;
    }
  }
}

TEST(UnixSocket, AnswersOnlyWhenSomethingListens) {
  EXPECT_FALSE(unixSocketAnswers("/nonexistent/nolt.sock"));
  EXPECT_FALSE(unixSocketAnswers(""));
  // 200 characters do not fit in sun_path, so the length test turns this down before a socket is
  // made.
  EXPECT_FALSE(unixSocketAnswers(std::string(200, 'x')));
  const std::string path = "/tmp/nolt-activator-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct supplies the closing zero, and this short path is well within sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nobody calls accept here: a listening socket with room in its backlog is enough for connect to
  // succeed.
  EXPECT_TRUE(unixSocketAnswers(path));
  ::close(fd);
  // Closing the descriptor leaves the socket file in place, so this covers a path that exists but
  // has no listener.
  EXPECT_FALSE(unixSocketAnswers(path));  // nobody listens any more
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace nolt_platform
