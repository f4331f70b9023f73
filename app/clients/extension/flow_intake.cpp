/*
 * Turns encoded flow events into flows tagged with the application behind them. Payloads wait in a
 * pending buffer until a task on the main queue drains a slice of them, decodes each one, drops
 * those with unusable fields, finds the identity and passes the converted flow to onFlow.
 * Identities are cached under the event's tokens and captured process: lookups use a view that
 * borrows from the event, and only a miss makes an owned copy. A second map remembers processes
 * that were once named, for later events that no longer name them.
 */
#include "app/clients/extension/flow_intake.h"

#include <string>

#include "platform/log/log.h"
#include "schema/message_equality.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_app {

namespace {

using nolt::macos::v1::CapturedFlowEvent;

// Empty bytes count as no token, so an event with an empty token gets the same key as one without
// it. The result points into `bytes`.
std::optional<std::string_view> nonEmpty(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Protobuf keeps enum numbers it does not know, so a decoded event can still carry a kind that is
// not listed here.
bool knownEventKind(nolt::v1::FlowEventKind kind) {
  switch (kind) {
    case nolt::v1::FLOW_EVENT_KIND_OPENED:
    case nolt::v1::FLOW_EVENT_KIND_STATISTICS:
    case nolt::v1::FLOW_EVENT_KIND_CLOSED:
    case nolt::v1::FLOW_EVENT_KIND_FAILED:
    case nolt::v1::FLOW_EVENT_KIND_ATTEMPTED: return true;
    default: return false;
  }
}

// Field by field: the reflection walk of a whole message cost more than the
// rest of a cache hit. Unknown fields, rare, are left to the full comparison.
bool sameCapturedIdentity(const nolt::macos::v1::CapturedProcessIdentity& a,
                          const nolt::macos::v1::CapturedProcessIdentity& b) {
  // Presence is part of the comparison: an unset text differs from one set to empty.
  const auto sameText = [](bool hasA, const std::string& textA, bool hasB, const std::string& textB) {
    return hasA == hasB && (!hasA || textA == textB);
  };
  const auto unknown = [](const nolt::macos::v1::CapturedProcessIdentity& m) {
    return !m.GetReflection()->GetUnknownFields(m).empty();
  };
  if (unknown(a) || unknown(b)) return nolt_wire::messages_equal(a, b);
  return a.signing_status() == b.signing_status() && a.signature_kind() == b.signature_kind() &&
         a.identified_by_audit_token() == b.identified_by_audit_token() &&
         sameText(a.has_executable_path(), a.executable_path(), b.has_executable_path(), b.executable_path()) &&
         sameText(a.has_process_name(), a.process_name(), b.has_process_name(), b.process_name()) &&
         sameText(a.has_signing_identifier(), a.signing_identifier(), b.has_signing_identifier(),
                  b.signing_identifier()) &&
         sameText(a.has_team_identifier(), a.team_identifier(), b.has_team_identifier(), b.team_identifier());
}

}  // namespace

// Borrows from the event without copying. The view must not outlive the event or be used after it
// changes, and the drain loop decodes each event into the same object.
IdentityKeyView IdentityKeyView::of(const CapturedFlowEvent& event) {
  IdentityKeyView key;
  key.appAuditToken = nonEmpty(event.source_app_audit_token());
  key.processAuditToken = nonEmpty(event.source_process_audit_token());
  if (event.has_source_process()) key.captured = &event.source_process();
  return key;
}

IdentityKey IdentityKey::of(const IdentityKeyView& view) {
  IdentityKey key;
  key.appAuditToken = owned(view.appAuditToken);
  key.processAuditToken = owned(view.processAuditToken);
  if (view.captured) key.captured = *view.captured;
  return key;
}

// Points into this key, so the view is good only while the key stays where it is, unchanged.
IdentityKeyView IdentityKey::view() const {
  IdentityKeyView view;
  view.appAuditToken = appAuditToken;
  view.processAuditToken = processAuditToken;
  view.captured = captured ? &*captured : nullptr;
  return view;
}

bool IdentityKeyEqual::operator()(const IdentityKeyView& a, const IdentityKeyView& b) const {
  if (a.appAuditToken != b.appAuditToken || a.processAuditToken != b.processAuditToken) return false;
  // Captured identities must be present on both sides or on neither before their contents are
  // compared.
  if ((a.captured != nullptr) != (b.captured != nullptr)) return false;
  return !a.captured || sameCapturedIdentity(*a.captured, *b.captured);
}

// Equal keys hash alike because everything hashed here is also compared by IdentityKeyEqual. An
// unset path and an empty one hash the same though they are unequal, which costs only a collision.
// Multiplying between steps makes the order count, so swapping the two tokens normally gives
// another hash.
std::size_t IdentityKeyHash::operator()(const IdentityKeyView& key) const {
  const auto text = [](const std::optional<std::string_view>& s) {
    return s ? std::hash<std::string_view>{}(*s) : std::size_t{0x9e3779b9};
  };
  std::size_t h = text(key.appAuditToken);
  h = h * 1000003 ^ text(key.processAuditToken);
  // The program's path and name tell captured identities apart well enough
  // for a hash; equality compares the whole message. Hashing it all walked
  // it by reflection for every event.
  if (key.captured) {
    h = h * 1000003 ^ std::hash<std::string_view>{}(key.captured->executable_path());
    h = h * 1000003 ^ std::hash<std::string_view>{}(key.captured->process_name());
  }
  return h;
}

FlowIntake::FlowIntake(nolt_shared::Queue& main, const nolt_shared::Clock& clock, ApplicationIdentityResolver resolver,
                       Converter convert)
    : main_(main),
      clock_(clock),
      resolver_(resolver),
      convert_(std::move(convert)),
      self_(std::make_shared<FlowIntake*>(this)) {}

FlowIntake::~FlowIntake() = default;

void FlowIntake::enqueueFlowEvent(std::string payload) {
  // Exactly the largest message is still taken.
  if (payload.size() > kMaxEventBytes) return;
  if (pending_.append(std::move(payload))) scheduleDrain();
}

void FlowIntake::scheduleDrain() {
  // The task may run after the intake is destroyed; it then finds the weak pointer expired and
  // does nothing.
  main_.async([weak = std::weak_ptr<FlowIntake*>(self_)] {
    if (auto self = weak.lock()) (*self)->drainPendingFlowEvents();
  });
}

// Handles one slice per task and queues another while events remain, so a burst does not hold the
// main queue until all of it is done.
void FlowIntake::drainPendingFlowEvents() {
  PendingFlowEvents::Drained drained = pending_.drain(kDrainSlice);
  if (drained.dropped > 0) {
    nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "RealNetworkFlowProvider",
                       "Dropped " + std::to_string(drained.dropped) + " flow events while the app was busy");
    if (onFlowEventsDropped) onFlowEventsDropped(drained.dropped);
  }
  const std::weak_ptr<FlowIntake*> weak(self_);
  for (const std::string& bytes : drained.events) {
    // A payload that does not decode is skipped and the rest of the slice goes on. decoded_ is
    // reused for each event, so nothing may keep pointing into it.
    if (!nolt_wire::decode_bounded(bytes, kMaxEventBytes, decoded_)) continue;
    handleCapturedFlowEvent(decoded_);
    // A callback may have ended the intake.
    if (weak.expired()) return;
  }
  if (drained.remaining) scheduleDrain();
}

