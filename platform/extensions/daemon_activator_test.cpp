// Activation over a fake socket and a fake systemd on a private bus.

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "platform/extensions/daemon_activator.h"
#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_platform {
namespace {

using testing_support::FakeBusService;
using testing_support::PrivateBus;
using Failure = ServiceActivation::Failure;
using namespace std::chrono_literals;

// The daemon's socket as the activator probes it.
struct FakeSocket {
  // Atomics, so a flag can change while a probe on another thread reads it, with no lock shared
  // with the fake systemd.
  std::atomic<bool> answering{false};
  std::atomic<bool> closedToUs{false};
  std::function<SocketProbe()> probe() {
    // The closure holds a plain pointer to this object, so the FakeSocket must outlive each copy
    // of it. The closed flag is tested first: with both flags set the probe says refusesThisUser.
    return [this] {
      if (closedToUs) return SocketProbe::refusesThisUser;
      return answering ? SocketProbe::answers : SocketProbe::silent;
    };
  }
};

// Answers LoadUnit, StartUnit and the unit's LoadState and ActiveState; a
// start it accepts makes the socket answer when `startAnswers` is set.
class FakeSystemd final : public QDBusVirtualObject {
 public:
  explicit FakeSystemd(FakeSocket& socket) : socket_(socket) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    // One mutex guards the counters and the settings below, since messages can be handled while
    // the test's own thread sets up or reads a case.
    std::lock_guard lock(mu);
    // Counted before the member is looked at, so even a call this fake does not handle shows that
    // systemd was asked.
    ++calls;
    if (m.member() == "LoadUnit") {
      // The unit name is not looked at: a missing unit shows only in the LoadState read
      // afterwards, as systemd does it.
      c.send(m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/unit/nolt"))));
      return true;
    }
    if (m.member() == "StartUnit") {
      // A refused start counts too, which is why the "start refused" case expects 1.
      ++starts;
      if (refuseStart) {
        c.send(m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "interactive authentication required"));
        return true;
      }
      // Set before the reply goes out, so a probe made after the reply already finds the socket
      // answering.
      if (startAnswers) socket_.answering = true;
      activeState = startAnswers ? "active" : startedState;
      c.send(m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/job/1"))));
      return true;
    }
    if (m.member() == "Get") {
      // Get carries the interface name, then the property name, so index 1 is the property.
      const QString name = m.arguments().value(1).toString();
      const QString value = name == "LoadState" ? loadState : activeState;
      c.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    // False makes QtDBus answer the caller with an error.
    return false;
  }
  // Clears the counters only; the settings stay as the test left them. It takes the lock itself,
  // so the caller must not hold mu.
  void reset() {
    std::lock_guard lock(mu);
    calls = starts = 0;
  }
  std::mutex mu;
  int calls = 0;
  int starts = 0;
  QString loadState = "loaded";
  QString activeState = "inactive";
  bool refuseStart = false;
  bool startAnswers = true;
  // The ActiveState after an accepted start that does not make the socket answer.
  QString startedState = "activating";

 private:
  FakeSocket& socket_;
};

// Turns the callback into a plain return value by waiting on a future. The callback may run once
// only: a second set_value would throw.
ServiceActivation activateOnce(DaemonActivator& activator, FakeSocket& socket) {
  std::promise<ServiceActivation> p;
  activator.activate(socket.probe(), [&](ServiceActivation a) { p.set_value(std::move(a)); });
  auto f = p.get_future();
  if (f.wait_for(30s) != std::future_status::ready) {
    // ADD_FAILURE and not an ASSERT, which can only be used in a function returning void.
    ADD_FAILURE() << "no answer";
    return {};
  }
  return f.get();
}

// Member order matters: systemd keeps a reference to socket, and service is handed systemd, so
// each is declared after what it uses and destroyed before it.
struct Activation : ::testing::Test {
  static void SetUpTestSuite() { testing_support::ensureQtApplication(); }
  PrivateBus bus;
  FakeSocket socket;
  FakeSystemd systemd{socket};
  std::unique_ptr<FakeBusService> service;
  void SetUp() override {
    // Without a private bus the cases cannot run, so the test is skipped and not failed. TearDown
    // still runs then, with a null service.
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    service =
        std::make_unique<FakeBusService>(bus.address, systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1");
    ASSERT_TRUE(service->serving);
  }
  void TearDown() override { service.reset(); }
};

// A bus address where nothing listens: no system bus at all.
const std::string kNoBus = "unix:path=/nonexistent/nolt-system-bus";

// Each row sets up the bus, socket and unit, then checks the result together with how far the
// activator went. An answering or closed socket must settle the matter with no call to systemd,
// even when one is on the bus.
TEST_F(Activation, WhatAnswersDecidesAndSystemdIsAskedOnlyWhenNothingDoes) {
  PrivateBus bare;  // a bus on which no systemd runs
  ASSERT_FALSE(bare.address.empty());
  struct Case {
    const char* name;
    std::string busAddress;
    bool socketAnswers;
    bool closedToUs;
    const char* loadState;
    bool refuseStart;
    bool startAnswers;
    // Read only when startAnswers is false, so the other rows leave it empty.
    const char* startedState;
    ServiceActivation::Kind kind;
    Failure failure;
    const char* domain;
    int starts;
    bool asksSystemd;
  };
  using K = ServiceActivation::Kind;
  const Case cases[] = {
      {"socket answers, systemd there", bus.address, true, false, "loaded", false, true, "", K::completed,
       Failure::none, "", 0, false},
      {"socket answers, no bus", kNoBus, true, false, "loaded", false, true, "", K::completed, Failure::none, "", 0,
       false},
      {"socket answers, bus without systemd", bare.address, true, false, "loaded", false, true, "", K::completed,
       Failure::none, "", 0, false},
      {"systemd starts the unit and it answers", bus.address, false, false, "loaded", false, true, "", K::completed,
       Failure::none, "", 1, true},
      {"no bus, nothing answers", kNoBus, false, false, "loaded", false, true, "", K::failed, Failure::noServiceManager,
       kActivationDomain, 0, false},
      {"bus without systemd, nothing answers", bare.address, false, false, "loaded", false, true, "", K::failed,
       Failure::noServiceManager, kActivationDomain, 0, false},
      {"unit not installed", bus.address, false, false, "not-found", false, true, "", K::failed, Failure::unitMissing,
       kSystemdDomain, 0, true},
      {"start refused", bus.address, false, false, "loaded", true, true, "", K::failed, Failure::startRefused,
       kSystemdDomain, 1, true},
      {"unit fails while starting", bus.address, false, false, "loaded", false, false, "failed", K::failed,
       Failure::startRefused, kSystemdDomain, 1, true},
      {"socket closed to this user", bus.address, false, true, "loaded", false, true, "", K::failed,
       Failure::servesAnotherUser, kActivationDomain, 0, false},
      {"started but silent", bus.address, false, false, "loaded", false, false, "active", K::failed,
       Failure::notAnswering, kActivationDomain, 1, true},
  };
  // Example, "started but silent": StartUnit raises starts to 1, leaves the socket silent and sets
  // ActiveState to "active", so notAnswering is expected. With "failed" in that place the same
  // path must end in startRefused, in systemd's domain.
  for (const auto& c : cases) {
    {
      // The block ends the lock before reset() below, which takes the same non-recursive mutex and
      // would otherwise deadlock.
      std::lock_guard lock(systemd.mu);
      systemd.loadState = c.loadState;
      // An earlier accepted start left this at "active" or "failed".
      systemd.activeState = "inactive";
      systemd.refuseStart = c.refuseStart;
      systemd.startAnswers = c.startAnswers;
      systemd.startedState = c.startedState;
    }
    systemd.reset();
    // Needed for every case: the accepted start in the fourth row leaves the socket answering, and
    // the "no bus, nothing answers" row after it would then complete.
    socket.answering = c.socketAnswers;
    socket.closedToUs = c.closedToUs;
    DaemonActivator activator("nolt-network-filter.service", c.busAddress, 500ms);
    const auto a = activateOnce(activator, socket);
    EXPECT_EQ(a.kind, c.kind) << c.name;
    EXPECT_EQ(a.failure, c.failure) << c.name << ": " << a.description;
    EXPECT_EQ(a.domain, c.domain) << c.name;
    if (a.kind == K::failed) {
      EXPECT_FALSE(a.description.empty()) << c.name;
    }
    std::lock_guard lock(systemd.mu);
    EXPECT_EQ(systemd.starts, c.starts) << c.name;
    EXPECT_EQ(systemd.calls > 0, c.asksSystemd) << c.name;
  }
}

// The same activator is used twice, so a failure it remembered instead of probing again would show
// here.
TEST_F(Activation, ADaemonStartedAfterAFailureIsFoundByTheNextActivation) {
  for (const std::string& address : {kNoBus, bus.address}) {
    {
      std::lock_guard lock(systemd.mu);
      systemd.loadState = "loaded";
      systemd.activeState = "inactive";
      // On the bus that has a systemd, an accepted start would make the socket answer and the
      // first activation succeed.
      systemd.refuseStart = true;
    }
    // The first round left it answering.
    socket.answering = false;
    DaemonActivator activator("nolt-network-filter.service", address, 300ms);
    EXPECT_EQ(activateOnce(activator, socket).kind, ServiceActivation::Kind::failed) << address;
    socket.answering = true;  // started by hand meanwhile
    const auto again = activateOnce(activator, socket);
    EXPECT_EQ(again.kind, ServiceActivation::Kind::completed) << address << ": " << again.description;
  }
}

// The probe as a user the socket is not open to: root passes any mode, so a
// root test asks from a child that gave root up.
SocketProbe probeAsOther(const std::string& path) {
  if (::geteuid() != 0) return probeUnixSocket(path);
  // Giving root up cannot be undone, so it is done in a child and the test process keeps its
  // rights.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. Exit code 100 lies
    // outside the probe results read below.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(static_cast<int>(probeUnixSocket(path)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's exit code carries the enum value. Only 0 to 2 are taken; 100 or death by a signal
  // reads as silent, which fails the caller's expectation of refusesThisUser.
  return WIFEXITED(status) && WEXITSTATUS(status) < 3 ? static_cast<SocketProbe>(WEXITSTATUS(status))
                                                      : SocketProbe::silent;
}

TEST(UnixSocket, TheProbeTellsAnsweringRefusingAndSilentApart) {
  EXPECT_EQ(probeUnixSocket("/nonexistent/nolt.sock"), SocketProbe::silent);
  EXPECT_EQ(probeUnixSocket(""), SocketProbe::silent);
  // Longer than sun_path, 108 bytes on Linux, so no socket can have this address.
  EXPECT_EQ(probeUnixSocket(std::string(200, 'x')), SocketProbe::silent);
  // The process id keeps test runs going on at the same time off each other's socket.
  const std::string path = "/tmp/nolt-activator-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // No accept is needed: the kernel completes a connection into the backlog.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(probeUnixSocket(path), SocketProbe::answers);
  // Connecting to a Unix socket needs write permission on its file.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);  // open to nobody but root, as the daemon's is to its user
  EXPECT_EQ(probeAsOther(path), SocketProbe::refusesThisUser);
  ::close(fd);
  // Gives the permission back, so that the next probe fails for want of a listener and not because
  // of the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(probeUnixSocket(path), SocketProbe::silent);  // nobody listens any more
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace nolt_platform
