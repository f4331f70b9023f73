#pragma once

// Activation of the network filter as this platform has it: the daemon is
// installed and answering on its socket, however it was started. Only when
// nothing answers is systemd asked to start the unit, where a system bus and
// systemd exist; activation then completes once the socket answers, within a
// bounded wait. Each activation runs on the activator's own thread with its
// own bus connection (the system bus unless an address is given); a
// QCoreApplication must exist.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nolt_platform {

// What a Unix stream socket does with a connection from this process.
enum class SocketProbe { answers, refusesThisUser, silent };

// The outcome of one activation, in the terms the client's activation uses.
struct ServiceActivation {
  enum class Kind { completed, failed };
  // Why a failed activation failed, so the client can say it in its own words.
  enum class Failure {
    none,
    noServiceManager,   // nothing answers and no systemd can start the unit
    unitMissing,        // systemd does not know the unit
    startRefused,       // systemd would not start it, or it failed starting
    notAnswering,       // started, but the socket stayed silent
    servesAnotherUser,  // the socket is there but closed to this user
  };
  Kind kind = Kind::failed;
  Failure failure = Failure::none;
  std::string domain;  // failed
  long code = 0;
  // The service manager's own words, for the log.
  std::string description;
};

// The error domains of the failures.
inline constexpr const char* kActivationDomain = "org.nolt.extensions";
inline constexpr const char* kSystemdDomain = "org.freedesktop.systemd1";

class DaemonActivator {
 public:
  // How long a unit systemd started has to answer on its socket.
  static constexpr std::chrono::milliseconds kAnswerWait{15'000};

  DaemonActivator(std::string unit, std::string busAddress = {}, std::chrono::milliseconds answerWait = kAnswerWait);
  ~DaemonActivator();
  DaemonActivator(const DaemonActivator&) = delete;
  DaemonActivator& operator=(const DaemonActivator&) = delete;

  // `probe` tells what the daemon's socket does with a connection; it and
  // `done` run on the activator's thread, `done` once.
  void activate(std::function<SocketProbe()> probe, std::function<void(ServiceActivation)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the Unix stream socket at `path` and closes at once.
SocketProbe probeUnixSocket(const std::string& path);

}  // namespace nolt_platform
