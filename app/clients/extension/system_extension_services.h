#pragma once

// The daemon client's services on this platform: activation is the systemd
// service check, and a connection is the IPC layer's, checked against the
// network filter's installed executable.

#include <memory>
#include <string>

#include "app/clients/extension/real_network_flow_provider.h"
#include "platform/extensions/systemd_activator.h"
#include "platform/ipc/connection.h"

namespace nolt_app {

inline constexpr const char* kNetworkFilterUnit = "nolt-network-filter.service";

class SystemdExtensionActivator final : public ExtensionActivator {
 public:
  // `socketPath` is the daemon's socket, probed once the unit is active.
  explicit SystemdExtensionActivator(std::string socketPath, std::string busAddress = {});
  void submit(std::function<void(ActivationAnswer)> answer) override;

 private:
  nolt_platform::SystemdActivator activator_;
};

// Connects to the daemon's socket; the daemon must run as root from its
// installed executable under this application's own install prefix.
ExtensionConnector systemConnector(nolt_platform::ipc::IpcRuntime& runtime);

}  // namespace nolt_app
