#pragma once

// Activation of the network filter as this platform has it: the daemon is a
// systemd service installed and started by the install. Activation completes
// when the unit is loaded and active and its socket answers; a missing unit
// fails outside the activation error domain. Nothing is ever started or
// approved here. Each check runs on a thread of its own with its own bus
// connection (the system bus unless an address is given); a QCoreApplication
// must exist.

#include <functional>
#include <memory>
#include <string>

namespace nolt_platform {

// The outcome of one check, in the terms the client's activation uses.
struct ServiceActivation {
  enum class Kind { completed, failed };
  Kind kind = Kind::failed;
  std::string domain;  // failed
  long code = 0;
  std::string description;
};

// The error domain of a service that is installed but does not answer.
inline constexpr const char* kActivationDomain = "org.nolt.extensions";
inline constexpr const char* kSystemdDomain = "org.freedesktop.systemd1";

class SystemdActivator {
 public:
  // `socketAnswers` tells whether the service's socket accepts a connection.
  SystemdActivator(std::string unit, std::function<bool()> socketAnswers, std::string busAddress = {});
  ~SystemdActivator();
  SystemdActivator(const SystemdActivator&) = delete;
  SystemdActivator& operator=(const SystemdActivator&) = delete;

  // Checks the service; `done` runs once on the activator's thread.
  void activate(std::function<void(ServiceActivation)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a Unix stream socket at `path` accepts a connection.
bool unixSocketAnswers(const std::string& path);

}  // namespace nolt_platform
