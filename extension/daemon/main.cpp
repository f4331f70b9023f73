// nolt-network-filter: the network filter daemon. Serves the application over
// its socket, keeps the enforcement policy and runs the file monitor; see
// daemon_config.h for the settings. The packet filter is not started here yet.
//
//   nolt-network-filter --config FILE

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extension/daemon/daemon_config.h"
#include "extension/daemon/core_adapters.h"
#include "extension/flows/network_filter_core.h"
#include "platform/fanotify/fanotify_event_service.h"
#include "extension/files/endpoint_security_monitor.h"
#include "extension/server/flow_ipc_server.h"
#include "platform/ipc/connection.h"
#include "shared/identity/peer_requirement.h"
#include "shared/queue/serial_queue.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: nolt-network-filter --config FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) return usage();
  auto config = nolt_extension::loadDaemonConfig(argv[2]);
  if (!config) {
    std::fprintf(stderr, "nolt-network-filter: %s\n", config.error().c_str());
    return 1;
  }
  if (auto state = nolt_extension::prepareStateDir(config->stateDir); !state) {
    std::fprintf(stderr, "nolt-network-filter: %s\n", state.error().c_str());
    return 1;
  }

  // Signals are taken by sigwait below; a peer hanging up must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  {
    nolt_platform::ipc::IpcRuntime runtime;
    nolt_shared::SerialQueue fileQueue("org.nolt.file-session");
    nolt_extension::ServerPublisher publisher;
    nolt_extension::NetworkFilterCore core({config->packageDb, config->stateDir}, publisher, publisher);
    nolt_extension::StoreAncestry ancestry(core.ancestry());
    nolt_platform::FanotifyEventService fileEvents;
    nolt_extension::EndpointSecurityMonitor monitor(fileEvents, ancestry);
    nolt_extension::StoreEndpoint enforcement(core.store());
    auto server = nolt_extension::FlowIPCServer::create({runtime, enforcement, monitor, fileQueue});
    publisher.attach(server);
    server->start({config->socketPath,
                   nolt_shared::peerCodeSigningRequirement(nolt_shared::kAppIdentifier),
                   config->socketUser.value_or(0)});

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // No call may be running when the server and what it uses go.
    runtime.stop();
    fileQueue.sync([] {});
    monitor.stop();
    server.reset();
  }
  return 0;
}
