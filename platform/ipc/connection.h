#pragma once

// Local IPC: a connection between two executables over a Unix stream socket,
// the runtime whose threads serve every connection, a listener that accepts
// only checked peers, and a client that checks its server likewise.
//
// Each connection has its own serial order: its incoming calls and one-way
// frames, and its end, reach the handlers one at a time, in arrival order, on
// a runtime thread; different connections may be served at once. Sends never
// block: a frame joins a queue bounded in bytes, and a full queue is a
// delivery error.
// Every member function is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/frame.h"
#include "platform/ipc/peer_check.h"
#include "platform/ipc/serving_budget.h"
#include "shared/base/result.h"

namespace nolt_platform::ipc {

// A delivery failure. Its domain and code are what a log line may show.
struct IpcError {
  enum class Code : int { queueFull = 1, invalidated = 2, tooLarge = 3, refused = 4, system = 5 };
  Code code = Code::system;
  std::string message;

  static constexpr const char* kDomain = "org.nolt.ipc";
};

class IpcRuntime;
class Connection;

// The largest payloads a connection takes and sends; a larger incoming length
// ends the connection before anything is allocated for it.
struct FrameLimits {
  std::size_t incoming = kMaxPayloadBytes;
  std::size_t outgoing = kMaxPayloadBytes;
};

// The answer to one incoming call. The handler must send it exactly once;
// later sends are ignored. Move-only.
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Sends `payload` as the reply. Returns false when this reply was already
  // sent, or when the connection could not take it.
  bool send(std::string payload);

 private:
  friend class Connection;
  Reply(std::weak_ptr<Connection> connection, std::uint32_t id, std::uint8_t method);

  std::weak_ptr<Connection> connection_;
  std::uint32_t id_ = 0;
  std::uint8_t method_ = 0;
  std::shared_ptr<bool> sent_;
};

// How a connection ended. `interrupted`: the other end went away (it closed
// its socket, or its process ended), so the peer may be back later.
// `invalidated`: this end ended it (invalidate(), a bad or oversized frame,
// a socket that never worked), and the connection can never be used again.
enum class EndReason { invalidated, interrupted };

struct ConnectionHandlers {
  std::function<void(const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload, Reply reply)> onCall;
  std::function<void(const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload)> onOneWay;
  // Called once, when the connection ends for any reason (invalidate(), the
  // peer closing, a bad frame); endReason() then tells which.
  std::function<void(const std::shared_ptr<Connection>&)> onEnded;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection's send queue holds before a send is a delivery error,
  // each frame counted with its bookkeeping: the events a peer busy for a
  // while falls behind on are small (a flow event is a few hundred bytes),
  // so a burst of tens of thousands of them waits here, where a count of
  // frames would refuse them long before the memory they take mattered.
  static constexpr std::size_t kMaxQueuedBytes = 16u << 20;
  // What keeping one queued frame costs beside its bytes: its string, its
  // slot in the queue and the allocator's header.
  static constexpr std::size_t kQueuedFrameOverheadBytes = 64;
  // Room one-way frames and calls leave to replies: a peer slow to read a
  // flood of events still gets the answers to its own calls, which it alone
  // can send more of.
  static constexpr std::size_t kReplyReserveBytes = 4u << 20;
  // Calls and replies queued at once. Replies come at the pace of the peer's
  // calls, so a peer that calls without reading holds this many small frames
  // at most, not a queue's worth.
  static constexpr std::size_t kMaxQueuedCallFrames = 1024;
  // The most one write hands the socket: queued frames go out together, not
  // one system call each.
  static constexpr std::size_t kMaxFramesPerWrite = 64;
  static constexpr std::size_t kMaxBytesPerWrite = 256u << 10;

  ~Connection();

  // Two connected ends in this process; each sees the other's injected
  // credentials as its peer. For tests.
  static std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> loopbackPair(
      IpcRuntime& runtime, PeerCredentials first, PeerCredentials second, FrameLimits secondLimits = {});

  // Starts reading; the handlers are called from now on. Call once.
  void start(ConnectionHandlers handlers);

  // The checked (or injected) credentials of the other end.
  const PeerCredentials& peer() const { return peer_; }

