#pragma once

// For tests: a private dbus-daemon the test starts and stops itself, a
// QCoreApplication for Qt's bus connections, and a fake service answering on
// a thread of its own.

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVirtualObject>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace nolt_platform::testing_support {

inline void ensureQtApplication() {
  static int argc = 1;
  static char name[] = "nolt_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class PrivateBus {
 public:
  PrivateBus() {
    static int count = 0;
    const std::string out = "/tmp/nolt-dbus-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    const std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 > " + out;
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(out);
      std::getline(in, address);
      in >> pid;
    }
    std::remove(out.c_str());
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  std::string address;
  pid_t pid = 0;
};

// Serves `object` at `path` (and below) under `service` on the bus.
class FakeBusService {
 public:
  FakeBusService(const std::string& address, QDBusVirtualObject& object, const char* path, const char* service)
      : object_(object) {
    context_.moveToThread(&thread_);
    object_.moveToThread(&thread_);
    thread_.start();
    run([&] {
      auto c = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
      c.registerVirtualObject(path, &object_, QDBusConnection::SubPath);
      serving = c.registerService(service);
    });
  }
  ~FakeBusService() {
    run([this] {
      QDBusConnection::disconnectFromBus(name_);
      object_.moveToThread(owner_);  // back to the test's thread, which destroys it
    });
    thread_.quit();
    thread_.wait();
  }
  // Runs `f` on the service's thread and waits for it.
  template <typename F>
  void run(F f) {
    QMetaObject::invokeMethod(&context_, std::move(f), Qt::BlockingQueuedConnection);
  }
  QDBusConnection connection() const { return QDBusConnection(name_); }
  bool serving = false;

 private:
  QDBusVirtualObject& object_;
  QThread* owner_ = QThread::currentThread();
  QString name_ = QString("fake-service-%1").arg(reinterpret_cast<quintptr>(this));
  QThread thread_;
  QObject context_;
};

}  // namespace nolt_platform::testing_support
