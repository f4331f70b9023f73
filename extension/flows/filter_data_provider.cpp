#include "extension/flows/filter_data_provider.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "extension/enforcement/enforcement_policy.h"
#include "extension/enforcement/socket_context.h"
#include "extension/enforcement/source_process_resolver.h"
#include "platform/log/log.h"

namespace nolt_extension {
namespace {

using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlowRef;

constexpr char kSubsystem[] = "org.nolt.network-filter";
constexpr char kCategory[] = "Filter";
constexpr char kPrivate[] = "<private>";
constexpr int kProtocolTcp = 6;
constexpr int kProtocolUdp = 17;

void fillIdentity(const ResolvedProcess& resolved, nolt::macos::v1::CapturedProcessIdentity& identity) {
  if (resolved.path.signedPath) {
    identity.set_executable_path(*resolved.path.signedPath);
  } else if (resolved.path.byProcessID) {
    identity.set_executable_path(*resolved.path.byProcessID);
  }
  if (resolved.processName) identity.set_process_name(*resolved.processName);
  if (resolved.signingIdentifier) identity.set_signing_identifier(*resolved.signingIdentifier);
  if (resolved.teamIdentifier) identity.set_team_identifier(*resolved.teamIdentifier);
  identity.set_signing_status(resolved.signingStatus);
  identity.set_identified_by_audit_token(resolved.path.signedPath.has_value());
  identity.set_signature_kind(resolved.signatureKind);
}

// One thread's event and identity, cleared and filled again for each event so
// that their strings keep their buffers: every new flow publishes one. Clear()
// would free a set identity, so the event holds it only while leased.
struct EventParts {
  nolt::macos::v1::CapturedFlowEvent event;
  nolt::macos::v1::CapturedProcessIdentity identity;
  bool leased = false;
};

class EventLease {
 public:
  // A sink that makes an event of its own meanwhile gets fresh parts.
  explicit EventLease(EventParts& reused)
      : fresh_(reused.leased ? std::make_unique<EventParts>() : nullptr), parts_(fresh_ ? *fresh_ : reused) {
    parts_.leased = true;
    parts_.event.Clear();
    parts_.identity.Clear();
  }
  ~EventLease() {
    (void)parts_.event.release_source_process();
    parts_.leased = false;
  }
  EventLease(const EventLease&) = delete;
  EventLease& operator=(const EventLease&) = delete;

  nolt::macos::v1::CapturedFlowEvent& event() { return parts_.event; }
  nolt::macos::v1::CapturedProcessIdentity& identity() { return parts_.identity; }
  void attachIdentity() { parts_.event.set_allocated_source_process(&parts_.identity); }

 private:
  std::unique_ptr<EventParts> fresh_;
  EventParts& parts_;
};

thread_local EventParts eventParts;

}  // namespace

std::optional<std::uint32_t> parseEventPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // "-9223372036854775808" fits a signed 64-bit value although its magnitude does not.
  if (ec == std::errc::result_out_of_range && negative && text == "9223372036854775808") return 0u;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) return 0u;
  return magnitude > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(magnitude);
}

FilterDataProvider::FilterDataProvider(EnforcementPolicyStore& store, SourceProcessResolver& resolver,
                                       nolt_shared::Clock& clock, FlowEventSink& events)
    : store_(store), resolver_(resolver), clock_(clock), events_(events) {}

void FilterDataProvider::startFilter(nolt_platform::FilterHost& host,
                                     std::function<void(std::optional<nolt_platform::FilterError>)> completion) {
  auto applied = host.applySettings(nolt_platform::FilterSettings{});
  if (!applied) {
    const auto& error = applied.error();
    nolt_platform::log(
        nolt_platform::LogLevel::error, kSubsystem, kCategory,
        "Failed to apply filter settings: " + error.domain + "#" + std::to_string(error.code) + " " + kPrivate);
    completion(error);
    return;
  }
  host_ = &host;
  store_.attachProvider(weak_from_this());
  nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory, "Metadata-only packet filter started");
  completion(std::nullopt);
}

