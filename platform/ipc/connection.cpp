/*
 * Carries framed calls, replies and one-way messages over a Unix stream socket. Senders on any
 * thread append encoded frames to a bounded queue under the mutex, and writeMore drains it on the
 * connection's strand. readMore feeds received bytes to the FrameReader and passes finished frames
 * to handleFrame, which runs a handler or the callback waiting for that reply. connectTo,
 * adoptSocket and adoptChildSocket check the peer before they make a Connection; start must follow
 * for anything to be read. Failures and invalidate() lead to end(), which closes the socket and
 * answers open calls with an error.
 */
#include "platform/ipc/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "platform/ipc/frame.h"
#include "platform/ipc/runtime_impl.h"

namespace nolt_platform::ipc {

using nolt_shared::err;
using nolt_shared::Result;

namespace {

// Bytes asked of the socket per read; a frame may span many reads.
constexpr std::size_t kReadChunkBytes = 64 << 10;

// The socket errors that mean the other end went away.
EndReason endReasonOf(const asio::error_code& ec) {
  // Other errors, such as the operation_aborted that closing our own socket causes, count as
  // invalidated.
  const bool peerGone = ec == asio::error::eof || ec == asio::error::connection_reset ||
                        ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
  return peerGone ? EndReason::interrupted : EndReason::invalidated;
}

IpcError invalidatedError() { return {IpcError::Code::invalidated, "the connection was invalidated"}; }

std::size_t queuedCost(const std::string& bytes) { return bytes.size() + Connection::kQueuedFrameOverheadBytes; }

}  // namespace

IpcRuntime::IpcRuntime(int threads) : impl_(std::make_unique<Impl>(threads)) {
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

IpcRuntime::~IpcRuntime() { stop(); }

// io.stop() makes run() return with handlers still queued, and those no longer run. The joinable()
// check lets the destructor call this again after an explicit stop. It must not be called from a
// runtime thread, since a thread cannot join itself.
void IpcRuntime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

struct Connection::State {
  State(IpcRuntime& runtime, FrameLimits frameLimits, std::shared_ptr<ServingBudget> servingBudget)
      : strand(asio::make_strand(runtime.impl().io)),
        socket(strand),
        limits(frameLimits),
        reader(frameLimits.incoming + kFrameHeaderBytes),
        budget(std::move(servingBudget)),
        holdsSlot(budget != nullptr),
        deadline(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::local::stream_protocol::socket socket;
  const FrameLimits limits;
  FrameReader reader;
  std::vector<char> readBuffer = std::vector<char>(kReadChunkBytes);
  ConnectionHandlers handlers;
  // Strand only: the listener's bounds and this connection's share of them.
  const std::shared_ptr<ServingBudget> budget;
  // True while this connection still counts against the budget; it makes the release happen once.
  bool holdsSlot;
  std::size_t charged = 0;
  asio::steady_timer deadline;
  bool deadlineArmed = false;
  // Raised whenever the deadline is armed or cleared, so a timer handler that was already queued
  // can tell that it is out of date.
  std::uint64_t deadlineGeneration = 0;

  std::mutex mutex;  // guards everything below
  bool ended = false;
  bool invalidated = false;  // asked to end; the end itself runs on the strand
  EndReason endReason = EndReason::invalidated;
  // True while a write chain runs on the strand. It is set and cleared under the same lock as the
  // queue, so two writes never overlap and no frame is left without a writer.
  bool writing = false;
  struct Queued {
    std::string bytes;
    bool callOrReply = false;
  };
  std::deque<Queued> queue;
  std::size_t queuedBytes = 0;  // with each frame's overhead
  std::size_t queuedCalls = 0;  // calls and replies
  // Strand only: what the write in flight hands the socket, from the front.
  std::vector<asio::const_buffer> inFlight;
  std::uint32_t nextId = 1;
  // Callbacks of calls not yet answered, by call id. Whoever removes an entry under the lock must
  // run it, which is what keeps a call from being answered twice.
  std::map<std::uint32_t, std::function<void(Result<std::string, IpcError>)>> pending;
};

// Takes over `fd`. If the socket cannot adopt it, the descriptor is closed here and the connection
// is born ended, which start() then reports through onEnded.
Connection::Connection(IpcRuntime& runtime, int fd, PeerCredentials peer, FrameLimits limits,
                       std::shared_ptr<ServingBudget> budget)
    : state_(std::make_unique<State>(runtime, limits, std::move(budget))), peer_(std::move(peer)) {
  asio::error_code ec;
  state_->socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    state_->ended = true;
  }
}

Connection::~Connection() { releaseBudget(); }

// Gives back the bytes charged and the connection's slot. Both end() and the destructor call it,
// the latter for a connection that was never ended; holdsSlot turns the second call into a no-op.
void Connection::releaseBudget() {
  if (!state_->budget || !state_->holdsSlot) return;
  state_->holdsSlot = false;
  (void)state_->budget->recharge(peer_.uid, state_->charged, 0);
  state_->charged = 0;
  state_->budget->giveConnection(peer_.uid);
}

void Connection::closeBadPeer(const std::string& why, bool overBounds) {
  if (state_->budget) state_->budget->logClosed(peer_, why, overBounds);
  end(EndReason::invalidated);
}

// Moves this connection's charge to the bytes the reader now holds of an unfinished frame, and
// keeps the deadline in step. More bytes of the same frame do not extend the deadline; finishing a
// frame restarts it for the next one already begun. Returns false once the connection has been
// closed, and the caller must then stop reading.
bool Connection::trackUnfinished(bool framesFinished) {
  State& st = *state_;
  if (!st.budget) return true;
  const std::size_t unfinished = st.reader.unfinishedBytes();
  if (unfinished != st.charged) {
    if (!st.budget->recharge(peer_.uid, st.charged, unfinished)) {
      closeBadPeer("a frame of " + std::to_string(unfinished) + " bytes is over what unfinished frames may hold now",
                   /*overBounds=*/true);
      return false;
    }
    st.charged = unfinished;
  }
  // Each frame gets the whole time from its first byte.
  if (framesFinished || unfinished == 0) {
    st.deadlineArmed = false;
    ++st.deadlineGeneration;
    st.deadline.cancel();
  }
  if (unfinished > 0 && !st.deadlineArmed) armFrameDeadline();
  return true;
}

void Connection::armFrameDeadline() {
  State& st = *state_;
  st.deadlineArmed = true;
  const std::uint64_t generation = ++st.deadlineGeneration;
  st.deadline.expires_after(std::chrono::milliseconds(st.budget->limits().frameDeadlineMs));
  st.deadline.async_wait(asio::bind_executor(
      st.strand, [weak = std::weak_ptr<Connection>(shared_from_this()), generation](asio::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || generation != self->state_->deadlineGeneration || !self->isValid()) return;
        self->closeBadPeer(
            "a frame was not finished within " + std::to_string(self->state_->budget->limits().frameDeadlineMs) + " ms",
            /*overBounds=*/true);
      }));
}

// Returns two null pointers when the socket pair cannot be made. `secondLimits` applies to the
// second end alone.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> Connection::loopbackPair(IpcRuntime& runtime,
                                                                                             PeerCredentials first,
                                                                                             PeerCredentials second,
                                                                                             FrameLimits secondLimits) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  // Each end sees the other's credentials.
  std::shared_ptr<Connection> a(new Connection(runtime, fds[0], std::move(second)));
  std::shared_ptr<Connection> b(new Connection(runtime, fds[1], std::move(first), secondLimits));
  return {a, b};
}

