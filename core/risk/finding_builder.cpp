/*
 * Turns a rule's verdict on one application into a SecurityFinding, and writes the text of
 * evidence values. The overload taking flow pointers reduces each flow to its last-seen time and
 * identifier and hands over to the overload that sorts; the one taking a Tallied copies an order
 * made earlier. Those two fill the common fields through finding_frame, then add the related flows
 * and the detection time. Nothing is kept between calls.
 */
#include "core/risk/finding_builder.h"

#include <algorithm>
#include <utility>

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

namespace {

std::string localisation_key(std::string_view rule_id, std::string_view part) {
  std::string key = "finding.";
  key.append(rule_id).append(".").append(part);
  return key;
}

// Newest first; equal times put the greater identifier first.
bool newer(const FlowRecency& a, const FlowRecency& b) {
  if (a.last_seen_unix_ms != b.last_seen_unix_ms) return a.last_seen_unix_ms > b.last_seen_unix_ms;
  return a.id > b.id;
}

}  // namespace

SecurityFinding make_finding(std::string_view rule_id, Severity severity, std::string_view application_id,
                             float confidence, std::span<const NetworkFlow* const> flows,
                             std::vector<FindingEvidence> evidence) {
  // The pointers are read without a null test, so each must point to a live flow during the call.
  std::vector<FlowRecency> recency;
  recency.reserve(flows.size());
  for (const NetworkFlow* flow : flows) recency.push_back(FlowRecency{flow->last_seen_unix_ms, flow->id});
  return make_finding(rule_id, severity, application_id, confidence, std::move(recency), std::move(evidence));
}

namespace {

// Everything but the related flows.
SecurityFinding finding_frame(std::string_view rule_id, Severity severity, std::string_view application_id,
                              float confidence, std::vector<FindingEvidence> evidence) {
  SecurityFinding finding;
  finding.id.reserve(rule_id.size() + 1 + application_id.size());
  // The application id goes in unescaped and may hold bars of its own, so a bar in the result does
  // not always mark the end of the rule id.
  finding.id.append(rule_id).append("|").append(application_id);
  finding.rule_id = std::string(rule_id);
  finding.severity = severity;
  finding.title_key = localisation_key(rule_id, "title");
  finding.summary_key = localisation_key(rule_id, "summary");
  finding.remediation_key = localisation_key(rule_id, "remediation");
  finding.application_id = std::string(application_id);
  finding.evidence = std::move(evidence);
  finding.confidence = confidence;
  return finding;
}

}  // namespace

SecurityFinding make_finding(std::string_view rule_id, Severity severity, std::string_view application_id,
                             float confidence, std::vector<FlowRecency> order, std::vector<FindingEvidence> evidence) {
  SecurityFinding finding = finding_frame(rule_id, severity, application_id, confidence, std::move(evidence));
  // Only the newest few are listed, so a partial selection keeps large groups cheap.
  const std::size_t listed = std::min(order.size(), kMaxRelatedFlowIds);
  // With 51 flows the first 50 places end up sorted and the last holds the oldest; the order past
  // `listed` is unspecified, so nothing below reads it.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(listed), order.end(), newer);
  finding.related_flow_ids.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) finding.related_flow_ids.push_back(order[i].id);
  finding.related_flow_count = order.size();
  // The front is the newest only because the sort above has run.
  finding.detected_at_unix_ms = order.empty() ? 0 : order.front().last_seen_unix_ms;
  return finding;
}

SecurityFinding make_finding(std::string_view rule_id, Severity severity, std::string_view application_id,
                             float confidence, const Tallied& kept, std::vector<FindingEvidence> evidence) {
  SecurityFinding finding = finding_frame(rule_id, severity, application_id, confidence, std::move(evidence));
  finding.related_flow_ids.reserve(kept.newest.size());
  // The order is taken as it comes: an unsorted `newest` would give a wrong list and a wrong
  // detection time.
  for (const FlowRecency& flow : kept.newest) finding.related_flow_ids.push_back(flow.id);
  // Taken from the tally, not from the list, which may be shorter: 60 kept flows with 50 listed
  // give 60 here.
  finding.related_flow_count = kept.count;
  finding.detected_at_unix_ms = kept.newest.empty() ? 0 : kept.newest.front().last_seen_unix_ms;
  return finding;
}

FindingEvidence make_evidence(std::string_view key, std::string value, EvidenceQuality quality,
                              std::string_view source) {
  return FindingEvidence{std::string(key), std::move(value), quality, std::string(source)};
}

std::string join_distinct(std::vector<std::string_view> texts) {
  std::sort(texts.begin(), texts.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Testing the index, not whether `out` is empty, keeps the comma after an empty first text.
    if (i > 0) out += ',';
    out += texts[i];
  }
  return out;
}

std::string destination_text(const nolt_schema::domain::Destination& destination) {
  std::string text = destination.ip_address.to_string();
  text += ':';
  // The port follows the last colon, which is how it can be told from the colons of an IPv6
  // address.
  text += std::to_string(destination.port);
  return text;
}

}  // namespace nolt_risk
