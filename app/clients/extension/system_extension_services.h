#pragma once

// The daemon client's services on this platform: activation is the daemon
// answering on its socket (systemd is asked to start it only when nothing
// answers), and a connection is the IPC layer's, checked against the network
// filter's installed executable.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "app/clients/extension/real_network_flow_provider.h"
#include "platform/extensions/daemon_activator.h"
#include "platform/ipc/connection.h"

namespace nolt_app {

inline constexpr const char* kNetworkFilterUnit = "nolt-network-filter.service";

class DaemonExtensionActivator final : public ExtensionActivator {
 public:
  // `socketPath` names the daemon's socket; it is read at every activation,
  // so an install made while the window is open is found. Nothing: no
  // readable settings, so nothing can answer.
  using SocketPath = std::function<std::optional<std::string>()>;
  explicit DaemonExtensionActivator(SocketPath socketPath, std::string busAddress = {},
                                    std::chrono::milliseconds answerWait = nolt_platform::DaemonActivator::kAnswerWait);
  // Main thread.
  void submit(std::function<void(ActivationAnswer)> answer) override;

 private:
  SocketPath socketPath_;
  nolt_platform::DaemonActivator activator_;
};

// The activation answer of an outcome: a failure's description is the user
// text for it, in the interface language.
ActivationAnswer activationAnswerOf(const nolt_platform::ServiceActivation& activation);

// Connects to the daemon's socket; the daemon must run as root from its
// installed executable under this application's own install prefix. A
// window whose own program an upgrade replaced is told to open Nolt again.
ExtensionConnector systemConnector(nolt_platform::ipc::IpcRuntime& runtime);

// Whether the process `pid` runs a program whose file was since deleted or
// replaced (an upgrade while it ran).
bool runsReplacedProgram(pid_t pid);

}  // namespace nolt_app
