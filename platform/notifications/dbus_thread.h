#pragma once

// A thread with a Qt event loop that owns one bus connection: the system or
// session bus, or the bus at an address. Work runs there one item at a time;
// the connection is made on first use and closed on that thread before it
// stops. A QCoreApplication must exist.

#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>

#include <string>

namespace nolt_platform {

class DBusThread {
 public:
  // An empty `address` means `standardBus`.
  DBusThread(std::string address, QDBusConnection::BusType standardBus, const char* namePrefix);
  ~DBusThread();
  DBusThread(const DBusThread&) = delete;
  DBusThread& operator=(const DBusThread&) = delete;

  // Queues `work` on the thread.
  template <typename F>
  void run(F work) {
    QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
  }
  // The object whose thread the work runs on (receivers of signals live there too).
  QObject& context() { return context_; }

  // On the thread: the connection, made on first use (check isConnected()).
  QDBusConnection bus();

 private:
  std::string address_;
  QDBusConnection::BusType standardBus_;
  QString name_;
  bool opened_ = false;
  QThread thread_;
  QObject context_;
};

}  // namespace nolt_platform