// The cheap field checks come before the identity, so a rejected event neither runs the resolver
// nor adds to the cache.
void FlowIntake::handleCapturedFlowEvent(const CapturedFlowEvent& event) {
  if (!wantsMonitoring_) return;
  if (event.timestamp_unix_ms() < 1) return;
  // Ports 1 to 65535 pass; 0, which is also what an unset field reads as, and 65536 do not.
  if (event.remote_port() < 1 || event.remote_port() > 65535) return;
  if (event.transport_protocol() != nolt::v1::TRANSPORT_PROTOCOL_TCP &&
      event.transport_protocol() != nolt::v1::TRANSPORT_PROTOCOL_UDP)
    return;
  if (event.direction() != nolt::v1::FLOW_DIRECTION_OUTBOUND && event.direction() != nolt::v1::FLOW_DIRECTION_INBOUND)
    return;
  if (!knownEventKind(event.event_kind())) return;
  const SharedIdentity& identity = resolveIdentity(event);
  if (!convert_) return;
  std::optional<NetworkFlow> flow = convert_(event, identity);
  if (!flow) return;
  if (onFlow) onFlow(std::move(*flow));
}

const SharedIdentity& FlowIntake::resolveIdentity(const CapturedFlowEvent& event) {
  const IdentityKeyView view = IdentityKeyView::of(event);
  // Read once, so the lookup and the insert below work with the same time.
  const std::int64_t now = clock_.wallMs();
  if (const SharedIdentity* hit = identities_.lookup(view, now)) return *hit;
  IdentityKey key = IdentityKey::of(view);
  SharedIdentity identity =
      resolver_.resolve(key.appAuditToken, key.processAuditToken, key.captured ? &*key.captured : nullptr);
  // Done before the insert, so the cache holds the completed identity and later hits need not
  // repeat this step.
  identity = withKnownProgram(key, std::move(identity));
  return identities_.insert(std::move(identity), key, now);
}

// Remembers the identity of each token that was once named and lends it to later events of that
// process which resolve to nothing. If token T first resolves with a path and later without path
// or identifiers, say because the process has ended, the second event still gets the first
// identity.
SharedIdentity FlowIntake::withKnownProgram(const IdentityKey& key, SharedIdentity resolved) {
  const std::optional<std::string>& token = key.processAuditToken ? key.processAuditToken : key.appAuditToken;
  const bool named = resolved->executablePath || resolved->bundleIdentifier || resolved->signingIdentifier;
  if (token && named) {
    // When full, the map is emptied as a whole, which bounds its size without tracking age.
    // Updating a token already in it adds no entry, so nothing is cleared then.
    if (namedProcesses_.size() >= kMaxNamedProcesses && !namedProcesses_.contains(*token)) namedProcesses_.clear();
    namedProcesses_.insert_or_assign(*token, resolved);
    return resolved;
  }
  if (named) return resolved;
  if (token) {
    if (auto known = namedProcesses_.find(*token); known != namedProcesses_.end()) return known->second;
  }
  // Nothing names the program: one application for all such flows, not one
  // per process, so that short-lived processes do not each become one.
  if (!resolved->stableID) resolved.edit().stableID = std::string(kUnknownApplicationID);
  return resolved;
}

}  // namespace nolt_app
