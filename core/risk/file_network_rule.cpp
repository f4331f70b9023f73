/*
 * Turns correlations between file reads and network flows into at most one finding per
 * application. The overloads narrow step by step: a list of flows becomes a FlowTable, the table
 * is scanned for the flows the correlations name, and the last overload filters, groups by the
 * application's stable_id and builds the findings. That scan must have covered the whole table
 * before the last overload looks flows up. Groups hold pointers and views into the flows and
 * correlations, so both must stay alive until the findings are built.
 */
#include "core/risk/file_network_rule.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/risk/finding_builder.h"
#include "core/risk/path_rules.h"
#include "core/risk/rule_factories.h"
#include "shared/base/saturating.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FileEventKind;
using nolt_schema::domain::FileFlowCorrelation;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

namespace {

// FILE-NET-001: a qualifying flow sent at least this much; a group that sent
// the high mark in all is high severity.
constexpr std::uint64_t kFileNetworkMinimumBytes = 1'000'000;
constexpr std::uint64_t kFileNetworkHighBytes = 20'000'000;
constexpr std::size_t kMaxShownReadPaths = 8;
// Without proof that bytes left after the read the finding is less certain.
constexpr float kUnprovenConfidenceCap = 0.55f;

bool has_read(const FileFlowCorrelation& correlation) {
  return std::find(correlation.file_event_kinds.begin(), correlation.file_event_kinds.end(),
                   FileEventKind::opened_for_read) != correlation.file_event_kinds.end();
}

// One qualifying correlation and the flow it names.
struct ReadSendPair {
  const NetworkFlow* flow;
  const FileFlowCorrelation* correlation;
};

struct ApplicationPairs {
  std::string_view key;
  std::vector<ReadSendPair> pairs;  // in correlation order
};

// "true" when bytes provably left after a read, "false" when every flow
// provably stopped growing before its read, "unknown" otherwise.
std::string_view post_read_answer(const std::vector<ReadSendPair>& pairs) {
  // One pair is enough, but it needs both times and a strictly later increase: with a read at
  // 1000, the value 1000 proves nothing and 1001 gives "true".
  const bool grew_after = std::any_of(pairs.begin(), pairs.end(), [](const ReadSendPair& p) {
    return p.correlation->earliest_read_unix_ms && p.flow->bytes_sent_increased_after_unix_ms &&
           *p.flow->bytes_sent_increased_after_unix_ms > *p.correlation->earliest_read_unix_ms;
  });
  if (grew_after) return "true";
  // Here one missing time in the group is enough for "unknown". With a read at 1000, a last change
  // at 900 gives "false" and one at 1000 gives "unknown".
  const bool all_before = std::all_of(pairs.begin(), pairs.end(), [](const ReadSendPair& p) {
    return p.correlation->earliest_read_unix_ms && p.flow->bytes_sent_changed_unix_ms &&
           *p.flow->bytes_sent_changed_unix_ms < *p.correlation->earliest_read_unix_ms;
  });
  return all_before ? "false" : "unknown";
}

SecurityFinding file_network_finding(const ApplicationPairs& group) {
  std::uint64_t total = 0;
  std::vector<std::string_view> read_paths;
  std::vector<std::string> destinations;
  float confidence = 1.0f;
  bool any_inferred = false;
  FlowRefs flows;
  for (const auto& [flow, correlation] : group.pairs) {
    // Saturates so that a huge sum cannot wrap to a small one and lose the high severity.
    total = nolt_shared::saturating_add(total, flow->bytes_sent);
    // Kinds and paths are matched by index; with three kinds and two paths the third kind is
    // ignored.
    const std::size_t n = std::min(correlation->file_event_kinds.size(), correlation->paths.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (correlation->file_event_kinds[i] == FileEventKind::opened_for_read) {
        read_paths.push_back(correlation->paths[i]);
      }
    }
    destinations.push_back(destination_text(flow->destination));
    // The group is as certain as its weakest pair: 0.9 and 0.7 give 0.7, which the cap below
    // lowers to 0.55 without proof. NaN is passed over, so a group with nothing else keeps 1.0 up
    // to that cap.
    if (!std::isnan(correlation->confidence)) confidence = std::min(confidence, correlation->confidence);
    any_inferred = any_inferred || correlation->quality == EvidenceQuality::inferred;
    flows.push_back(flow);
  }
  // Sorting puts repeats side by side for unique and fixes which paths survive the later cut.
  std::sort(read_paths.begin(), read_paths.end());
  read_paths.erase(std::unique(read_paths.begin(), read_paths.end()), read_paths.end());
  // Judged before the list is cut: a sensitive path sorted ninth still raises the severity though
  // it is not shown.
  const bool sensitive = std::any_of(read_paths.begin(), read_paths.end(), is_sensitive_path);

  const std::string_view answer = post_read_answer(group.pairs);
  const bool proven = answer == "true";
  if (!proven) confidence = std::min(confidence, kUnprovenConfidenceCap);
  const EvidenceQuality path_quality =
      proven && !any_inferred ? EvidenceQuality::correlated : EvidenceQuality::inferred;
  const EvidenceQuality answer_quality = proven              ? EvidenceQuality::exact
                                         : answer == "false" ? EvidenceQuality::inferred
                                                             : EvidenceQuality::unavailable;
  if (read_paths.size() > kMaxShownReadPaths) read_paths.resize(kMaxShownReadPaths);

  std::vector evidence = {
      make_evidence("file.read_paths", join_distinct(std::move(read_paths)), path_quality, "correlation_engine"),
      make_evidence("network.bytes_sent", std::to_string(total), EvidenceQuality::exact, "flow"),
      make_evidence("network.destinations",
                    join_distinct(std::vector<std::string_view>(destinations.begin(), destinations.end())),
                    EvidenceQuality::exact, "flow"),
      make_evidence("network.post_read_bytes_observed", std::string(answer), answer_quality, "flow")};
  const Severity severity = sensitive || total >= kFileNetworkHighBytes ? Severity::high : Severity::medium;
  return make_finding(kFileNetworkRuleId, severity, group.key, confidence, flows, std::move(evidence));
}

// Looks at the flow alone; whether bytes left after the read is settled in post_read_answer and
// changes confidence and evidence quality, not whether a finding is made. The minimum holds per
// flow, so two flows of 600,000 bytes do not qualify together. The application check is what lets
// the caller dereference it.
bool sends_after_reading(const NetworkFlow& flow) {
  return flow.direction == FlowDirection::outbound && is_public_address(flow.destination.ip_address) &&
         flow.bytes_sent >= kFileNetworkMinimumBytes && flow.capabilities.has(Capability::exact_byte_counters) &&
         flow.capabilities.has(Capability::application_attribution) && flow.application.has_value();
}

}  // namespace