  // Queues a one-way frame. Fails on a payload over kMaxPayloadBytes, a full
  // queue or an ended connection.
  nolt_shared::Result<void, IpcError> sendOneWay(std::uint8_t method, std::string payload);

  // Sends a call; `onReply` is called exactly once, with the reply's payload
  // or with the error that ended the call (on a runtime thread).
  void call(std::uint8_t method, std::string payload,
            std::function<void(nolt_shared::Result<std::string, IpcError>)> onReply);

  // Ends the connection: nothing more is read or sent, pending calls fail.
  void invalidate();
  bool isValid() const;
  // How the connection ended; `invalidated` while it has not ended.
  EndReason endReason() const;

 private:
  friend class Reply;
  friend class Listener;
  friend nolt_shared::Result<std::shared_ptr<Connection>, IpcError> connectTo(IpcRuntime&, const std::string&,
                                                                              const PeerPolicy&);
  friend nolt_shared::Result<std::shared_ptr<Connection>, IpcError> adoptSocket(IpcRuntime&, int, const PeerPolicy&,
                                                                                FrameLimits);
  friend nolt_shared::Result<std::shared_ptr<Connection>, IpcError> adoptChildSocket(IpcRuntime&, int, std::int32_t,
                                                                                     int, const PeerPolicy&,
                                                                                     FrameLimits);
  struct State;

  // `budget`: a listener's, whose bounds this connection keeps (its slot,
  // already taken, and the bytes of its unfinished frame) and whose log it
  // tells why it closed; nothing: unbounded and silent.
  Connection(IpcRuntime& runtime, int fd, PeerCredentials peer, FrameLimits limits = {},
             std::shared_ptr<ServingBudget> budget = nullptr);
  nolt_shared::Result<void, IpcError> enqueue(std::string bytes, FrameKind kind);
  // Keeps the unfinished frame within the budget and its deadline; false
  // when it ended the connection for it.
  bool trackUnfinished(bool framesFinished);
  void armFrameDeadline();
  // Logs why (a bad frame, or `overBounds`) and ends the connection.
  void closeBadPeer(const std::string& why, bool overBounds = false);
  void releaseBudget();
  void readMore();
  void writeMore();
  void handleFrame(struct Frame frame);
  void end(EndReason reason);

  std::unique_ptr<State> state_;
  const PeerCredentials peer_;
};

// The threads that serve connections and listeners. Destroying it ends every
// connection it serves and joins its threads.
class IpcRuntime {
 public:
  explicit IpcRuntime(int threads = 4);
  ~IpcRuntime();

  // Stops serving and joins the threads; no handler runs after it returns.
  // Connections and listeners may then be dropped in any order before the
  // runtime itself. Idempotent; never call it on a runtime thread.
  void stop();
  IpcRuntime(const IpcRuntime&) = delete;
  IpcRuntime& operator=(const IpcRuntime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the listener at `path` and checks the server against `policy`
// before anything is sent. The connection is not started.
nolt_shared::Result<std::shared_ptr<Connection>, IpcError> connectTo(IpcRuntime& runtime, const std::string& path,
                                                                     const PeerPolicy& policy);

// Takes the connected Unix stream socket `fd` (one end of a socketpair a
// parent handed down, or the parent's own end) and checks the process at its
// other end against `policy`. On success the connection owns `fd`; on failure
// `fd` is closed. The connection is not started.
nolt_shared::Result<std::shared_ptr<Connection>, IpcError> adoptSocket(IpcRuntime& runtime, int fd,
                                                                       const PeerPolicy& policy,
                                                                       FrameLimits limits = {});

// Takes the parent's end `fd` of a socket pair whose other end the child
// `pid` (held by `pidfd`) inherited, after checking that child against
// `policy`. On failure `fd` is closed.
nolt_shared::Result<std::shared_ptr<Connection>, IpcError> adoptChildSocket(IpcRuntime& runtime, int fd,
                                                                            std::int32_t pid, int pidfd,
                                                                            const PeerPolicy& policy,
                                                                            FrameLimits limits = {});

}  // namespace nolt_platform::ipc
