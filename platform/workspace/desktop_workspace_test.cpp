// Opening addresses through a fake desktop portal on a private bus.

#include "platform/workspace/desktop_workspace.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVirtualObject>

#include <mutex>

#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_platform {
namespace {

// Stands in for the portal: it records the address of each OpenURI call and answers it.
// handleMessage writes the list and calls() copies it, both under mu, so the two may run on
// different threads.
class FakePortal final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // False tells QtDBus that the call was not handled, and the caller gets an error reply.
    if (message.interface() != "org.freedesktop.portal.OpenURI" || message.member() != "OpenURI") return false;
    {
      // Argument 0 is the parent window and argument 1 the address. It is recorded before the
      // reply goes out, so a caller that has its answer finds the address already in the list.
      std::lock_guard lock(mu);
      opened.push_back(message.arguments().value(1).toString().toStdString());
    }
    connection.send(
        message.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/portal/desktop/request/1_1/t"))));
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

struct Workspace : ::testing::Test {
  static void SetUpTestSuite() { testing_support::ensureQtApplication(); }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  // Called by the test rather than by SetUp, so that other tests can run with no portal on the
  // bus.
  void startPortal() {
    service = std::make_unique<testing_support::FakeBusService>(bus.address, portal, "/org/freedesktop/portal/desktop",
                                                                "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(service->serving);
  }
  void TearDown() override { service.reset(); }

  // Members are destroyed in reverse order, so the service goes before the portal it serves and
  // the bus it is on; keep this order.
  testing_support::PrivateBus bus;
  FakePortal portal;
  std::unique_ptr<testing_support::FakeBusService> service;
};

TEST_F(Workspace, OnlyWebAddressesReachThePortal) {
  startPortal();
  DesktopWorkspace workspace(bus.address);
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.org/help?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://exa mple.org/", false},
      {"https://example.org/\xff", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(workspace.openUrl(c.url), c.opens);
    if (c.opens) expected.push_back(c.url);
  }
  // One comparison shows that accepted addresses arrived once, in order and unchanged, and that
  // refused ones never reached the portal.
  EXPECT_EQ(portal.calls(), expected);
  // The 20 characters of the prefix take this address past the limit by 20 bytes.
  EXPECT_FALSE(workspace.openUrl("https://example.org/" + std::string(DesktopWorkspace::kMaxUrlBytes, 'a')));
}

TEST_F(Workspace, WithoutAPortalNothingOpens) {
  DesktopWorkspace workspace(bus.address);
  EXPECT_FALSE(workspace.openUrl("https://example.org/"));
}

TEST_F(Workspace, KnowsNoApplicationOfAnotherSystem) {
  DesktopWorkspace workspace(bus.address);
  EXPECT_EQ(workspace.applicationUrlFor("com.apple.systempreferences"), "");
  EXPECT_EQ(workspace.applicationUrlFor("org.mozilla.firefox"), "");
}

}  // namespace
}  // namespace nolt_platform