// Handlers are stored on the strand before the first read, so no frame can arrive without them. If
// the connection ended earlier, end() found no onEnded to call, so it is called here instead.
void Connection::start(ConnectionHandlers handlers) {
  auto self = shared_from_this();
  asio::post(state_->strand, [self, handlers = std::move(handlers)]() mutable {
    self->state_->handlers = std::move(handlers);
    bool ended;
    {
      std::lock_guard lock(self->state_->mutex);
      ended = self->state_->ended;
    }
    if (ended) {
      if (self->state_->handlers.onEnded) self->state_->handlers.onEnded(self);
      return;
    }
    self->readMore();
  });
}

EndReason Connection::endReason() const {
  std::lock_guard lock(state_->mutex);
  return state_->endReason;
}

bool Connection::isValid() const {
  std::lock_guard lock(state_->mutex);
  return !state_->ended && !state_->invalidated;
}

Result<void, IpcError> Connection::enqueue(std::string bytes, FrameKind kind) {
  // Calls and one-way frames must leave kReplyReserveBytes free, so replies still fit when they
  // have filled their share. Replies may therefore push queuedBytes past the smaller room; testing
  // that first keeps the unsigned subtraction from wrapping.
  const std::size_t room = kind == FrameKind::reply ? kMaxQueuedBytes : kMaxQueuedBytes - kReplyReserveBytes;
  const bool callOrReply = kind != FrameKind::oneWay;
  const std::size_t cost = queuedCost(bytes);
  bool startWriting = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->invalidated) return err(invalidatedError());
    if (state_->queuedBytes > room || room - state_->queuedBytes < cost ||
        (callOrReply && state_->queuedCalls >= kMaxQueuedCallFrames)) {
      return err(IpcError{IpcError::Code::queueFull, "the send queue is full"});
    }
    state_->queuedBytes += cost;
    if (callOrReply) ++state_->queuedCalls;
    state_->queue.push_back({std::move(bytes), callOrReply});
    // The sender that finds `writing` false starts the chain. Later senders just append, and the
    // running chain picks their frames up.
    startWriting = !std::exchange(state_->writing, true);
  }
  // Inline when already on this connection's strand (a reply from its handler).
  if (startWriting) asio::dispatch(state_->strand, [self = shared_from_this()] { self->writeMore(); });
  return {};
}

