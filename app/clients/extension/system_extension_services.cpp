#include "app/clients/extension/system_extension_services.h"

#include "shared/identity/peer_requirement.h"

namespace nolt_app {

SystemdExtensionActivator::SystemdExtensionActivator(std::string socketPath, std::string busAddress)
    : activator_(kNetworkFilterUnit,
                 [path = std::move(socketPath)] { return nolt_platform::unixSocketAnswers(path); },
                 std::move(busAddress)) {}

void SystemdExtensionActivator::submit(std::function<void(ActivationAnswer)> answer) {
  activator_.activate([answer = std::move(answer)](nolt_platform::ServiceActivation a) {
    ActivationAnswer out;
    if (a.kind == nolt_platform::ServiceActivation::Kind::completed) {
      out.kind = ActivationAnswer::Kind::finished;
      out.result = ActivationAnswer::kCompleted;
    } else {
      out.kind = ActivationAnswer::Kind::failed;
      out.domain = a.domain;
      out.code = a.code;
      out.description = a.description;
    }
    answer(std::move(out));
  });
}

ExtensionConnector systemConnector(nolt_platform::ipc::IpcRuntime& runtime) {
  return [&runtime](const std::string& socketPath) -> std::variant<std::shared_ptr<nolt_platform::ipc::Connection>,
                                                                    ConnectFailure> {
    // Read again at every attempt: nothing of the own identity is cached.
    const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kNetworkFilterIdentifier);
    const auto requirement = text ? nolt_shared::parsePeerRequirement(*text) : std::nullopt;
    if (!requirement) return ConnectFailure{true, ""};
    nolt_platform::ipc::PeerPolicy policy;
    policy.allowedUids = {0};
    policy.requirement = *requirement;
    auto connection = nolt_platform::ipc::connectTo(runtime, socketPath, policy);
    if (!connection) return ConnectFailure{false, connection.error().message};
    return *connection;
  };
}

}  // namespace nolt_app