// FILE-NET-001 from the flows `named` found.
std::vector<SecurityFinding> file_network_findings(const FlowTable& table,
                                                   std::span<const FileFlowCorrelation> correlations,
                                                   const NamedFlows& named) {
  std::vector<ApplicationPairs> groups;
  std::unordered_map<std::string_view, std::size_t, nolt_shared::SeededHash, nolt_shared::TextEqual> index;
  for (const FileFlowCorrelation& correlation : correlations) {
    const FlowSummary* summary = named.find(correlation.flow_id);
    if (summary == nullptr || !has_read(correlation) || !sends_after_reading(table.flow(*summary))) continue;
    const NetworkFlow* flow = &table.flow(*summary);
    const std::string_view key = flow->application->stable_id;
    // Stores a position, not a pointer, since groups may reallocate as it grows. groups.size() is
    // the place a new group is about to take; for a known key it is ignored.
    const auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(ApplicationPairs{key, {}});
    groups[it->second].pairs.push_back(ReadSendPair{flow, &correlation});
  }
  // Keys are unique here, so the order of findings does not depend on the order of correlations.
  // The positions in `index` no longer hold after this.
  std::sort(groups.begin(), groups.end(),
            [](const ApplicationPairs& a, const ApplicationPairs& b) { return a.key < b.key; });

  std::vector<SecurityFinding> findings;
  findings.reserve(groups.size());
  for (const ApplicationPairs& group : groups) findings.push_back(file_network_finding(group));
  return findings;
}

std::vector<SecurityFinding> file_network_findings(std::span<const NetworkFlow> flows,
                                                   std::span<const FileFlowCorrelation> correlations) {
  if (correlations.empty()) return {};
  return file_network_findings(FlowTable(flows), correlations);
}

std::vector<SecurityFinding> file_network_findings(const FlowTable& table,
                                                   std::span<const FileFlowCorrelation> correlations) {
  if (correlations.empty()) return {};
  NamedFlows named(table, correlations);
  std::vector<SecurityFinding> none;
  // The pass interface wants a findings list, but this pass writes nothing to it. The range spans
  // the whole table because the earliest flow carrying an identifier may sit in any group.
  named.run(GroupRange{0, table.groups().size()}, none);
  return file_network_findings(table, correlations, named);
}

}  // namespace nolt_risk

namespace nolt_risk::rules {
// No object: the network engine runs the pass beside its table.
MadeRule make_file_network_pass(Catalog) { return {}; }
}  // namespace nolt_risk::rules