Result<void, IpcError> Connection::sendOneWay(std::uint8_t method, std::string payload) {
  if (payload.size() > state_->limits.outgoing) {
    return err(IpcError{IpcError::Code::tooLarge, "the message is over the connection's limit"});
  }
  return enqueue(encodeFrame({FrameKind::oneWay, 0, method, std::move(payload)}), FrameKind::oneWay);
}

// The callback can run before this returns, on the caller's thread, when the payload is too large
// or the frame cannot be queued. Otherwise it runs on the strand, with the reply or with the error
// from end().
void Connection::call(std::uint8_t method, std::string payload,
                      std::function<void(Result<std::string, IpcError>)> onReply) {
  if (payload.size() > state_->limits.outgoing) {
    onReply(err(IpcError{IpcError::Code::tooLarge, "the message is over the connection's limit"}));
    return;
  }
  std::uint32_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      onReply(err(invalidatedError()));
      return;
    }
    id = state_->nextId++;
    // Registered before the frame is queued, because the reply can arrive on another thread before
    // enqueue returns.
    state_->pending.emplace(id, std::move(onReply));
  }
  if (auto queued = enqueue(encodeFrame({FrameKind::call, id, method, std::move(payload)}), FrameKind::call); !queued) {
    std::function<void(Result<std::string, IpcError>)> callback;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->pending.find(id);
      if (it == state_->pending.end()) return;  // ended meanwhile: already answered
      callback = std::move(it->second);
      state_->pending.erase(it);
    }
    callback(err(queued.error()));
  }
}

void Connection::invalidate() {
  {
    // From now on nothing is sent and no further frame is handled.
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
  }
  // Posted, not run inline, so callbacks and onEnded do not run inside the caller's own call.
  asio::post(state_->strand, [self = shared_from_this()] { self->end(EndReason::invalidated); });
}

void Connection::writeMore() {
  std::vector<asio::const_buffer>& buffers = state_->inFlight;
  buffers.clear();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->queue.empty()) {
      state_->writing = false;
      return;
    }
    std::size_t bytes = 0;
    // Several frames go out in one write. The byte limit is tested before a frame is added, so the
    // last one may overshoot it and a frame larger than the limit is still sent.
    for (auto it = state_->queue.begin();
         it != state_->queue.end() && buffers.size() < kMaxFramesPerWrite && bytes < kMaxBytesPerWrite; ++it) {
      buffers.push_back(asio::buffer(it->bytes));
      bytes += it->bytes.size();
    }
  }
  // Only this strand pops the queue, and appending leaves the frames already
  // queued where they are, so the buffers stay valid while they are written.
  asio::async_write(state_->socket, buffers,
                    asio::bind_executor(state_->strand, [self = shared_from_this()](asio::error_code ec, std::size_t) {
                      if (ec) return self->end(endReasonOf(ec));
                      {
                        State& st = *self->state_;
                        std::lock_guard lock(st.mutex);
                        // async_write succeeds only after all buffers are written, so exactly the
                        // frames in inFlight leave the queue. Their cost is given back now, not
                        // when the write began, so bytes in flight still count against the queue
                        // limit.
                        for (std::size_t i = 0; i < st.inFlight.size(); ++i) {
                          st.queuedBytes -= queuedCost(st.queue.front().bytes);
                          if (st.queue.front().callOrReply) --st.queuedCalls;
                          st.queue.pop_front();
                        }
                      }
                      self->writeMore();
                    }));
}

void Connection::readMore() {
  state_->socket.async_read_some(
      asio::buffer(state_->readBuffer),
      asio::bind_executor(state_->strand, [self = shared_from_this()](asio::error_code ec, std::size_t n) {
        if (ec) return self->end(endReasonOf(ec));
        if (auto fed = self->state_->reader.feed(std::string_view(self->state_->readBuffer.data(), n)); !fed) {
          return self->closeBadPeer(fed.error());
        }
        bool finished = false;
        while (auto frame = self->state_->reader.next()) {
          // A handler may have ended or invalidated the connection; frames already received after
          // that one are dropped.
          if (!self->isValid()) return;
          finished = true;
          self->handleFrame(std::move(*frame));
        }
        // The next read is asked for only after these frames are handled and charged, so a slow
        // handler holds back reading.
        if (self->isValid() && self->trackUnfinished(finished)) self->readMore();
      }));
}

