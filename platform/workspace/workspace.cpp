/*
 * Shows a file in the file manager over the session bus, and falls back to opening its folder when
 * the call brings no normal reply.
 */
#include "platform/workspace/workspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace nolt_platform {

namespace {
constexpr int kFileManagerTimeoutMs = 2000;
}  // namespace

bool revealInFileManager(const std::string& path) {
  const QString file = QString::fromStdString(path);
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  // Blocks the caller for up to two seconds; an error or a timeout comes back as another message
  // type.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kFileManagerTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

}  // namespace nolt_platform
