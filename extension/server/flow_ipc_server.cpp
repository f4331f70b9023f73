/*
 * Serves the application over a local socket, and sends flow events and enforcement reports back
 * to it. A connection let in by the listener goes through accept, and its calls reach dispatch,
 * which routes them by method number or closes the connection. One connection at a time is
 * registered; policy changes and file reads are checked against it, while the filter setting is
 * open to an unregistered peer. File reads hop to the file queue, which alone touches the
 * session's buffer, owner and timer. Callbacks hold the server weakly, so it must live in a
 * shared_ptr.
 */
#include "extension/server/flow_ipc_server.h"

#include <utility>

#include "platform/log/log.h"
#include "schema/wire_codec.h"
#include "shared/identity/peer_requirement.h"
#include "shared/protocol/flow_protocol.h"

namespace nolt_extension {

using nolt_platform::LogLevel;
using nolt_platform::ipc::Connection;
using nolt_platform::ipc::Reply;
using nolt_shared::FlowAppMethod;
using nolt_shared::FlowProviderMethod;

namespace {

constexpr const char* kSubsystem = "org.nolt.network-filter";
constexpr const char* kCategory = "IPC";

void logLine(LogLevel level, const std::string& text) { nolt_platform::log(level, kSubsystem, kCategory, text); }

// Holds a move-only reply in the copyable work a queue takes.
using SharedReply = std::shared_ptr<Reply>;

}  // namespace

// Uses new because the constructor is private, out of make_shared's reach. The handlers and timers
// depend on weak_from_this, which yields nothing unless a shared_ptr owns the server.
std::shared_ptr<FlowIPCServer> FlowIPCServer::create(Dependencies deps) {
  return std::shared_ptr<FlowIPCServer>(new FlowIPCServer(deps));
}

FlowIPCServer::FlowIPCServer(Dependencies deps) : deps_(deps) {}

FlowIPCServer::~FlowIPCServer() = default;

// Holds the listener lock throughout, so two starts at once cannot both listen. A failure leaves
// listener_ empty, and a later start tries again from the beginning.
bool FlowIPCServer::start(const ListenConfig& config) {
  std::lock_guard guard(listenerLock_);
  if (listener_) return true;
  if (!config.socketPath) {
    logLine(LogLevel::fault, "No socket path is configured");
    return false;
  }
  // A missing requirement and one that does not parse both end up as nothing here, and so give the
  // same fault.
  const auto requirement =
      config.peerRequirement ? nolt_shared::parsePeerRequirement(*config.peerRequirement) : std::nullopt;
  if (!requirement) {
    logLine(LogLevel::fault, "No identity requirement to authenticate the application");
    return false;
  }
  // Root is in the list whatever the configuration, and is not entered twice: a socketUser of 501
  // gives {0, 501}, a socketUser of 0 gives {0}.
  std::vector<std::uint32_t> allowed = {0};
  if (config.socketUser != 0) allowed.push_back(config.socketUser);
  nolt_platform::ipc::ListenerConfig listen;
  listen.socketPath = *config.socketPath;
  listen.socketOwner = config.socketUser;
  listen.peerPolicy = {allowed, *requirement, "/proc"};
  listen.logSubsystem = kSubsystem;
  // The server owns the listener, so a strong reference in the listener's callback would keep the
  // server alive through its own member.
  std::weak_ptr<FlowIPCServer> weak = weak_from_this();
  auto listener = nolt_platform::ipc::Listener::listen(deps_.runtime, listen, [weak](ConnectionRef c) {
    if (auto self = weak.lock()) self->accept(c);
  });
  if (!listener) {
    logLine(LogLevel::fault, "Cannot listen for the application: " + listener.error().message);
    return false;
  }
  listener_ = std::move(*listener);
  logLine(LogLevel::info, "Flow metadata socket listener started");
  return true;
}

void FlowIPCServer::accept(const ConnectionRef& connection) {
  std::weak_ptr<FlowIPCServer> weak = weak_from_this();
  nolt_platform::ipc::ConnectionHandlers handlers;
  handlers.onCall = [weak](const ConnectionRef& from, std::uint8_t method, std::string payload, Reply reply) {
    if (auto self = weak.lock()) self->dispatch(from, method, std::move(payload), std::move(reply));
  };
  // The application calls; it is never sent one-way frames by us to answer.
  handlers.onOneWay = [weak](const ConnectionRef& from, std::uint8_t method, std::string) {
    if (auto self = weak.lock()) {
      self->closeBadCaller(from, "a one-way frame (method " + std::to_string(method) + ") the filter does not take");
    } else {
      from->invalidate();
    }
  };
  handlers.onEnded = [weak](const ConnectionRef& ended) {
    if (auto self = weak.lock()) self->connectionEnded(ended);
  };
  connection->start(std::move(handlers));
}

// The filter setting is tried first. When there is no switch, or the payload is neither empty nor
// one valid bool, the call goes on to the switch below and ends in the close at the bottom.
void FlowIPCServer::dispatch(const ConnectionRef& from, std::uint8_t method, std::string payload, Reply reply) {
  // Any peer the listener let in may ask: the application saves this setting
  // before, and apart from, registering.
  if (method == static_cast<std::uint8_t>(nolt_shared::FilterSettingMethod::filterEnabled) && deps_.filterSwitch &&
      (payload.empty() || (payload.size() == 1 && nolt_shared::decodeBool(payload)))) {
    return filterEnabled(payload, std::move(reply));
  }
  // There is no default case: a number that matches no case drops out of the switch to the close
  // after it.
  switch (static_cast<FlowProviderMethod>(method)) {
    case FlowProviderMethod::registerClient: return registerClient(from, std::move(reply));
    case FlowProviderMethod::readFileEvents: {
      // The arguments are two bytes, enabled and then reset. The exact size is checked as well, so
      // trailing bytes are refused like missing ones.
      const auto enabled = nolt_shared::decodeBool(payload, 0);
      const auto reset = nolt_shared::decodeBool(payload, 1);
      if (payload.size() != 2 || !enabled || !reset) {
        return closeBadCaller(from, "call " + std::to_string(method) + " with arguments of the wrong shape");
      }
      return readFileEvents(from, *enabled, *reset, std::move(reply));
    }
    case FlowProviderMethod::controlEnforcement: return controlEnforcement(from, std::move(payload), std::move(reply));
    case FlowProviderMethod::applyEnforcementPolicy:
      return applyEnforcementPolicy(from, std::move(payload), std::move(reply));
  }
  closeBadCaller(from, "call " + std::to_string(method) + ", which the filter does not serve");
}

// Closes first and logs second, because the log is rate limited and the closing must not be. The
// admitted value is the number of lines held back before this one: 0 gives the plain line, 3 adds
// "(3 more like it left out)".
void FlowIPCServer::closeBadCaller(const ConnectionRef& from, const std::string& why) {
  from->invalidate();
  const auto admitted = badCalls_.admit(nolt_platform::logClockMs());
  if (!admitted) return;
  std::string line = "Closed a connection: " + nolt_platform::ipc::describePeer(from->peer()) + ": " + why;
  if (*admitted > 0) line += " (" + std::to_string(*admitted) + " more like it left out)";
  logLine(LogLevel::error, line);
}

// Needs deps_.filterSwitch to be set, which dispatch checks. The reply is two bools: whether the
// save worked, then the setting as it now stands; a plain read reports true for the first. The
// registration lock keeps another call's save from falling between this save and the reading back.
void FlowIPCServer::filterEnabled(std::string_view payload, Reply reply) {
  std::lock_guard registration(registration_);
  bool done = true;
  if (auto wanted = nolt_shared::decodeBool(payload)) done = deps_.filterSwitch->setFilterEnabled(*wanted);
  reply.send(nolt_shared::encodeBool(done) + nolt_shared::encodeBool(deps_.filterSwitch->filterEnabled()));
}

// Swaps the registered connection in steps under the registration lock: take the old one out, tell
// the store the new user, put the new one in. A connection that registers again is its own
// predecessor, so it is not invalidated and keeps its file session.
void FlowIPCServer::registerClient(const ConnectionRef& current, Reply reply) {
  if (!current) {
    reply.send(nolt_shared::encodeBool(false));
    return;
  }
  ConnectionRef previous;
  {
    std::lock_guard registration(registration_);
    // A connection already being replaced must not win the registration back.
    if (!current->isValid()) {
      reply.send(nolt_shared::encodeBool(false));
      return;
    }
    {
      std::lock_guard state(stateLock_);
      previous = std::exchange(connection_, nullptr);
    }
    // The state lock is not held here, since setUser waits for the store, and a report published
    // meanwhile needs that lock. Such a report finds no connection and is dropped, so it does not
    // reach the previous application.
    deps_.enforcement.setUser(current->peer().uid);
    {
      std::lock_guard state(stateLock_);
      connection_ = current;
    }
    // Marked invalid before the lock goes, so that a call it already sent
    // cannot register it again; its end runs later and changes nothing.
    if (previous && previous != current) previous->invalidate();
  }
  if (previous && previous != current) endFileSessionOf(previous);
  logLine(LogLevel::info, "Application registered for flow metadata");
  reply.send(nolt_shared::encodeBool(true));
  deps_.enforcement.requestReport();
}

// Acts only for the registered connection. When B has replaced A, the end of A arrives with
// connection_ already at B and returns early, leaving B's user and session alone.
void FlowIPCServer::connectionEnded(const ConnectionRef& ended) {
  std::lock_guard registration(registration_);
  {
    std::lock_guard state(stateLock_);
    if (!connection_ || connection_ != ended) return;
    connection_.reset();
  }
  // Still under the registration lock: otherwise a new registration could set its user first and
  // have it wiped by this late clearing.
  deps_.enforcement.setUser(std::nullopt);
  endFileSessionOf(ended);
}

// The registration lock spans both the check and the store's work, so the caller cannot be
// replaced between being recognised and having its control applied. applyEnforcementPolicy keeps
// the same rule.
void FlowIPCServer::controlEnforcement(const ConnectionRef& current, std::string bytes, Reply reply) {
  std::lock_guard registration(registration_);
  if (!current || registeredConnection() != current) {
    reply.send(nolt_shared::encodeBool(false));
    return;
  }
  reply.send(nolt_shared::encodeBool(deps_.enforcement.handleControl(bytes)));
}

void FlowIPCServer::applyEnforcementPolicy(const ConnectionRef& current, std::string bytes, Reply reply) {
  std::lock_guard registration(registration_);
  if (!current || registeredConnection() != current) {
    reply.send(nolt_shared::encodeBool(false));
    return;
  }
  reply.send(nolt_shared::encodeBool(deps_.enforcement.applyEnforcementPolicy(std::move(bytes))));
}

// Returns a counted reference, so the connection outlives the lock, though it may be replaced the
// moment the lock is released. Callers that need it to stay registered hold registration_ as well.
FlowIPCServer::ConnectionRef FlowIPCServer::registeredConnection() const {
  std::lock_guard state(stateLock_);
  return connection_;
}

// Refuses early what can be refused without the queue; refusals are an empty reply. The
// registration is checked again on the queue, as it can change while the work waits there.
void FlowIPCServer::readFileEvents(const ConnectionRef& current, bool enabled, bool reset, Reply reply) {
  const ConnectionRef registered = registeredConnection();
  // Root's window is served like any other: its session watches root's own
  // folders and root's processes only, as a user's watches that user's.
  if (!current || !registered || registered != current || current->peer().pid <= 0) {
    reply.send("");
    return;
  }
  auto shared = std::make_shared<Reply>(std::move(reply));
  std::weak_ptr<FlowIPCServer> weak = weak_from_this();
  deps_.fileQueue.async([weak, current, enabled, reset, shared] {
    if (auto self = weak.lock()) {
      self->readFileEventsOnQueue(current, enabled, reset, *shared);
    } else {
      shared->send("");
    }
  });
}

// Runs on the file queue. One read can end a session, start one and drain it. A batch is sent back
// when the session runs or when the monitor failed to start; the other outcomes are an empty
// reply.
void FlowIPCServer::readFileEventsOnQueue(const ConnectionRef& caller, bool enabled, bool reset, Reply& reply) {
  if (registeredConnection() != caller) {
    reply.send("");
    return;
  }
  // A reset, or a caller other than the session's owner, stops the old session here, and the code
  // below then starts a new one with an empty buffer.
  if (!enabled || reset || !fileOwner_ || fileOwner_ != caller) stopFileSession();
  if (!enabled) {
    reply.send("");
    return;
  }
  nolt::macos::v1::FileEventBatch batch;
  bool running = fileBuffer_ != nullptr;
  if (!running) {
    auto buffer = std::make_shared<nolt_shared::FileObservationBuffer>();
    // The buffer becomes the session's only once the monitor reports running. Otherwise the batch
    // carries the monitor's state, no owner or timer is kept, and the next read tries to start
    // again.
    const auto state = deps_.monitor.start(
        caller->peer().uid, caller->peer().pid,
        [buffer](const nolt::v1::ObservationEnvelope& envelope) { buffer->appendEnvelope(envelope); });
    if (state == nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING) {
      fileBuffer_ = std::move(buffer);
      fileOwner_ = caller;
      running = true;
    } else {
      batch.mutable_status()->set_state(state);
      batch.set_dropped_events(0);
    }
  }
  if (running) {
    renewExpiry();
    auto drained = fileBuffer_->drain();
    batch.mutable_status()->set_state(nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING);
    for (auto& record : drained.records) batch.add_observations(std::move(record));
    batch.set_dropped_events(drained.dropped);
  }
  // The registration may have moved while the monitor started or the buffer drained; without this
  // check a replaced connection would still be handed the file events.
  if (registeredConnection() != caller) {
    stopFileSession();
    reply.send("");
    return;
  }
  std::string bytes;
  // The drained records cannot be put back, so a batch that cannot be sent ends the session, and
  // the next read begins a new one.
  if (!batch.SerializeToString(&bytes) || bytes.size() > kMaxOutgoingBytes) {
    stopFileSession();
    reply.send("");
    return;
  }
  reply.send(std::move(bytes));
}

// Moves the session's end to a full timeout from now: a read 14 s into a session puts the end at
// 29 s instead of 15 s. The buffer identifies the session, since each session makes its own.
void FlowIPCServer::renewExpiry() {
  if (expiry_) deps_.fileQueue.cancel(*expiry_);
  std::weak_ptr<FlowIPCServer> weakServer = weak_from_this();
  std::weak_ptr<nolt_shared::FileObservationBuffer> weakBuffer = fileBuffer_;
  expiry_ = deps_.fileQueue.after(kFileSessionTimeoutMs, [weakServer, weakBuffer] {
    auto self = weakServer.lock();
    auto buffer = weakBuffer.lock();
    // A timer of an ended session never ends a newer one.
    if (self && buffer && self->fileBuffer_ == buffer) self->stopFileSession();
  });
}

void FlowIPCServer::stopFileSession() {
  if (expiry_) deps_.fileQueue.cancel(*expiry_);
  expiry_.reset();
  deps_.monitor.stop();
  fileBuffer_.reset();
  fileOwner_.reset();
}

// The owner is compared on the queue, the one place where fileOwner_ may be read. The captured
// reference keeps the connection's address from being reused by a newer one before the comparison.
void FlowIPCServer::endFileSessionOf(const ConnectionRef& connection) {
  std::weak_ptr<FlowIPCServer> weak = weak_from_this();
  deps_.fileQueue.async([weak, connection] {
    auto self = weak.lock();
    if (self && self->fileOwner_ && self->fileOwner_ == connection) self->stopFileSession();
  });
}

void FlowIPCServer::publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event) {
  auto bytes = nolt_wire::encode_checked(event, kMaxOutgoingBytes);
  if (!bytes) return;
  publish(static_cast<std::uint8_t>(FlowAppMethod::receiveFlowEvent), std::move(*bytes), flowFailures_);
}

