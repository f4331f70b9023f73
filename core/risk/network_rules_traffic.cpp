/*
 * Judges flows one at a time for three network rules and turns what was kept into findings. Each
 * judge() returns a callback that gives nothing for a flow the rule ignores, or a FlowShare with
 * what the flow adds; finding() then writes the tallied shares out as evidence. The two must
 * agree: the port rule fills the number, the upload rule the bytes, and the inbound rule leaves
 * its share empty because it reports the count.
 */
#include "core/risk/network_rules_traffic.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/risk/finding_builder.h"
#include "core/risk/rule_factories.h"
#include "shared/base/saturating.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;
using nolt_schema::domain::SigningStatus;

namespace {

constexpr float kUncommonPortConfidence = 0.65f;
constexpr float kLargeUploadConfidence = 0.8f;
constexpr float kInboundConfidence = 0.7f;
// The port list shows this many ports, then an ellipsis.
constexpr std::size_t kMaxListedPorts = 20;
constexpr std::string_view kEllipsis = "\u2026";

// Keeps the given order and adds no spaces: {22, 8080} gives "22,8080", and no ports give an empty
// string. Exactly 20 ports get no ellipsis; the 21st brings it.
std::string port_list_text(const std::vector<std::uint16_t>& ports) {
  std::string text;
  for (std::size_t i = 0; i < ports.size() && i < kMaxListedPorts; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ports[i]);
  }
  if (ports.size() > kMaxListedPorts) text.append(",").append(kEllipsis);
  return text;
}

}  // namespace

// Both tables have 65536 entries, one for each std::uint16_t value, so a port indexes them without
// a range check. With a null catalog the second stays all false.
UncommonPortRule::UncommonPortRule(std::set<std::uint16_t> common_ports, const nolt_catalog::PublicCatalog* catalog)
    : common_ports_(std::size_t{1} << 16, false), catalog_(catalog), catalog_ports_(std::size_t{1} << 16, false) {
  for (const std::uint16_t port : common_ports) common_ports_[port] = true;
  if (catalog_ == nullptr) return;
  for (const nolt_catalog::PublicApp& app : catalog_->applications()) {
    for (const std::uint16_t port : app.usual_ports) catalog_ports_[port] = true;
  }
}

bool UncommonPortRule::is_known_app_usual_port(const NetworkFlow& flow) const {
  // The private overload works on summaries, so the flow is wrapped in a table of its own, with a
  // cache used once.
  const FlowTable table(std::span(&flow, 1));
  LastRow last;
  return is_known_app_usual_port(table.groups().front().flows.front(), table, last);
}

bool UncommonPortRule::is_known_app_usual_port(const FlowSummary& flow, const FlowTable& table, LastRow& last) const {
  constexpr CapabilityMask kSigned =
      capability_bit(Capability::application_signature) | capability_bit(Capability::application_attribution);
  // has_application must hold before the application is dereferenced below.
  if (!flow.has_application || catalog_ == nullptr || !catalog_ports_[flow.port] || !flow.carries(kSigned)) {
    return false;
  }
  if (flow.application_quality() != EvidenceQuality::exact || flow.signing_status() != SigningStatus::trusted) {
    return false;
  }
  const auto& app = *table.flow(flow).application;
  if (!app.bundle_id || !app.team_identifier) return false;
  // A lookup that finds nothing is cached too, as a null row, so an unknown application's next
  // flow needs no second one. The valid flag keeps empty identifiers from matching the default
  // row. The views own no text, so the flows must outlive the cache.
  if (!last.valid || last.bundle_id != *app.bundle_id || last.team_id != *app.team_identifier) {
    last =
        LastRow{*app.bundle_id, *app.team_identifier, catalog_->known_app(*app.bundle_id, *app.team_identifier), true};
  }
  if (last.row == nullptr) return false;
  // catalog_ports_ mixes the ports of all applications, so a port usual only for another
  // application passes the early test and is rejected here.
  const auto& ports = last.row->usual_ports;
  return std::find(ports.begin(), ports.end(), flow.port) != ports.end();
}

