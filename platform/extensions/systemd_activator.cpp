/*
 * Checks over D-Bus that a systemd unit is loaded and active, then that its socket answers, and
 * hands the outcome to a callback. activate() passes the work to a worker thread, because the bus
 * calls block; there check() asks for the unit's path, its load state and its active state, and
 * the first step that fails decides the result. Failures up to the load state carry systemd's
 * domain, later ones the activation domain. The socket probe is supplied by the caller, and
 * unixSocketAnswers() is one that fits.
 */
#include "platform/extensions/systemd_activator.h"

#include "platform/notifications/dbus_thread.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusVariant>

#include <cstring>

namespace nolt_platform {

namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
// Limits each call, not the whole check: LoadUnit and two property reads can together take close
// to 15 seconds.
constexpr int kCallTimeoutMs = 5000;

// The codes of this domain the client's texts do not tell apart.
constexpr long kUnitMissing = 1;
// The same number as kUnitMissing, so only the domain tells the two failures apart.
constexpr long kServiceDown = 1;

ServiceActivation failed(const char* domain, long code, std::string description) {
  return ServiceActivation{ServiceActivation::Kind::failed, domain, code, std::move(description)};
}

}  // namespace

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // Strictly shorter than the array, to leave room for the closing zero: with Linux's 108 bytes
  // the longest path accepted is 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A missing file, no listener and a denied permission all give false. The connection is closed
  // at once with nothing sent.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

struct SystemdActivator::Impl {
  std::string unit;
  std::function<bool()> socketAnswers;
  // Declared last and so destroyed first, while the unit name and the probe that a check reads
  // still exist.
  DBusThread worker;

  Impl(std::string u, std::function<bool()> probe, std::string address)
      : unit(std::move(u)),
        socketAnswers(std::move(probe)),
        worker(std::move(address), QDBusConnection::SystemBus, "nolt-systemd") {}

  QDBusConnection bus() { return worker.bus(); }

  // Reads one property of the unit object. On failure it returns nullopt and fills `error`; on
  // success `error` is left untouched.
  std::optional<QString> unitProperty(const QDBusObjectPath& path, const char* name, QString* error) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, path.path(), "org.freedesktop.DBus.Properties", "Get");
    get << QString(kUnit) << QString(name);
    QDBusReply<QDBusVariant> reply = bus().call(get, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
      *error = reply.error().message();
      return std::nullopt;
    }
    return reply.value().variant().toString();
  }

  ServiceActivation check() {
    QDBusConnection c = bus();
    if (!c.isConnected()) return failed(kSystemdDomain, kUnitMissing, "the system bus is not reachable");
    // LoadUnit answers for a unit that is not loaded yet too, with its load state.
    QDBusMessage load = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "LoadUnit");
    load << QString::fromStdString(unit);
    QDBusReply<QDBusObjectPath> path = c.call(load, QDBus::Block, kCallTimeoutMs);
    if (!path.isValid()) return failed(kSystemdDomain, kUnitMissing, path.error().message().toStdString());
    QString error;
    const auto loadState = unitProperty(path.value(), "LoadState", &error);
    if (!loadState) return failed(kSystemdDomain, kUnitMissing, error.toStdString());
    // Any other load state ends here: "not-found" gives systemd's domain with code 1.
    if (*loadState != "loaded") return failed(kSystemdDomain, kUnitMissing, unit + " is not installed");
    const auto active = unitProperty(path.value(), "ActiveState", &error);
    // Only "active" passes, so a unit still "activating" counts as not running. A failed read is
    // reported the same way, without its error text.
    if (!active || *active != "active")
      return failed(kActivationDomain, kServiceDown, unit + " is not running");
    // Comes last, so the probe runs only for an active unit; an empty function leaves this step
    // out.
    if (socketAnswers && !socketAnswers())
      return failed(kActivationDomain, kServiceDown, unit + " does not answer on its socket");
    return ServiceActivation{ServiceActivation::Kind::completed, "", 0, ""};
  }
};

SystemdActivator::SystemdActivator(std::string unit, std::function<bool()> socketAnswers, std::string busAddress)
    : impl_(std::make_unique<Impl>(std::move(unit), std::move(socketAnswers), std::move(busAddress))) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
SystemdActivator::~SystemdActivator() = default;

void SystemdActivator::activate(std::function<void(ServiceActivation)> done) {
  // The task holds a plain pointer to Impl, which itself owns the worker running it. `done` is
  // called on that worker's thread.
  impl_->worker.run([impl = impl_.get(), done = std::move(done)] { done(impl->check()); });
}

}  // namespace nolt_platform
