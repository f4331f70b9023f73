#pragma once

// One window per user: the first start holds a lock on a file and listens on
// a local socket in the user's runtime folder; a later start asks it to come
// forward and leaves. The lock is the kernel's and goes with its process, so
// a window that crashed or was killed leaves nothing that keeps the next one
// from starting; the socket file it left is replaced. Main thread.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace nolt_app::ui {

class SingleInstance {
 public:
  enum class Outcome {
    first,       // this process holds the window; onActivate may be called
    handedOver,  // the open window was asked to come forward
    failed,      // a window holds the lock but did not answer in time
  };

  // How long a later start waits for the holder to answer; the holder may be
  // starting and not listening yet.
  static constexpr int kHandOverWaitMs = 5000;
  static constexpr int kAttemptWaitMs = 500;
  // The longest message a holder reads from a later start.
  static constexpr qint64 kMaxMessageBytes = 64;

  // `directory` holds the lock and the socket; it is made, closed to others.
  // `session` names the display the window shows on (see sessionName), so
  // each display of the user has its window.
  explicit SingleInstance(QString directory, QString session = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // `startMonitoring`: the later start's wish, handed over with it.
  Outcome claim(bool startMonitoring = false);
  // Called on the main thread when a later start asks for the window, with
  // whether that start asked to start collection.
  std::function<void(bool startMonitoring)> onActivate;

  QString socketPath() const;
  QString lockPath() const;

 private:
  void serve();
  bool askHolder(bool startMonitoring) const;

  QString directory_;
  QString stem_;  // "window" or "window-<session>"
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

// The folder for the current user's window: the runtime folder
// ($XDG_RUNTIME_DIR, else one Qt makes for the user) with "nolt" below it.
QString defaultInstanceDirectory();
// The display of this process as a file name part: $WAYLAND_DISPLAY, else
// $DISPLAY, with every character but letters, digits, "." and "-" as "_";
// empty when neither is set.
QString sessionName();

}  // namespace nolt_app::ui