std::unique_ptr<FlowJudge> UncommonPortRule::judge(const FlowTable& table) const {
  // The cache lives in the callback, so each judge starts with an empty one. The callback refers
  // to the rule and the table, and both must outlive it.
  return judge_each([this, &table, last = LastRow{}](const FlowSummary& flow) mutable -> std::optional<FlowShare> {
    // A local service on any port is not the internet.
    if (!flow.outbound || flow.loopback || common_ports_[flow.port]) return std::nullopt;
    if (is_known_app_usual_port(flow, table, last)) return std::nullopt;
    FlowShare share;
    share.number = flow.port;
    share.has_number = true;
    return share;
  });
}

SecurityFinding UncommonPortRule::finding(std::string_view key, const Tallied& kept) const {
  std::vector<std::uint16_t> ports(kept.numbers.begin(), kept.numbers.end());
  // The count covers the ports the list cuts off: 25 ports give 20 listed and a count of 25.
  std::vector evidence = {
      make_evidence("network.destination_ports", port_list_text(ports), EvidenceQuality::exact, "flow"),
      make_evidence("network.destination_port_count", std::to_string(ports.size()), EvidenceQuality::exact, "flow")};
  return make_finding(id(), Severity::medium, key, kUncommonPortConfidence, kept, std::move(evidence));
}

std::unique_ptr<FlowJudge> LargeUploadRule::judge(const FlowTable&) const {
  return judge_each([this](const FlowSummary& flow) -> std::optional<FlowShare> {
    // The threshold is inclusive and applies to each flow alone: at 5'000'000, one flow of exactly
    // that size is kept, while two of 3'000'000 are both dropped.
    if (!flow.outbound || !flow.public_address || flow.bytes_sent < threshold_bytes_) return std::nullopt;
    FlowShare share;
    share.bytes = flow.bytes_sent;
    return share;
  });
}

SecurityFinding LargeUploadRule::finding(std::string_view key, const Tallied& kept) const {
  std::vector evidence = {
      make_evidence("network.bytes_sent", std::to_string(kept.bytes), EvidenceQuality::exact, "flow")};
  return make_finding(id(), Severity::high, key, kLargeUploadConfidence, kept, std::move(evidence));
}

std::unique_ptr<FlowJudge> InboundConnectionRule::judge(const FlowTable&) const {
  return judge_each([](const FlowSummary& flow) -> std::optional<FlowShare> {
    if (flow.outbound || !flow.public_address) return std::nullopt;
    return FlowShare{};
  });
}

SecurityFinding InboundConnectionRule::finding(std::string_view key, const Tallied& kept) const {
  std::vector evidence = {
      make_evidence("network.inbound_connection_count", std::to_string(kept.count), EvidenceQuality::exact, "flow")};
  return make_finding(id(), Severity::medium, key, kInboundConfidence, kept, std::move(evidence));
}

}  // namespace nolt_risk

namespace nolt_risk::rules {
namespace {
constexpr std::uint16_t kCommonPorts[] = {53, 80, 123, 443, 5223, 5353};
constexpr std::uint64_t kLargeUploadThresholdBytes = 5'000'000;
}  // namespace

MadeRule make_uncommon_port_rule(Catalog catalog) {
  return std::make_unique<UncommonPortRule>(std::set<std::uint16_t>(std::begin(kCommonPorts), std::end(kCommonPorts)),
                                            catalog);
}
MadeRule make_large_upload_rule(Catalog) { return std::make_unique<LargeUploadRule>(kLargeUploadThresholdBytes); }
MadeRule make_inbound_connection_rule(Catalog) { return std::make_unique<InboundConnectionRule>(); }
}  // namespace nolt_risk::rules