void FilterDataProvider::stopFilter(std::int64_t reason, std::function<void()> completion) {
  store_.detachProvider(this);
  nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory,
                     "Packet filter stopped with reason " + std::to_string(reason));
  completion();
}

std::optional<FlowVerdict> FilterDataProvider::judgeOtherHolders(const nolt_platform::SocketFlow& flow) {
  for (const auto& token : flow.otherHolderAuditTokens) {
    // Each holder is judged as the flow's own process, ancestry included, on
    // a stand-in flow that leaves the live flows at once: only a drop counts,
    // and the report then names that holder. Its identifier guards nothing.
    auto standIn = std::make_shared<nolt_platform::SocketFlow>(heldAs(flow, token));
    if (auto id = nolt_shared::Uuid::frequent_v4()) standIn->identifier = *id;
    auto context = SocketContext::make(*standIn, resolver_);
    // A holder gone meanwhile no longer holds it: the flow's own process is judged.
    if (!context || context->unknownProgram) continue;
    context->eligible = false;  // the flow's own process is the one asked about
    const auto verdict = store_.decide(*context, standIn);
    store_.flowEnded(standIn->identifier);
    if (verdict && verdict->kind == FlowVerdict::Kind::drop) return verdict;
  }
  return std::nullopt;
}

FlowVerdict FilterDataProvider::handleNewFlow(const SocketFlowRef& flow) {
  if (auto dropped = judgeOtherHolders(*flow)) return *dropped;
  if (auto context = SocketContext::make(*flow, resolver_)) {
    if (auto verdict = store_.decide(std::move(*context), flow)) return *verdict;
  }
  // Published once the verdict is out: the connect waits for nothing but its
  // verdict. While nobody wants reports there is nothing to publish; one
  // who registers later hears of the open flows from the next round.
  if (reporting_.load(std::memory_order_relaxed)) {
    auto& due = openingsOf(flow.get());
    std::lock_guard lock(due.mutex);
    if (due.find(flow.get()) == due.flows.end()) {
      due.flows.push_back(DueOpening{flow});
      due_.fetch_add(1, std::memory_order_release);
    }
  }
  return FlowVerdict::allowWithReports();
}

void FilterDataProvider::verdictApplied(const SocketFlowRef& flow) { publishOpening(flow); }

std::vector<FilterDataProvider::DueOpening>::iterator FilterDataProvider::DueOpenings::find(
    const nolt_platform::SocketFlow* flow) {
  return std::find_if(flows.begin(), flows.end(), [flow](const DueOpening& due) { return due.flow.get() == flow; });
}

void FilterDataProvider::DueOpenings::erase(const nolt_platform::SocketFlow* flow) {
  const auto it = find(flow);
  if (it == flows.end()) return;
  // Order means nothing here.
  if (it != flows.end() - 1) *it = std::move(flows.back());
  flows.pop_back();
}

FilterDataProvider::DueOpenings& FilterDataProvider::openingsOf(const nolt_platform::SocketFlow* flow) {
  // Flows are heap objects: the low bits say little.
  return openings_[(reinterpret_cast<std::uintptr_t>(flow) >> 6) % kOpeningStripes];
}

void FilterDataProvider::publishOpening(const SocketFlowRef& flow) {
  // A flow's own entry was added before its verdict or report on this
  // thread, or before the table's lock handed the flow to another.
  if (!flow || due_.load(std::memory_order_acquire) == 0) return;
  auto& due = openingsOf(flow.get());
  std::unique_lock lock(due.mutex);
  auto it = due.find(flow.get());
  if (it == due.flows.end()) return;
  if (it->publishing) {
    // Another thread publishes it: what this one sends next must follow it.
    due.published.wait(lock, [&] { return due.find(flow.get()) == due.flows.end(); });
    return;
  }
  it->publishing = true;
  lock.unlock();
  // Built outside the lock: the identity it names may take a while to read.
  makeFlowEvent(flow, 0, 0, nolt::v1::FLOW_EVENT_KIND_OPENED);
  lock.lock();
  // The entry kept the flow alive, so no other flow took its address meanwhile.
  due.erase(flow.get());
  due_.fetch_sub(1, std::memory_order_release);
  lock.unlock();
  due.published.notify_all();
}

