#pragma once

// The path of one captured flow event from the daemon's connection to the
// owner's onFlow: a size check on the reader thread, the bounded queue, a
// drain on the main thread in slices, decoding, the checks of each event, the
// identity of the program behind it (through the identity cache) and the
// conversion into a NetworkFlow.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/clients/extension/application_identity_resolver.h"
#include "app/clients/extension/identity_cache.h"
#include "app/clients/extension/pending_flow_events.h"
#include "app/model/network_flow.h"
#include "app/model/shared_identity.h"
#include "nolt/macos/v1/macos.pb.h"
#include "schema/wire_limits.h"
#include "shared/queue/clock.h"
#include "shared/queue/queue.h"

namespace nolt_app {

// What names one program in the cache: the event's two tokens (an empty one
// is none) and its captured identity, compared as whole messages. The view
// borrows from the event, so that a cache hit copies nothing.
struct IdentityKeyView {
  std::optional<std::string_view> appAuditToken;
  std::optional<std::string_view> processAuditToken;
  const nolt::macos::v1::CapturedProcessIdentity* captured = nullptr;
  static IdentityKeyView of(const nolt::macos::v1::CapturedFlowEvent& event);
};

struct IdentityKey {
  std::optional<std::string> appAuditToken;
  std::optional<std::string> processAuditToken;
  std::optional<nolt::macos::v1::CapturedProcessIdentity> captured;
  static IdentityKey of(const IdentityKeyView& view);
  IdentityKeyView view() const;
};

struct IdentityKeyHash {
  using is_transparent = void;
  std::size_t operator()(const IdentityKeyView& key) const;
  std::size_t operator()(const IdentityKey& key) const { return (*this)(key.view()); }
};

struct IdentityKeyEqual {
  using is_transparent = void;
  bool operator()(const IdentityKeyView& a, const IdentityKeyView& b) const;
  bool operator()(const IdentityKey& a, const IdentityKey& b) const { return (*this)(a.view(), b.view()); }
  bool operator()(const IdentityKeyView& a, const IdentityKey& b) const { return (*this)(a, b.view()); }
  bool operator()(const IdentityKey& a, const IdentityKeyView& b) const { return (*this)(a.view(), b); }
};

class FlowIntake {
 public:
  // The largest payload taken from the daemon; a larger one is ignored.
  static constexpr std::size_t kMaxEventBytes = nolt_wire::kMaxMessageBytes;
  // Events handled per main-thread task before it yields.
  static constexpr std::int64_t kDrainSlice = 500;

  using Converter =
      std::function<std::optional<NetworkFlow>(const nolt::macos::v1::CapturedFlowEvent&, const SharedIdentity&)>;

  // `main` runs everything but enqueue; `clock` gives the cache's wall time.
  FlowIntake(nolt_shared::Queue& main, const nolt_shared::Clock& clock, ApplicationIdentityResolver resolver,
             Converter convert);
  ~FlowIntake();
  FlowIntake(const FlowIntake&) = delete;
  FlowIntake& operator=(const FlowIntake&) = delete;

  // Takes the flow by reference, so that a handler taking it by value moves
  // it once.
  std::function<void(NetworkFlow&&)> onFlow;
  std::function<void(std::int64_t)> onFlowEventsDropped;

  // Any thread (the connection's reader): queues the payload and schedules a
  // drain on the main thread when the queue was idle.
  void enqueueFlowEvent(std::string payload);

  // Main thread.
  void setWantsMonitoring(bool wants) { wantsMonitoring_ = wants; }
  void drainPendingFlowEvents();
  void handleCapturedFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event);
  // The returned share stays valid until the next resolution; a flow that
  // copies it shares the cached identity.
  const SharedIdentity& resolveIdentity(const nolt::macos::v1::CapturedFlowEvent& event);

  const PendingFlowEvents& pending() const { return pending_; }

  // Processes whose named identity is kept for their later events; a full
  // table is emptied, never grown.
  static constexpr std::size_t kMaxNamedProcesses = 4096;
  // The application every flow shares whose program nothing names.
  static constexpr std::string_view kUnknownApplicationID = "unknown-application";

 private:
  void scheduleDrain();
  // What a process's earlier event named, for an event that names nothing.
  SharedIdentity withKnownProgram(const IdentityKey& key, SharedIdentity resolved);

  nolt_shared::Queue& main_;
  const nolt_shared::Clock& clock_;
  ApplicationIdentityResolver resolver_;
  Converter convert_;
  PendingFlowEvents pending_;
  IdentityCache<IdentityKey, SharedIdentity, IdentityKeyHash, IdentityKeyEqual> identities_;
  // By process token (else application token): the last identity that named
  // the program's executable. The daemon names it while the process runs; an
  // event that comes after it ended may name nothing.
  std::unordered_map<std::string, SharedIdentity> namedProcesses_;
  bool wantsMonitoring_ = false;
  nolt::macos::v1::CapturedFlowEvent decoded_;  // reused by every drain
  // Drains queued on the main thread hold this weakly: one that runs after
  // the intake is gone does nothing.
  std::shared_ptr<FlowIntake*> self_;
};

}  // namespace nolt_app
