/*
 * Gets a systemd unit to the point where its Unix socket answers, and reports how that went.
 * DaemonActivator hands each activation to its worker, where Impl::activate probes the socket
 * first, then asks systemd over D-Bus to load and start the unit, and finally polls in
 * awaitAnswer. Each step that fails returns at once with its own failure kind, domain and code, so
 * later steps can rely on the earlier ones. The stopping flag is the state shared between the
 * destructor and a wait in progress.
 */
#include "platform/extensions/daemon_activator.h"

#include "platform/notifications/dbus_thread.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusVariant>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace nolt_platform {

namespace {

using Failure = ServiceActivation::Failure;

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr int kCallTimeoutMs = 5000;
// Starting may wait for an administrator to authorize it.
constexpr int kStartTimeoutMs = 60'000;
constexpr auto kAnswerPoll = std::chrono::milliseconds(100);

// Codes within each domain; the client tells the failures apart by kind.
constexpr long kNotAnsweringCode = 1;
constexpr long kNoServiceManagerCode = 4;
constexpr long kServesAnotherUserCode = 6;
// The same number as kNotAnsweringCode, so a code means something only together with its domain.
constexpr long kUnitMissingCode = 1;
constexpr long kStartRefusedCode = 2;

ServiceActivation failed(Failure failure, const char* domain, long code, std::string description) {
  return ServiceActivation{ServiceActivation::Kind::failed, failure, domain, code, std::move(description)};
}

ServiceActivation completed() {
  return ServiceActivation{ServiceActivation::Kind::completed, Failure::none, "", 0, ""};
}

}  // namespace

// Tells a closed door from an empty room by the error of a single connect. Local trouble, such as
// a path that does not fit or no free descriptor, counts as silent.
SocketProbe probeUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so that the zeroed structure still leaves a
  // terminating zero after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return SocketProbe::silent;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketProbe::silent;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc == 0) return SocketProbe::answers;
  // The daemon's socket is open to the user it serves and root only.
  if (error == EACCES || error == EPERM) return SocketProbe::refusesThisUser;
  // Covers a missing socket file as well as one left behind with nobody listening.
  return SocketProbe::silent;
}

// The work behind the activator. Its methods make blocking bus calls and sleep, so they belong on
// the worker's thread, not on the caller's.
struct DaemonActivator::Impl {
  std::string unit;
  std::chrono::milliseconds answerWait;
  // Set as the activator goes, so a wait in progress does not hold it up.
  std::atomic<bool> stopping{false};
  // Declared last and therefore destroyed first, while the fields its tasks use still exist.
  DBusThread worker;

  Impl(std::string u, std::string address, std::chrono::milliseconds wait)
      : unit(std::move(u)), answerWait(wait), worker(std::move(address), QDBusConnection::SystemBus, "nolt-systemd") {}

  QDBusConnection bus() { return worker.bus(); }