void FilterDataProvider::handleReport(const nolt_platform::FilterReport& report) {
  if (!report.flow) return;
  publishOpening(report.flow);
  const bool closed = report.event == nolt_platform::ReportEvent::flowClosed;
  if (closed) store_.flowEnded(report.flow->identifier);
  // Counts at or above 2^63 read as negative and so give 0.
  makeFlowEvent(report.flow, static_cast<std::int64_t>(report.bytesOutbound),
                static_cast<std::int64_t>(report.bytesInbound),
                closed ? nolt::v1::FLOW_EVENT_KIND_CLOSED : nolt::v1::FLOW_EVENT_KIND_STATISTICS);
}

void FilterDataProvider::resumeFlow(const SocketFlowRef& flow, const FlowVerdict& verdict) {
  if (auto* host = host_.load()) host->resumeFlow(flow, verdict);
}

void FilterDataProvider::dropLiveFlow(const SocketFlowRef& flow) {
  if (auto* host = host_.load()) host->dropFlow(flow);
}

void FilterDataProvider::setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) {
  if (auto* host = host_.load()) host->setOutrightVerdicts(std::move(verdicts));
}

void FilterDataProvider::makeFlowEvent(const SocketFlowRef& flow, std::int64_t bytesSent, std::int64_t bytesReceived,
                                       nolt::v1::FlowEventKind kind) {
  if (!reporting_.load(std::memory_order_relaxed) || !flow || !flow->remoteEndpoint) return;
  // The application's flow events know TCP and UDP only; an echo flow is judged, not shown.
  if (flow->socketProtocol != kProtocolTcp && flow->socketProtocol != kProtocolUdp) return;
  const auto port = parseEventPort(flow->remoteEndpoint->port);
  if (!port) return;
  EventLease lease(eventParts);
  auto& event = lease.event();
  // set_id() would build a string of its own to hand over.
  uuidUpperText(flow->identifier, *event.mutable_id());
  event.set_timestamp_unix_ms(clock_.wallMs());
  // An absent token reads as empty: proto3 bytes have no presence.
  if (flow->sourceAppAuditToken) event.set_source_app_audit_token(*flow->sourceAppAuditToken);
  if (flow->sourceProcessAuditToken) event.set_source_process_audit_token(*flow->sourceProcessAuditToken);
  if (flow->remoteHostname) event.set_remote_hostname(*flow->remoteHostname);
  event.set_remote_address(flow->remoteEndpoint->address);
  event.set_remote_port(*port);
  event.set_transport_protocol(flow->socketProtocol == kProtocolUdp ? nolt::v1::TRANSPORT_PROTOCOL_UDP
                                                                    : nolt::v1::TRANSPORT_PROTOCOL_TCP);
  event.set_direction(flow->direction == nolt_platform::TrafficDirection::inbound ? nolt::v1::FLOW_DIRECTION_INBOUND
                                                                                  : nolt::v1::FLOW_DIRECTION_OUTBOUND);
  event.set_bytes_sent(bytesSent > 0 ? static_cast<std::uint64_t>(bytesSent) : 0);
  event.set_bytes_received(bytesReceived > 0 ? static_cast<std::uint64_t>(bytesReceived) : 0);
  event.set_event_kind(kind);
  const auto& token = flow->sourceProcessAuditToken ? flow->sourceProcessAuditToken : flow->sourceAppAuditToken;
  if (token) {
    fillIdentity(*resolver_.resolve(*token), lease.identity());
    lease.attachIdentity();
  }
  events_.publishFlowEvent(event);
}

}  // namespace nolt_extension
