/*
 * Lets one window per session hold a lock file, and lets a later start ask that window over a
 * local socket to come forward. claim() either gets the lock and serves the socket, or sends the
 * request through askHolder() and reports handedOver. The lock decides who is first; the socket
 * carries one line each way. The lock lasts as long as its descriptor, so the object must live as
 * long as the window.
 */
#include "app/ui/shell/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <chrono>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/log/log.h"

namespace nolt_app::ui {

namespace {

// Both sides compare whole lines, including the newline that readLine keeps.
constexpr const char* kActivate = "activate\n";
constexpr const char* kActivateAndStart = "activate --start-monitoring\n";
constexpr const char* kAnswer = "ok\n";
constexpr int kRetryPauseMs = 100;
// Keeps the socket's path within what a local socket address holds.
constexpr qsizetype kMaxSessionChars = 32;

void logLine(nolt_platform::LogLevel level, const std::string& message) {
  nolt_platform::log(level, "org.nolt", "SingleInstance", message);
}

}  // namespace

QString defaultInstanceDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/nolt");
}

SingleInstance::SingleInstance(QString directory, QString session)
    : directory_(std::move(directory)),
      stem_(session.isEmpty() ? QStringLiteral("window") : QStringLiteral("window-") + session) {}

// The result becomes part of a file name, so other characters turn into underscores: ":0" gives
// "_0", while "wayland-0" stays. Without a display it is empty, and the stem is plain "window".
QString sessionName() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  for (QChar& c : display)
    if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != '.' && c != '-') c = '_';
  return display.left(kMaxSessionChars);
}

// The server closes first, as that removes the socket file. With the lock released earlier, a new
// holder's socket could be the one removed.
SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::socketPath() const { return directory_ + "/" + stem_ + QStringLiteral(".sock"); }
QString SingleInstance::lockPath() const { return directory_ + "/" + stem_ + QStringLiteral(".lock"); }

SingleInstance::Outcome SingleInstance::claim(bool startMonitoring) {
  if (!QDir().mkpath(directory_)) logLine(nolt_platform::LogLevel::error, "Cannot make " + directory_.toStdString());
  QFile::setPermissions(directory_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverWaitMs);
  while (true) {
    // The descriptor is kept across rounds. O_CLOEXEC keeps it from started programs, which would
    // otherwise hold the lock after this window ends.
    if (lockFd_ < 0)
      lockFd_ = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
      // The folder cannot hold a lock: a window without the guard is better than none.
      logLine(nolt_platform::LogLevel::error, "Cannot open " + lockPath().toStdString());
      return Outcome::first;
    }
    // An error other than a taken lock also counts as first.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
      serve();
      return Outcome::first;
    }
    // A holder may be still starting or just quitting; a later round then reaches it or gets the
    // lock.
    if (askHolder(startMonitoring)) return Outcome::handedOver;
    if (std::chrono::steady_clock::now() >= end) return Outcome::failed;
    QThread::msleep(kRetryPauseMs);
  }
}

void SingleInstance::serve() {
  // A socket file left by a window that crashed would make listen fail.
  QLocalServer::removeServer(socketPath());
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // This window still runs, but later starts find the lock taken and nobody answering, and end as
  // failed.
  if (!server_->listen(socketPath())) {
    logLine(nolt_platform::LogLevel::error,
            "Cannot listen on " + socketPath().toStdString() + ": " + server_->errorString().toStdString());
    return;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        // A line may arrive in pieces, so a short one waits for the next readyRead.
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > kMaxMessageBytes) peer->abort();
          return;
        }
        const QByteArray line = peer->readLine(kMaxMessageBytes);
        if (line == kActivate || line == kActivateAndStart) {
          // Answered before the callback, whose work could outlast the asker's wait.
          peer->write(kAnswer);
          peer->flush();
          if (onActivate) onActivate(line == kActivateAndStart);
        }
        peer->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::askHolder(bool startMonitoring) const {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kAttemptWaitMs)) return false;
  socket.write(startMonitoring ? kActivateAndStart : kActivate);
  if (!socket.waitForBytesWritten(kAttemptWaitMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kAttemptWaitMs)) return false;
    if (socket.bytesAvailable() > kMaxMessageBytes) return false;
  }
  return socket.readLine(kMaxMessageBytes) == kAnswer;
}

}  // namespace nolt_app::ui
