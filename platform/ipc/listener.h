#pragma once

// Accepts connections on a Unix stream socket and hands on only those whose
// peer passes the peer check and fits the serving bounds; any other is closed
// before a byte is read, and said in the log (rate-limited).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/peer_check.h"
#include "platform/ipc/serving_budget.h"
#include "shared/base/result.h"

namespace nolt_platform::ipc {

struct ListenerConfig {
  // The socket file. Its folder is made (0755) when missing and must belong
  // to this process's user and not be writable by others.
  std::string socketPath;
  // Owner of the socket file (mode 0600).
  std::uint32_t socketOwner = 0;
  PeerPolicy peerPolicy;
  // What the accepted connections may hold, and their frames' deadline.
  ServingLimits limits;
  // Log lines about refused peers and closed connections go under this
  // subsystem, category "IPC".
  std::string logSubsystem = "org.nolt";
};

class Listener {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<Connection>)>;

  // Binds the socket and starts accepting; `onAccepted` receives each checked
  // connection, not yet started, on a runtime thread. Fails when the folder
  // or the socket cannot be set up as above.
  static nolt_shared::Result<std::unique_ptr<Listener>, IpcError> listen(IpcRuntime& runtime, ListenerConfig config,
                                                                         AcceptHandler onAccepted);

  // Stops accepting and removes the socket file; a peer being checked at
  // that moment may still be handed on.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Connections refused so far (by the peer check or the bounds).
  std::uint64_t refusedCount() const;

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nolt_platform::ipc