void Connection::handleFrame(Frame frame) {
  auto self = shared_from_this();
  switch (frame.kind) {
    case FrameKind::call:
      if (state_->handlers.onCall) {
        state_->handlers.onCall(self, frame.method, std::move(frame.payload), Reply(self, frame.id, frame.method));
      }
      return;
    case FrameKind::oneWay:
      if (state_->handlers.onOneWay) state_->handlers.onOneWay(self, frame.method, std::move(frame.payload));
      return;
    case FrameKind::reply: {
      std::function<void(Result<std::string, IpcError>)> callback;
      {
        std::lock_guard lock(state_->mutex);
        auto it = state_->pending.find(frame.id);
        if (it != state_->pending.end()) {
          // Taken out under the lock but run after it is released, since the callback may send or
          // call on this connection and needs the same mutex.
          callback = std::move(it->second);
          state_->pending.erase(it);
        }
      }
      // A reply nobody asked for is a bad frame.
      if (!callback) return closeBadPeer("a reply to call " + std::to_string(frame.id) + " that was never made");
      callback(std::move(frame.payload));
      return;
    }
  }
}

// Runs its body once; later calls return at the `ended` check. Open calls are answered before
// onEnded, so by then the owner has heard about those calls.
void Connection::end(EndReason reason) {
  decltype(state_->pending) pending;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->ended = true;
    // An end this side asked for stays an invalidation, whatever the socket
    // reported meanwhile.
    state_->endReason = state_->invalidated ? EndReason::invalidated : reason;
    // The queue stays: a write still in flight may be reading its front.
    pending.swap(state_->pending);
  }
  asio::error_code ignored;
  state_->socket.shutdown(asio::socket_base::shutdown_both, ignored);
  state_->socket.close(ignored);
  state_->deadline.cancel();
  releaseBudget();
  for (auto& [id, callback] : pending) callback(err(invalidatedError()));
  if (state_->handlers.onEnded) state_->handlers.onEnded(shared_from_this());
}

Reply::Reply(std::weak_ptr<Connection> connection, std::uint32_t id, std::uint8_t method)
    : connection_(std::move(connection)), id_(id), method_(method), sent_(std::make_shared<bool>(false)) {}

// sent_ is shared by copies of this Reply, so one answer goes out among them. The chance is used
// up before the checks: after a payload that is too large, a second, smaller send also returns
// false.
bool Reply::send(std::string payload) {
  if (!sent_ || *sent_) return false;
  *sent_ = true;
  auto connection = connection_.lock();
  if (!connection || payload.size() > connection->state_->limits.outgoing) return false;
  return connection->enqueue(encodeFrame({FrameKind::reply, id_, method_, std::move(payload)}), FrameKind::reply).ok();
}

Result<std::shared_ptr<Connection>, IpcError> connectTo(IpcRuntime& runtime, const std::string& path,
                                                        const PeerPolicy& policy) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null
  // after the copy. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return err(IpcError{IpcError::Code::system, "socket path too long: " + path});
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(IpcError{IpcError::Code::system, std::strerror(errno)});
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error text is built before close, which may change errno.
    IpcError e{IpcError::Code::system, path + ": " + std::strerror(errno)};
    ::close(fd);
    return err(e);
  }
  auto peer = checkSocketPeer(fd, policy);
  if (!peer) {
    ::close(fd);
    return err(IpcError{IpcError::Code::refused, peer.error()});
  }
  return std::shared_ptr<Connection>(new Connection(runtime, fd, std::move(*peer)));
}

// Owns `fd` from the call on: it is closed when the peer is refused and passes to the Connection
// otherwise.
Result<std::shared_ptr<Connection>, IpcError> adoptSocket(IpcRuntime& runtime, int fd, const PeerPolicy& policy,
                                                          FrameLimits limits) {
  if (fd < 0) return err(IpcError{IpcError::Code::system, "no socket to adopt"});
  auto peer = checkSocketPeer(fd, policy);
  if (!peer) {
    ::close(fd);
    return err(IpcError{IpcError::Code::refused, peer.error()});
  }
  return std::shared_ptr<Connection>(new Connection(runtime, fd, std::move(*peer), limits));
}

// Judges the peer by the pid and pidfd given, not by asking the socket. `fd` is closed on refusal
// as in adoptSocket, but `pidfd` is not closed here.
Result<std::shared_ptr<Connection>, IpcError> adoptChildSocket(IpcRuntime& runtime, int fd, std::int32_t pid, int pidfd,
                                                               const PeerPolicy& policy, FrameLimits limits) {
  if (fd < 0) return err(IpcError{IpcError::Code::system, "no socket to adopt"});
  auto peer = checkChildPeer(pid, pidfd, policy);
  if (!peer) {
    ::close(fd);
    return err(IpcError{IpcError::Code::refused, peer.error()});
  }
  return std::shared_ptr<Connection>(new Connection(runtime, fd, std::move(*peer), limits));
}

}  // namespace nolt_platform::ipc
