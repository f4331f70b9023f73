#pragma once

// The inventory helper's service: one object shared by every connection, with
// a serial queue for inventories and one for fingerprints, each owning the
// cache it fills, so a slow inventory never delays fingerprints. Requests are
// checked on the caller's thread; refused ones are answered at once with
// empty bytes, the helper's only refusal.

#include <cstdint>
#include <functional>
#include <string>

#include "nolt/v1/observation.pb.h"
#include "platform/code_signing/code_signing.h"
#include "platform/inspector/executable_fingerprints.h"
#include "platform/inspector/executable_inspector.h"
#include "platform/inspector/helper_protocol.h"
#include "shared/queue/serial_queue.h"

namespace nolt_helper {

struct HelperRoots {
  std::string procRoot = "/proc";
  std::string packageDb = "/var/lib/dpkg";
  std::string fsRoot = "/";
};

class InventoryHelperService {
 public:
  using ReplyFn = std::function<void(std::string)>;

  explicit InventoryHelperService(HelperRoots roots = {});
  // Runs the work already queued, then stops both queues.
  ~InventoryHelperService() = default;

  // Serves one call; `reply` is called exactly once, maybe on another thread.
  void handleCall(std::uint8_t method, std::string payload, ReplyFn reply);

  // Collects one inventory on the calling thread (the collect queue's work).
  nolt::v1::HostInventory collect(nolt_inspector::InventoryKind kind);

 private:
  const HelperRoots roots_;
  nolt_platform::CodeSigning signing_;
  nolt_inspector::ExecutableInspector inspector_;
  nolt_inspector::ExecutableFingerprints fingerprints_;
  // Last, so that they stop before what their work touches goes.
  nolt_shared::SerialQueue queue_{"org.nolt.inventory-helper.collect"};
  nolt_shared::SerialQueue fingerprintQueue_{"org.nolt.inventory-helper.fingerprint"};
};

// Serves the helper protocol on the inherited socket `fd` until the peer
// closes it. Without a requirement (the helper cannot tell who its peer must
// be) logs the fault and serves nothing. Returns the process exit status.
int serveInheritedSocket(int fd, const std::optional<nolt_shared::PeerRequirement>& requirement,
                         HelperRoots roots = {});

}  // namespace nolt_helper
