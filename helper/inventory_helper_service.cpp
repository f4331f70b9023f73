#include "helper/inventory_helper_service.h"

#include <unistd.h>

#include <future>
#include <memory>

#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "schema/wire_codec.h"
#include "platform/inspector/inventory_results.h"
#include "platform/inspector/launch_items.h"
#include "platform/inspector/listening_sockets.h"
#include "platform/inspector/system_extensions.h"

namespace nolt_helper {

namespace {
constexpr const char* kLogSubsystem = "org.nolt.inventory-helper";
constexpr const char* kLogCategory = "IPC";
}  // namespace

InventoryHelperService::InventoryHelperService(HelperRoots roots)
    : roots_(std::move(roots)),
      signing_(roots_.packageDb, roots_.fsRoot),
      inspector_(signing_, roots_.procRoot),
      fingerprints_(signing_) {}

nolt::v1::HostInventory InventoryHelperService::collect(nolt_inspector::InventoryKind kind) {
  using nolt_inspector::InventoryKind;
  switch (kind) {
    case InventoryKind::launchItems: return nolt_inspector::launchItemInventory(inspector_, roots_.fsRoot);
    case InventoryKind::listeningSockets: return nolt_inspector::listeningSocketInventory(inspector_, roots_.procRoot);
    case InventoryKind::systemExtensions: return nolt_inspector::systemExtensionInventory(roots_.procRoot);
  }
  return {};
}

void InventoryHelperService::handleCall(std::uint8_t method, std::string payload, ReplyFn reply) {
  if (method == nolt_inspector::kCollectInventoryMethod) {
    const auto kind = nolt_inspector::decodeInventoryKind(payload);
    if (!kind) return reply(std::string());
    queue_.async([this, kind = *kind, reply = std::move(reply)] {
      auto bytes = nolt_wire::encode_checked(collect(kind), nolt_inspector::kMaxHelperReplyBytes);
      reply(bytes ? std::move(*bytes) : std::string());
    });
    return;
  }
  if (method == nolt_inspector::kFingerprintExecutablesMethod) {
    auto request = nolt_inspector::decodeFingerprintRequest(payload);
    if (!request) return reply(std::string());
    fingerprintQueue_.async([this, request = std::move(*request), reply = std::move(reply)] {
      const std::vector<std::string> paths(request.executable_paths().begin(), request.executable_paths().end());
      const auto answer = fingerprints_.fingerprintBatch(paths, request.force_read(), request.include_identity());
      auto bytes = nolt_wire::encode_checked(answer, nolt_inspector::kMaxHelperReplyBytes);
      reply(bytes ? std::move(*bytes) : std::string());
    });
    return;
  }
  reply(std::string());
}

int serveInheritedSocket(int fd, const std::optional<nolt_shared::PeerRequirement>& requirement, HelperRoots roots) {
  using nolt_platform::LogLevel;
  if (!requirement) {
    nolt_platform::log(LogLevel::fault, kLogSubsystem, kLogCategory,
                       "No identity requirement to authenticate the application");
    ::close(fd);
    return 1;
  }
  nolt_platform::ipc::IpcRuntime runtime(2);
  // Made after the runtime and ended before it: its queued replies hold the
  // connection, which must go while the runtime still serves it.
  auto service = std::make_unique<InventoryHelperService>(std::move(roots));
  nolt_platform::ipc::PeerPolicy policy;
  policy.allowedUids = {static_cast<std::uint32_t>(::getuid())};
  policy.requirement = *requirement;
  policy.procRoot = "/proc";
  auto connection = nolt_platform::ipc::adoptSocket(
      runtime, fd, policy, {nolt_inspector::kMaxHelperRequestBytes, nolt_inspector::kMaxHelperReplyBytes});
  if (!connection) {
    nolt_platform::log(LogLevel::error, kLogSubsystem, kLogCategory, "Refused the peer: " + connection.error().message);
    return 1;
  }
  std::promise<void> ended;
  auto endedFuture = ended.get_future();
  auto endedOnce = std::make_shared<std::once_flag>();
  nolt_platform::ipc::ConnectionHandlers handlers;
  handlers.onCall = [service = service.get()](const std::shared_ptr<nolt_platform::ipc::Connection>&,
                                              std::uint8_t method, std::string payload,
                                              nolt_platform::ipc::Reply reply) {
    auto shared = std::make_shared<nolt_platform::ipc::Reply>(std::move(reply));
    service->handleCall(method, std::move(payload), [shared](std::string bytes) { shared->send(std::move(bytes)); });
  };
  handlers.onEnded = [&ended, endedOnce](const std::shared_ptr<nolt_platform::ipc::Connection>&) {
    std::call_once(*endedOnce, [&ended] { ended.set_value(); });
  };
  (*connection)->start(std::move(handlers));
  // The peer closing the socket is the end of the helper's work.
  endedFuture.wait();
  service.reset();
  connection->reset();
  runtime.stop();
  return 0;
}

}  // namespace nolt_helper