void FlowIPCServer::publishEnforcementReport(std::string bytes) {
  publish(static_cast<std::uint8_t>(FlowAppMethod::receiveEnforcementReport), std::move(bytes), reportFailures_);
}

// A message of exactly kMaxOutgoingBytes goes out. A longer one, or one with nobody registered, is
// dropped without being counted as undelivered. The send happens outside the state lock.
void FlowIPCServer::publish(std::uint8_t method, std::string bytes, UndeliveredLog& failures) {
  if (bytes.size() > kMaxOutgoingBytes) return;
  const ConnectionRef connection = registeredConnection();
  if (!connection) return;
  auto sent = connection->sendOneWay(method, std::move(bytes));
  const std::int64_t now = nolt_platform::logClockMs();
  // A successful send asks for a line too, so that failures held back by the interval are told
  // even if no further send fails.
  const auto line = sent ? failures.delivered(now) : failures.failed(static_cast<int>(sent.error().code), now);
  if (line) logLine(LogLevel::error, *line);
}

// Counts this failure before asking for a line, so the line includes it. Only the latest code is
// kept, and a line covering several failures names that one.
std::optional<std::string> UndeliveredLog::failed(int code, std::int64_t nowMs) {
  ++total_;
  std::lock_guard guard(mutex_);
  ++untold_;
  code_ = code;
  return lineLocked(nowMs);
}

std::optional<std::string> UndeliveredLog::delivered(std::int64_t nowMs) {
  // The common case, every event of a window that keeps up, takes no lock.
  if (untold_.load() == 0) return std::nullopt;
  // Checked again under the lock, as another thread may have told the failures since the first
  // look.
  std::lock_guard guard(mutex_);
  if (untold_.load() == 0) return std::nullopt;
  return lineLocked(nowMs);
}

// The caller holds mutex_. The interval runs from the last line returned: after one at 5000,
// nothing comes at 14999 and the next may come at 15000. A refused line leaves the untold count as
// it was.
std::optional<std::string> UndeliveredLog::lineLocked(std::int64_t nowMs) {
  if (lastLineMs_ && nowMs - *lastLineMs_ < kIntervalMs) return std::nullopt;
  lastLineMs_ = nowMs;
  const std::uint64_t untold = untold_.exchange(0);
  // Domain and code are public; the description stays private.
  std::string line = lead_ + nolt_platform::ipc::IpcError::kDomain + "#" + std::to_string(code_) + " <private>";
  if (untold > 1) line += " (" + std::to_string(untold) + " messages undelivered since the last such line)";
  return line;
}

}  // namespace nolt_extension
