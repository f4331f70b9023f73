// Pseudonymizer::prepare: findings, flows and host changes become the events
// and findings of one bounded case, which is then checked and encoded.

#include <algorithm>
#include <bit>
#include <limits>

#include "core/ai/encode_payload.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/reference_lists.h"
#include "core/ai/validate.h"
#include "shared/base/saturating.h"

namespace nolt_ai::pseudonymizer {
namespace {

using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::SecurityFinding;
using nolt_shared::err;
using wire::EntityKind;
using wire::EventKind;

// Evidence from any other source is ignored when events are derived, even if its key matches.
constexpr std::string_view kHostInventorySource = "host_inventory";

// The value of the first host-inventory evidence item with this key.
const std::string* evidence(const SecurityFinding& f, std::string_view key) {
  // The pointer refers into the finding and is valid only as long as that finding is.
  for (const FindingEvidence& e : f.evidence) {
    if (e.source == kHostInventorySource && e.key == key) return &e.value;
  }
  return nullptr;
}

std::optional<std::string> evidence_opt(const SecurityFinding& f, std::string_view key) {
  const std::string* v = evidence(f, key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The evidence event's shape, when a pattern applies.
struct EvidenceEvent {
  // Subject and object hold entity ids returned by the Pseudonymizer, not names from the evidence.
  EventKind kind;
  std::string subject;
  std::optional<std::string> object;
};

// Gathers events and findings while the Pseudonymizer it refers to gathers the entities. Flows
// must be added before findings, because a finding reaches its flows through flow_events_, which
// only add_flow fills. The Pseudonymizer must outlive this object and stay in place.
class CaseBuild {
 public:
  CaseBuild(Pseudonymizer& p, std::int64_t reference) : p_(p), reference_(reference) {}

  nolt_shared::Result<void, AnalysisError> add_flow(const nolt_schema::domain::NetworkFlow& flow) {
    auto app = p_.app_entity(flow.application ? &*flow.application : nullptr);
    if (!app) return err(app.error());
    auto ip = p_.ip_entity(flow.destination, flow.capabilities);
    if (!ip) return err(ip.error());
    std::string object = *ip;
    if (flow.destination.hostname) {
      auto host = p_.host_entity(*flow.destination.hostname, *ip);
      if (!host) return err(host.error());
      // The host replaces the address as the event's object; the address stays reachable through
      // the host's ip_entity attribute.
      object = *host;
    }
    // The cast carries the numeric value across, so both quality enums must number their values
    // alike. The reference is good only until the next add_event, which may reallocate the vector.
    wire::Event& e = add_event(EventKind::connect, *app, object, flow.first_seen_unix_ms,
                               static_cast<wire::Quality>(flow.hostname_quality));
    e.port = flow.destination.port;
    e.protocol = flow.transport_protocol;
    // The bucket is the power of two at or below the size: 1500 bytes have bit width 11 and give
    // 10. Zero bytes leave it unset; without this test 0 - 1 would become 255 and be capped to the
    // largest bucket.
    if (flow.bytes_sent > 0) {
      // The gate caps the size class at 62; only 2^63 bytes or more reach 63.
      const auto bucket = static_cast<std::uint8_t>(std::bit_width(flow.bytes_sent) - 1);
      e.bytes_bucket = std::min(bucket, validate::kMaxBytesBucket);
    }
    // If a flow id occurs twice, both events stay but the id leads to the later one.
    flow_events_.insert_or_assign(flow.id, e.id);
    return {};
  }

  nolt_shared::Result<void, AnalysisError> add_candidate(const host_candidates::HostCandidate& c) {
    if (const auto* pc = std::get_if<host_candidates::ParentChildEvent>(&c.event)) {
      auto parent = p_.parent_entity(pc->parent);
      if (!parent) return err(parent.error());
      auto child = p_.child_entity(pc->child);
      if (!child) return err(child.error());
      add_event(EventKind::spawn, *parent, *child, c.observed_at, wire::Quality::correlated);
      return {};
    }
    // std::get throws when the variant holds something else, so a new alternative needs its own
    // branch above.
    const auto& li = std::get<host_candidates::LaunchItemEvent>(c.event);
    auto ids = p_.launch_item_entities(li.item);
    if (!ids) return err(ids.error());
    const EventKind kind = li.change == host_candidates::LaunchChange::added ? EventKind::launch_item_added
                                                                             : EventKind::launch_item_changed;
    add_event(kind, ids->first, ids->second, c.observed_at, wire::Quality::correlated);
    return {};
  }

  // A rule outside the allowed list or too much evidence fails the whole case, not just this
  // finding. The position counts from 1 and becomes the id, such as "r1".
  nolt_shared::Result<void, AnalysisError> add_finding(const SecurityFinding& f, std::size_t position) {
    if (!rule_allowed(f.rule_id)) return err(AnalysisError::invalid_case());
    std::vector<std::string> event_ids = related_event_ids(f.related_flow_ids, flow_events_);
    if (f.evidence.size() > kMaxEvidenceItems) return err(AnalysisError::invalid_case());
    auto ev = evidence_event(f);
    if (!ev) return err(ev.error());
    if (*ev) {
      // Checked before adding, because evidence events come on top of those from flows and
      // candidates, whose number prepare has already limited.
      if (events_.size() >= validate::kMaxEvents) return err(AnalysisError::invalid_case());
      event_ids.push_back(
          add_event((*ev)->kind, (*ev)->subject, (*ev)->object, f.detected_at_unix_ms, wire::Quality::correlated).id);
    }
    // A finding without events still puts its application among the entities. The returned id is
    // not used, and the finding keeps an empty event list.
    if (event_ids.empty()) {
      auto app = p_.entity(EntityKind::app, f.application_id.value_or("unknown application"), std::nullopt, {});
      if (!app) return err(app.error());
    }
    if (event_ids.size() > validate::kMaxEventIdsPerFinding) {
      // Keeps the front of the list. The evidence event was appended last, so it is the first to
      // be cut.
      event_ids.resize(validate::kMaxEventIdsPerFinding);
    }
    findings_.push_back(wire::Finding{"r" + std::to_string(position), f.rule_id, std::move(event_ids)});
    return {};
  }

  std::vector<wire::Event>& events() { return events_; }
  std::vector<wire::Finding>& findings() { return findings_; }

 private:
  wire::Event& add_event(EventKind kind, std::string subject, std::optional<std::string> object, std::int64_t at,
                         wire::Quality quality) {
    wire::Event e;
    // Numbering runs through flows, candidates and evidence events in the order they are added,
    // starting at "e1".
    e.id = "e" + std::to_string(events_.size() + 1);
    e.kind = kind;
    e.subject = std::move(subject);
    e.object = std::move(object);
    // An event 2500 ms after the reference gets 2 seconds. Clamping at zero matters because a
    // negative value would become huge in the unsigned cast.
    const std::int64_t ms = std::max<std::int64_t>(0, nolt_shared::saturating_sub(at, reference_));
    e.t_rel_s = static_cast<std::uint64_t>(std::min(ms / 1000, kMaxRelativeSeconds));
    e.quality = quality;
    events_.push_back(std::move(e));
    return events_.back();
  }

  using MaybeEvent = std::optional<EvidenceEvent>;

  // The first evidence pattern that applies decides; at most one event.
  nolt_shared::Result<MaybeEvent, AnalysisError> evidence_event(const SecurityFinding& f) {
    const std::string* change = evidence(f, "launch_item.change");
    if (change && (*change == "added" || *change == "modified")) {
      const std::string* program = evidence(f, "launch_item.program_path");
      // A launch item change without a program path ends the search here; the later patterns are
      // not tried.
      if (program == nullptr) return MaybeEvent();
      const std::string* key = evidence(f, "launch_item.label");
      if (key == nullptr) key = evidence(f, "launch_item.identifier");
      auto subject = p_.entity(EntityKind::launch_item, key ? *key : "unknown launch item", std::nullopt, {});
      if (!subject) return err(subject.error());
      auto object = p_.entity(EntityKind::path, *program, p_.path_template(*program),
                              path_attributes(*program, evidence_opt(f, "launch_item.program_signature")));
      if (!object) return err(object.error());
      const EventKind kind = *change == "added" ? EventKind::launch_item_added : EventKind::launch_item_changed;
      return MaybeEvent(EvidenceEvent{kind, *subject, *object});
    }
    const std::string* parent_bundle = evidence(f, "process.parent_bundle_id");
    const std::string* name = evidence(f, "process.name");
    if (parent_bundle && name) {
      auto subject = p_.entity(EntityKind::app, *parent_bundle, std::nullopt, {});
      if (!subject) return err(subject.error());
      auto object = p_.entity(EntityKind::process, *name, std::nullopt, process_path_attributes(f));
      if (!object) return err(object.error());
      return MaybeEvent(EvidenceEvent{EventKind::spawn, *subject, *object});
    }
    const std::string* net = evidence(f, "network.change");
    if (net && (*net == "dns_server_added" || *net == "proxy_auto_config_enabled")) {
      const std::string* iface = evidence(f, "network.primary_interface");
      auto subject = p_.entity(EntityKind::host, iface ? *iface : "unknown interface", std::nullopt, {});
      if (!subject) return err(subject.error());
      std::optional<std::string> object;
      if (const std::string* dns = evidence(f, "network.dns_server")) {
        // A server text that does not parse as an address leaves the event without an object but
        // does not drop it.
        if (auto ip = nolt_shared::IpAddress::parse(*dns)) {
          wire::Attributes attrs;
          attrs["address_class"] = std::string(address_class(*ip));
          auto made = p_.entity(EntityKind::ip, ip->to_string(), std::nullopt, std::move(attrs));
          if (!made) return err(made.error());
          object = *made;
        }
      }
      const EventKind kind =
          *net == "dns_server_added" ? EventKind::dns_config_changed : EventKind::proxy_config_changed;
      return MaybeEvent(EvidenceEvent{kind, *subject, object});
    }
    // A path on its own adds an entity to the case but no event, since nothing says what acted on
    // it.
    if (const std::string* path = evidence(f, "process.executable_path")) {
      auto made = p_.entity(EntityKind::path, *path, p_.path_template(*path), process_path_attributes(f));
      if (!made) return err(made.error());
    }
    return MaybeEvent();
  }

  static wire::Attributes process_path_attributes(const SecurityFinding& f) {
    const std::string* path = evidence(f, "process.executable_path");
    // Without a path the signature, quarantine and set-user-id evidence is left out too, as it
    // describes that file.
    if (path == nullptr) return {};
    return path_attributes(*path, evidence_opt(f, "process.signature"),
                           evidence_opt(f, "process.executable_quarantined"),
                           evidence_opt(f, "process.executable_set_user_id"));
  }

  Pseudonymizer& p_;
  std::int64_t reference_;
  std::vector<wire::Event> events_;
  std::vector<wire::Finding> findings_;
  FlowEventMap flow_events_;
};

// The earliest time becomes zero for the whole case: times 5000, 7000 and 9000 give offsets of 0,
// 2 and 4 seconds. With empty input it returns the largest value, which no event uses because
// prepare rejects such a case.
std::int64_t reference_time(const CaseInput& input) {
  std::int64_t t = std::numeric_limits<std::int64_t>::max();
  for (const auto& f : input.flows) t = std::min(t, f.first_seen_unix_ms);
  for (const auto& f : input.findings) t = std::min(t, f.detected_at_unix_ms);
  for (const auto& c : input.candidates) t = std::min(t, c.observed_at);
  return t;
}

}  // namespace

nolt_shared::Result<PreparedCase, AnalysisError> Pseudonymizer::prepare(Pseudonymizer&& self, const CaseInput& input) {
  // Takes over the caller's object, which is moved from even when an error is returned. The
  // builder refers to this local, so p itself is not moved again, only its members at the end.
  Pseudonymizer p = std::move(self);
  // Flows and candidates share one limit; findings have their own.
  if (input.findings.size() > kMaxFindings || input.flows.size() + input.candidates.size() > kMaxFlowsAndCandidates) {
    return err(AnalysisError::invalid_case());
  }
  CaseBuild build(p, reference_time(input));
  for (const auto& flow : input.flows) {
    if (auto s = build.add_flow(flow); !s) return err(s.error());
  }
  for (const auto& c : input.candidates) {
    if (auto s = build.add_candidate(c); !s) return err(s.error());
  }
  for (std::size_t i = 0; i < input.findings.size(); ++i) {
    if (auto s = build.add_finding(input.findings[i], i + 1); !s) return err(s.error());
  }
  if (build.events().empty() && build.findings().empty()) return err(AnalysisError::invalid_case());

  wire::Payload payload;
  payload.allowlist_version = p.catalog_.version();
  payload.mode = input.mode;
  // Moved only after the last add call, since each of those may still create or change entities.
  payload.entities = std::move(p.entities_);
  payload.events = std::move(build.events());
  payload.findings = std::move(build.findings());
  auto encoded = wire::encode_payload(std::move(payload), p.catalog_);
  if (!encoded) return err(encoded.error());
  // The payload was moved into the encoder, so the one returned here comes from its result,
  // together with the text.
  return PreparedCase{std::move(encoded->payload), std::move(encoded->text), std::move(p.local_map_)};
}

}  // namespace nolt_ai::pseudonymizer
