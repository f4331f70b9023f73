#pragma once

// The network filter's side of its link with the application: the listener,
// registration of the one application connection, who may call what, the
// file session, and publishing flow events and enforcement reports to the
// registered connection.
//
// Threads: calls arrive on each connection's serial order (IPC runtime
// threads); the file session runs on the file queue; publishers may be called
// from any thread. Lock order: registration before state; the state lock is
// held only to read or write the registered connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/files/endpoint_security_monitor.h"
#include "extension/server/enforcement_endpoint.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "schema/wire_limits.h"
#include "shared/file_buffer/file_observation_buffer.h"
#include "shared/queue/queue.h"

namespace nolt_extension {

// The packet filter's saved on/off setting as the server reaches it.
class FilterSwitch {
 public:
  virtual ~FilterSwitch() = default;
  virtual bool filterEnabled() = 0;
  // Saves and applies it; false when that failed (then nothing changed).
  virtual bool setFilterEnabled(bool enabled) = 0;
};

// Counts the messages a connection would not take and says so in the log at
// most once an interval, with how many went undelivered since the last line:
// a window too busy to read a burst would otherwise get a line per event.
// Thread-safe.
class UndeliveredLog {
 public:
  static constexpr std::int64_t kIntervalMs = 10000;

  // `lead`: the line's start, e.g. "Failed to publish flow metadata: ".
  explicit UndeliveredLog(std::string lead) : lead_(std::move(lead)) {}

  // A send that failed with `code` at `nowMs` (a monotonic clock): the line
  // to log now, or nothing while the interval since the last one runs.
  std::optional<std::string> failed(int code, std::int64_t nowMs);
  // A send that went through: the line for failures not yet told, once the
  // interval since the last line has passed.
  std::optional<std::string> delivered(std::int64_t nowMs);
  // Every failure counted, told or not.
  std::uint64_t total() const { return total_.load(); }

 private:
  std::optional<std::string> lineLocked(std::int64_t nowMs);

  const std::string lead_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> untold_{0};
  std::atomic<std::uint64_t> total_{0};
  int code_ = 0;
  std::optional<std::int64_t> lastLineMs_;
};

// Each message to the application goes out as one frame.
static_assert(nolt_platform::ipc::kMaxPayloadBytes == nolt_wire::kMaxMessageBytes);

class FlowIPCServer : public std::enable_shared_from_this<FlowIPCServer> {
 public:
  using ConnectionRef = std::shared_ptr<nolt_platform::ipc::Connection>;

  // A file session ends this long after its latest read.
  static constexpr std::int64_t kFileSessionTimeoutMs = 15000;
  // The largest message sent to the application.
  static constexpr std::size_t kMaxOutgoingBytes = nolt_wire::kMaxMessageBytes;

  struct Dependencies {
    nolt_platform::ipc::IpcRuntime& runtime;
    EnforcementEndpoint& enforcement;
    EndpointSecurityMonitor& monitor;
    nolt_shared::Queue& fileQueue;         // "org.nolt.file-session"
    FilterSwitch* filterSwitch = nullptr;  // nothing: the setting call is refused
  };

  struct ListenConfig {
    // Where to listen; nothing: no listener.
    std::optional<std::string> socketPath;
    // The requirement the application must meet; nothing: no listener.
    std::optional<std::string> peerRequirement;
    // Owner of the socket file; the users whose processes may connect are
    // root and this one.
    std::uint32_t socketUser = 0;
  };

  static std::shared_ptr<FlowIPCServer> create(Dependencies deps);
  ~FlowIPCServer();

  // Starts the listener; a no-op while one runs. Returns whether one runs.
  bool start(const ListenConfig& config);

  // Serves an accepted connection (the listener calls it; tests hand it
  // loopback connections).
  void accept(const ConnectionRef& connection);

  // The operations, with the connection they arrived on (`current`; nothing
  // when a call did not come over a connection).
  void registerClient(const ConnectionRef& current, nolt_platform::ipc::Reply reply);
  void readFileEvents(const ConnectionRef& current, bool enabled, bool reset, nolt_platform::ipc::Reply reply);
  void controlEnforcement(const ConnectionRef& current, std::string bytes, nolt_platform::ipc::Reply reply);
  void applyEnforcementPolicy(const ConnectionRef& current, std::string bytes, nolt_platform::ipc::Reply reply);
  void connectionEnded(const ConnectionRef& ended);
  // Reads (nothing) or saves (a bool) the filter's on/off setting.
  void filterEnabled(std::string_view payload, nolt_platform::ipc::Reply reply);

  // Sends to the registered application; drops what cannot be serialised, is
  // over 1 MiB or finds no registered connection. Never blocks.
  void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event);
  void publishEnforcementReport(std::string bytes);

  // Queues, on the file queue, the end of the file session when `connection` owns it.
  void endFileSessionOf(const ConnectionRef& connection);

  // Flow events a registered connection would not take (its send queue was
  // full or it had ended); the log tells them at most once an interval.
  std::uint64_t undeliveredFlowEvents() const { return flowFailures_.total(); }

  // For tests.
  ConnectionRef registeredConnection() const;

 private:
  explicit FlowIPCServer(Dependencies deps);

  void dispatch(const ConnectionRef& from, std::uint8_t method, std::string payload, nolt_platform::ipc::Reply reply);
  void readFileEventsOnQueue(const ConnectionRef& caller, bool enabled, bool reset, nolt_platform::ipc::Reply& reply);
  void stopFileSession();
  void renewExpiry();
  void publish(std::uint8_t method, std::string bytes, UndeliveredLog& failures);
  // Ends a connection for a call it may not make, said in the log.
  void closeBadCaller(const ConnectionRef& from, const std::string& why);

  Dependencies deps_;
  mutable std::mutex stateLock_;  // guards connection_
  ConnectionRef connection_;
  std::mutex registration_;
  std::mutex listenerLock_;  // guards listener_
  std::unique_ptr<nolt_platform::ipc::Listener> listener_;
  nolt_platform::LogRateLimit badCalls_{nolt_platform::ipc::kPeerLogLinesPerWindow,
                                        nolt_platform::ipc::kPeerLogWindowMs};
  UndeliveredLog flowFailures_{"Failed to publish flow metadata: "};
  UndeliveredLog reportFailures_{"Failed to publish drop counts: "};

  // File session; touched only on the file queue.
  ConnectionRef fileOwner_;
  std::shared_ptr<nolt_shared::FileObservationBuffer> fileBuffer_;
  std::optional<nolt_shared::Queue::TimerId> expiry_;
};

}  // namespace nolt_extension
