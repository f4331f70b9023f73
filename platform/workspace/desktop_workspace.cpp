/*
 * Checks a web address and asks the desktop portal over D-Bus to open it. openUrl() validates on
 * the calling thread, hands the blocking call to the object's bus thread and waits for the outcome
 * through a future. True means that the portal answered the call without an error, not that a page
 * was shown.
 */
#include "platform/workspace/desktop_workspace.h"

#include <QtCore/QUrl>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingReply>

#include <chrono>
#include <future>
#include <optional>

#include "platform/notifications/dbus_thread.h"

namespace nolt_platform {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";

// A web address as the browser should get it, or nothing.
std::optional<QString> webAddress(std::string_view text) {
  if (text.empty() || text.size() > DesktopWorkspace::kMaxUrlBytes) return std::nullopt;
  const QString raw = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // fromUtf8() replaces malformed bytes, so encoding the text again gives different bytes.
  if (raw.toUtf8() != QByteArray(text.data(), static_cast<qsizetype>(text.size()))) return std::nullopt;  // not UTF-8
  const QUrl url(raw, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() != "https" && url.scheme() != "http") return std::nullopt;
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace

DesktopWorkspace::DesktopWorkspace(std::string sessionBusAddress)
    : bus_(std::make_unique<DBusThread>(std::move(sessionBusAddress), QDBusConnection::SessionBus, "nolt-workspace")) {}

DesktopWorkspace::~DesktopWorkspace() = default;

bool DesktopWorkspace::openUrl(std::string_view url) {
  const auto address = webAddress(url);
  if (!address) return false;
  // Shared with the task, so the promise still exists if the caller stops waiting before the task
  // sets it.
  auto opened = std::make_shared<std::promise<bool>>();
  auto answer = opened->get_future();
  bus_->run([thread = bus_.get(), opened, address = *address] {
    QDBusConnection bus = thread->bus();
    if (!bus.isConnected()) return opened->set_value(false);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kOpenUriInterface, "OpenURI");
    call << QString() << address << QVariantMap();
    // Blocks the bus thread for up to 3000 ms. The caller waits up to 6000 ms, which leaves the
    // task time to start.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kOpenTimeoutMs);
    opened->set_value(reply.type() == QDBusMessage::ReplyMessage);
  });
  // The bus thread answers within the call's own time-out.
  if (answer.wait_for(std::chrono::milliseconds(2 * kOpenTimeoutMs)) != std::future_status::ready) return false;
  return answer.get();
}

std::string DesktopWorkspace::applicationUrlFor(std::string_view) const { return {}; }

}  // namespace nolt_platform
