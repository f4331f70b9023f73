/*
 * Starts the thread with the context object on it, opens the named connection when first asked,
 * and closes it there before the thread ends.
 */
#include "platform/notifications/dbus_thread.h"

#include <atomic>

namespace nolt_platform {

namespace {
// Qt finds connections by name, so the number keeps two instances with the same prefix from
// sharing one.
std::atomic<int> counter{0};
}  // namespace

DBusThread::DBusThread(std::string address, QDBusConnection::BusType standardBus, const char* namePrefix)
    : address_(std::move(address)),
      standardBus_(standardBus),
      name_(QString("%1-%2").arg(namePrefix).arg(counter.fetch_add(1))) {
  context_.moveToThread(&thread_);
  thread_.start();
}

DBusThread::~DBusThread() {
  // Blocks until the connection is closed on its own thread. Destroying the object from that
  // thread would therefore deadlock.
  QMetaObject::invokeMethod(
      &context_,
      [this] {
        if (opened_) QDBusConnection::disconnectFromBus(name_);
        opened_ = false;
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

QDBusConnection DBusThread::bus() {
  if (!opened_) {
    opened_ = true;
    return address_.empty() ? QDBusConnection::connectToBus(standardBus_, name_)
                            : QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
  }
  return QDBusConnection(name_);
}

}  // namespace nolt_platform
