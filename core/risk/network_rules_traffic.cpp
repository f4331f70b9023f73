#include "core/risk/network_rules_traffic.h"

#include <algorithm>
#include <string>

#include "core/risk/finding_builder.h"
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

bool UncommonPortRule::is_known_app_usual_port(const NetworkFlow& flow) const {
  if (!flow.application || catalog_ == nullptr) return false;
  const auto& app = *flow.application;
  if (!flow.capabilities.has(Capability::application_signature) ||
      !flow.capabilities.has(Capability::application_attribution)) {
    return false;
  }
  if (flow.application_quality != EvidenceQuality::exact || app.signing_status != SigningStatus::trusted) return false;
  if (!app.bundle_id || !app.team_identifier) return false;
  const nolt_catalog::PublicApp* row = catalog_->known_app(*app.bundle_id, *app.team_identifier);
  if (row == nullptr) return false;
  return std::find(row->usual_ports.begin(), row->usual_ports.end(), flow.destination.port) !=
         row->usual_ports.end();
}

std::vector<SecurityFinding> UncommonPortRule::evaluate_table(const FlowTable& table) const {
  return per_application(table, capabilities(), [this](std::string_view key, const FlowRefs& flows) {
    FlowRefs kept;
    std::vector<std::uint16_t> ports;
    for (const NetworkFlow* flow : flows) {
      if (flow->direction != FlowDirection::outbound) continue;
      const std::uint16_t port = flow->destination.port;
      if (common_ports_.contains(port) || is_known_app_usual_port(*flow)) continue;
      kept.push_back(flow);
      ports.push_back(port);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::vector evidence = {
        make_evidence("network.destination_ports", port_list_text(ports), EvidenceQuality::exact, "flow"),
        make_evidence("network.destination_port_count", std::to_string(ports.size()), EvidenceQuality::exact,
                      "flow")};
    finding = make_finding(id(), Severity::medium, key, kUncommonPortConfidence, kept, std::move(evidence));
    return finding;
  });
}

std::vector<SecurityFinding> LargeUploadRule::evaluate_table(const FlowTable& table) const {
  return per_application(table, capabilities(), [this, &table](std::string_view key, const FlowRefs& flows) {
    FlowRefs kept;
    std::uint64_t total = 0;
    for (const NetworkFlow* flow : flows) {
      if (flow->direction != FlowDirection::outbound || !table.is_public(*flow)) continue;
      if (flow->bytes_sent < threshold_bytes_) continue;
      kept.push_back(flow);
      total = nolt_shared::saturating_add(total, flow->bytes_sent);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::vector evidence = {
        make_evidence("network.bytes_sent", std::to_string(total), EvidenceQuality::exact, "flow")};
    finding = make_finding(id(), Severity::high, key, kLargeUploadConfidence, kept, std::move(evidence));
    return finding;
  });
}

std::vector<SecurityFinding> InboundConnectionRule::evaluate_table(const FlowTable& table) const {
  return per_application(table, capabilities(), [this, &table](std::string_view key, const FlowRefs& flows) {
    FlowRefs kept;
    for (const NetworkFlow* flow : flows) {
      if (flow->direction == FlowDirection::inbound && table.is_public(*flow)) kept.push_back(flow);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::vector evidence = {make_evidence("network.inbound_connection_count", std::to_string(kept.size()),
                                          EvidenceQuality::exact, "flow")};
    finding = make_finding(id(), Severity::medium, key, kInboundConfidence, kept, std::move(evidence));
    return finding;
  });
}

}  // namespace nolt_risk
