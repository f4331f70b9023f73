/*
 * Turns each request into D-Bus calls on one worker thread and reports the outcome there through
 * the caller's callback. A post checks that a server is on the bus, asks whether it reads markup,
 * sends the notification and then records the id the server gave. Two maps tie that id to the
 * caller's identifier, so that a later post replaces what is still shown and a click finds its
 * finding. The server's signals are handled on the same thread, which is why the maps have no
 * lock.
 */
#include "platform/notifications/dbus_notification_center.h"

#include "platform/notifications/dbus_thread.h"

#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>

#include <atomic>
#include <map>
#include <mutex>

namespace nolt_platform {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Nolt";
// The icon by its name in the icon theme, and the desktop entry it belongs to.
constexpr const char* kAppIcon = "nolt";
constexpr const char* kDesktopEntry = "nolt";

}  // namespace

// Makes one pass over the input and appends to a separate string, so the ampersand of an entity
// just written is not escaped a second time.
std::string escapeNotificationMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lives on the worker thread; receives the server's signals there.
class NotificationSignals : public QObject {
  Q_OBJECT
 public:
  explicit NotificationSignals(DBusNotificationCenter::Impl& impl) : impl_(impl) {}
 public slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  DBusNotificationCenter::Impl& impl_;
};

struct DBusNotificationCenter::Impl {
  DBusNotificationCenter& owner;
  DBusThread worker;
  std::unique_ptr<NotificationSignals> receiver;  // on the worker's thread
  bool subscribed = false;
  // Worker thread only: what is still shown.
  std::map<std::string, uint> shownByIdentifier;
  // Mirrors shownByIdentifier by the server's id: the identifier serves to clean up the other map
  // on close, the finding id is handed over on a click. Both maps must change together.
  std::map<uint, std::pair<std::string, std::optional<std::string>>> shownById;

  Impl(DBusNotificationCenter& o, std::string address)
      : owner(o), worker(std::move(address), QDBusConnection::SessionBus, "nolt-notifications") {}

  QDBusConnection bus() {
    QDBusConnection c = worker.bus();
    // The flag is set once the connection is up, so that the signals are subscribed to once and
    // not again on each later call.
    if (c.isConnected() && !subscribed) {
      subscribed = true;
      c.connect(kService, kPath, kInterface, "ActionInvoked", receiver.get(), SLOT(actionInvoked(uint, QString)));
      c.connect(kService, kPath, kInterface, "NotificationClosed", receiver.get(),
                SLOT(notificationClosed(uint, uint)));
    }
    return c;
  }

  bool serverPresent() {
    QDBusConnection c = bus();
    if (!c.isConnected()) return false;
    auto reply = c.interface()->isServiceRegistered(kService);
    return reply.isValid() && reply.value();
  }

  bool readsMarkup() {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    // Waits at most five seconds; a failed or late reply counts as no markup support.
    QDBusReply<QStringList> reply = bus().call(call, QDBus::Block, 5000);
    return reply.isValid() && reply.value().contains("body-markup");
  }
};

void NotificationSignals::actionInvoked(uint id, const QString& action) {
  if (action != "default") return;
  auto it = impl_.shownById.find(id);
  // An id not in the map belongs to no notification tracked here, such as one another program
  // posted.
  if (it == impl_.shownById.end()) return;
  if (impl_.owner.onActivated) impl_.owner.onActivated(it->second.second);
}

void NotificationSignals::notificationClosed(uint id, uint) {
  auto it = impl_.shownById.find(id);
  if (it == impl_.shownById.end()) return;
  // This goes first because the identifier is read from the entry that the next line erases.
  impl_.shownByIdentifier.erase(it->second.first);
  impl_.shownById.erase(it);
}

DBusNotificationCenter::DBusNotificationCenter(std::string busAddress)
    : impl_(std::make_unique<Impl>(*this, std::move(busAddress))) {
  impl_->receiver = std::make_unique<NotificationSignals>(*impl_);
  impl_->receiver->moveToThread(impl_->worker.context().thread());
}

DBusNotificationCenter::~DBusNotificationCenter() {
  // The worker closes its connection and stops before the receiver goes.
  std::unique_ptr<NotificationSignals> receiver = std::move(impl_->receiver);
  impl_.reset();
}

void DBusNotificationCenter::requestAuthorization(std::function<void(std::optional<NotificationError>)> done) {
  // The server shows what it shows; there is no permission to ask for.
  impl_->worker.run([done = std::move(done)] { done(std::nullopt); });
}

void DBusNotificationCenter::authorizationStatus(std::function<void(NotificationAuthorizationStatus)> done) {
  impl_->worker.run([impl = impl_.get(), done = std::move(done)] {
    done(impl->serverPresent() ? NotificationAuthorizationStatus::authorized
                               : NotificationAuthorizationStatus::notDetermined);
  });
}

void DBusNotificationCenter::post(NotificationRequest request,
                                  std::function<void(std::optional<NotificationError>)> done) {
  impl_->worker.run([impl = impl_.get(), request = std::move(request), done = std::move(done)] {
    if (!impl->serverPresent())
      return done(
          NotificationError{"org.freedesktop.DBus.Error.ServiceUnknown", 1, "no notification server on the bus"});
    // Finding texts carry program names and paths: never markup of their own.
    const bool markup = impl->readsMarkup();
    const auto text = [markup](const std::string& s) {
      return QString::fromStdString(markup ? escapeNotificationMarkup(s) : s);
    };
    std::string body = request.subtitle;
    // Notify takes a single body text, so the subtitle becomes its first line; with either part
    // empty no newline is added.
    if (!body.empty() && !request.body.empty()) body += "\n";
    body += request.body;
    // Zero asks for a new notification; the id of one still shown asks the server to replace it.
    uint replaces = 0;
    if (auto it = impl->shownByIdentifier.find(request.identifier); it != impl->shownByIdentifier.end())
      replaces = it->second;
    QVariantMap hints;
    if (!request.sound) hints.insert("suppress-sound", true);
    hints.insert("desktop-entry", QString(kDesktopEntry));
    QDBusMessage call = QDBusMessage::createMethodCall(DBusNotificationCenter::kService, kPath, kInterface, "Notify");
    // The title goes out as it is; just the body passes through the escaping. The last argument,
    // -1, leaves the display time to the server.
    call << QString(kAppName) << replaces << QString(kAppIcon) << QString::fromStdString(request.title) << text(body)
         << QStringList{"default", QString::fromStdString(request.title)} << hints << -1;
    QDBusReply<uint> reply = impl->bus().call(call, QDBus::Block, 5000);
    if (!reply.isValid()) {
      return done(NotificationError{reply.error().name().toStdString(), static_cast<long>(reply.error().type()),
                                    reply.error().message().toStdString()});
    }
    const uint id = reply.value();
    // When the server answers with another id, the old entry must go, or a later close signal for
    // it would erase the identifier's new entry. With 7 replaced by 9, a close of 7 then finds
    // nothing.
    if (replaces && replaces != id) impl->shownById.erase(replaces);
    impl->shownByIdentifier[request.identifier] = id;
    impl->shownById[id] = {request.identifier, request.findingID};
    done(std::nullopt);
  });
}

}  // namespace nolt_platform

#include "dbus_notification_center.moc"