  // Reads one property of the unit object as text. When the call fails, the result is empty and
  // the bus error's message goes to `error`.
  std::optional<QString> unitProperty(const QDBusObjectPath& path, const char* name, QString* error) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, path.path(), "org.freedesktop.DBus.Properties", "Get");
    get << QString(kUnit) << QString(name);
    QDBusReply<QDBusVariant> reply = bus().call(get, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
      *error = reply.error().message();
      return std::nullopt;
    }
    // The reply wraps the value twice: a QDBusVariant that holds the QVariant.
    return reply.value().variant().toString();
  }

  static ServiceActivation servesAnotherUser() {
    return failed(Failure::servesAnotherUser, kActivationDomain, kServesAnotherUserCode,
                  "the socket is closed to this user");
  }

  ServiceActivation activate(const std::function<SocketProbe()>& probe) {
    // An empty probe counts as silence, since calling an empty std::function would throw.
    const auto answers = [&] { return probe ? probe() : SocketProbe::silent; };
    // A daemon of this install answering is activation, whoever started it.
    const SocketProbe first = answers();
    if (first == SocketProbe::answers) return completed();
    // Running for another user: starting it again would change nothing.
    if (first == SocketProbe::refusesThisUser) return servesAnotherUser();
    QDBusConnection c = bus();
    // The order matters: interface() may be null without a connection, and it is used only after
    // that test. A bus on which systemd has no name ends here too.
    if (!c.isConnected() || !c.interface() || !c.interface()->isServiceRegistered(kService).value())
      return failed(Failure::noServiceManager, kActivationDomain, kNoServiceManagerCode,
                    "nothing answers on the socket and no systemd is reachable");
    // LoadUnit answers for a unit that is not loaded yet too, with its load state.
    QDBusMessage load = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "LoadUnit");
    load << QString::fromStdString(unit);
    QDBusReply<QDBusObjectPath> path = c.call(load, QDBus::Block, kCallTimeoutMs);
    if (!path.isValid())
      return failed(Failure::unitMissing, kSystemdDomain, kUnitMissingCode, path.error().message().toStdString());
    QString error;
    const auto loadState = unitProperty(path.value(), "LoadState", &error);
    if (!loadState) return failed(Failure::unitMissing, kSystemdDomain, kUnitMissingCode, error.toStdString());
    // Other states, such as "not-found" or "masked", mean that StartUnit could not succeed.
    if (*loadState != "loaded")
      return failed(Failure::unitMissing, kSystemdDomain, kUnitMissingCode, unit + " is not installed");
    QDBusMessage start = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "StartUnit");
    start << QString::fromStdString(unit) << QString("replace");
    // Lets the authorization service ask the user for a password; without it, a start that needs
    // one is refused outright.
    start.setInteractiveAuthorizationAllowed(true);
    // The reply names a queued job and does not mean the unit is up, which is why awaitAnswer
    // follows.
    QDBusReply<QDBusObjectPath> job = c.call(start, QDBus::Block, kStartTimeoutMs);
    if (!job.isValid())
      return failed(Failure::startRefused, kSystemdDomain, kStartRefusedCode, job.error().message().toStdString());
    return awaitAnswer(path.value(), answers);
  }

  // Waits for the started unit's socket; a unit that failed ends the wait.
  ServiceActivation awaitAnswer(const QDBusObjectPath& path, const std::function<SocketProbe()>& answers) {
    // A steady clock keeps the limit unaffected by changes to the system time. With the default
    // 15,000 ms and 100 ms between rounds there are at most about 150 probes, and fewer when
    // probes or bus calls take time.
    const auto end = std::chrono::steady_clock::now() + answerWait;
    while (true) {
      // Probed before the unit's state is read and before the deadline is checked, so even a wait
      // of zero tries the socket once.
      const SocketProbe probe = answers();
      if (probe == SocketProbe::answers) return completed();
      if (probe == SocketProbe::refusesThisUser) return servesAnotherUser();
      QString error;
      // A state that cannot be read becomes an empty string, which is not "failed", so a passing
      // bus error does not end the wait.
      if (unitProperty(path, "ActiveState", &error).value_or(QString()) == "failed")
        return failed(Failure::startRefused, kSystemdDomain, kStartRefusedCode, unit + " failed to start");
      if (stopping || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(kAnswerPoll);
    }
    // Also the result when the activator is being destroyed during the wait.
    return failed(Failure::notAnswering, kActivationDomain, kNotAnsweringCode, unit + " does not answer on its socket");
  }
};

DaemonActivator::DaemonActivator(std::string unit, std::string busAddress, std::chrono::milliseconds answerWait)
    : impl_(std::make_unique<Impl>(std::move(unit), std::move(busAddress), answerWait)) {}

// Set before impl_ is destroyed, so a polling loop ends at its next check. The flag does not cut
// short a bus call that is already blocking.
DaemonActivator::~DaemonActivator() { impl_->stopping = true; }

// The task holds a plain pointer to Impl, which owns the worker, so it must not run after Impl is
// gone. `done` gets the result on the worker's thread, and a caller with thread-bound state has to
// pass it on.
void DaemonActivator::activate(std::function<SocketProbe()> probe, std::function<void(ServiceActivation)> done) {
  impl_->worker.run(
      [impl = impl_.get(), probe = std::move(probe), done = std::move(done)] { done(impl->activate(probe)); });
}

}  // namespace nolt_platform
