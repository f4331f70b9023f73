#include "core/risk/risk_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/risk/finding_builder.h"
#include "core/risk/network_rules_beacon.h"
#include "core/risk/network_rules_first_seen.h"
#include "core/risk/network_rules_identity.h"
#include "core/risk/network_rules_traffic.h"
#include "core/risk/path_rules.h"
#include "core/risk/service_purpose_rule.h"
#include "shared/base/saturating.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FileEventKind;
using nolt_schema::domain::FileFlowCorrelation;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;

namespace {

const std::set<std::uint16_t> kCommonPorts = {53, 80, 123, 443, 5223, 5353};
constexpr std::uint64_t kLargeUploadThresholdBytes = 5'000'000;
// The rules share batches of groups of about this many flows: their
// summaries fit a core's own cache.
constexpr std::size_t kBatchFlows = 4096;

// FILE-NET-001: a qualifying flow sent at least this much; a group that sent
// the high mark in all is high severity.
constexpr std::uint64_t kFileNetworkMinimumBytes = 1'000'000;
constexpr std::uint64_t kFileNetworkHighBytes = 20'000'000;
constexpr std::size_t kMaxShownReadPaths = 8;
// Without proof that bytes left after the read the finding is less certain.
constexpr float kUnprovenConfidenceCap = 0.55f;

const nolt_catalog::PublicCatalog* bundled_catalog() {
  const auto& bundled = nolt_catalog::PublicCatalog::bundled();
  return bundled ? &bundled.value() : nullptr;
}

std::vector<std::unique_ptr<RiskRule>> default_rules(const nolt_catalog::PublicCatalog* catalog) {
  std::vector<std::unique_ptr<RiskRule>> rules;
  rules.push_back(std::make_unique<UntrustedSignatureRule>());
  rules.push_back(std::make_unique<SuspiciousPathRule>());
  rules.push_back(std::make_unique<UncommonPortRule>(kCommonPorts, catalog));
  rules.push_back(std::make_unique<LargeUploadRule>(kLargeUploadThresholdBytes));
  rules.push_back(std::make_unique<BeaconingRule>(BeaconingParameters{}));
  rules.push_back(std::make_unique<InboundConnectionRule>());
  rules.push_back(std::make_unique<FirstSeenDestinationRule>(country_first_seen_parameters()));
  rules.push_back(std::make_unique<FirstSeenDestinationRule>(asn_first_seen_parameters()));
  rules.push_back(std::make_unique<catalog_rules::ServicePurposeRule>(catalog));
  return rules;
}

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
  const bool grew_after = std::any_of(pairs.begin(), pairs.end(), [](const ReadSendPair& p) {
    return p.correlation->earliest_read_unix_ms && p.flow->bytes_sent_increased_after_unix_ms &&
           *p.flow->bytes_sent_increased_after_unix_ms > *p.correlation->earliest_read_unix_ms;
  });
  if (grew_after) return "true";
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
    total = nolt_shared::saturating_add(total, flow->bytes_sent);
    const std::size_t n = std::min(correlation->file_event_kinds.size(), correlation->paths.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (correlation->file_event_kinds[i] == FileEventKind::opened_for_read) {
        read_paths.push_back(correlation->paths[i]);
      }
    }
    destinations.push_back(destination_text(flow->destination));
    if (!std::isnan(correlation->confidence)) confidence = std::min(confidence, correlation->confidence);
    any_inferred = any_inferred || correlation->quality == EvidenceQuality::inferred;
    flows.push_back(flow);
  }
  std::sort(read_paths.begin(), read_paths.end());
  read_paths.erase(std::unique(read_paths.begin(), read_paths.end()), read_paths.end());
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

bool sends_after_reading(const NetworkFlow& flow) {
  return flow.direction == FlowDirection::outbound && is_public_address(flow.destination.ip_address) &&
         flow.bytes_sent >= kFileNetworkMinimumBytes && flow.capabilities.has(Capability::exact_byte_counters) &&
         flow.capabilities.has(Capability::application_attribution) && flow.application.has_value();
}

// The flows the correlations name, found by a scan of the table's groups:
// for each named identifier, the first flow in list order that carries it.
// Fed the groups in batches like a rule's pass, so that the engine's scan
// reads summaries its rules just brought into cache.
class NamedFlows final : public RulePass {
 public:
  explicit NamedFlows(const FlowTable& table, std::span<const FileFlowCorrelation> correlations)
      : table_(table), filter_(kFilterWords, 0) {
    for (const FileFlowCorrelation& correlation : correlations) {
      if (named_.insert(correlation.flow_id).second) found_.push_back(nullptr);
      const auto [word, mask] = bit(correlation.flow_id);
      filter_[word] |= mask;
    }
  }

  void run(GroupRange groups, std::vector<SecurityFinding>&) override {
    for (std::size_t g = groups.first; g < groups.last; ++g) {
      for (const FlowSummary& flow : table_.groups()[g].flows) {
        const auto [word, mask] = bit(flow.id_bytes);
        if ((filter_[word] & mask) == 0) continue;
        const std::optional<std::uint32_t> named = named_.find(flow.id());
        if (!named) continue;
        const FlowSummary*& found = found_[*named];
        if (found == nullptr || found->position > flow.position) found = &flow;
      }
    }
  }

  // The flow carrying `id`, or null; `id` must be one the correlations name.
  const FlowSummary* find(const nolt_shared::Uuid& id) const { return found_[named_.find(id).value()]; }

 private:
  // A bit filter over the identifiers passes over most flows without a map
  // lookup; its hash need only spread identifiers, the map's guards order.
  static constexpr std::size_t kFilterWords = 4096;

  std::pair<std::size_t, std::uint64_t> bit(const std::array<std::uint8_t, 16>& id) const {
    std::uint64_t high;
    std::uint64_t low;
    std::memcpy(&high, id.data(), sizeof high);
    std::memcpy(&low, id.data() + sizeof high, sizeof low);
    const std::uint64_t h = nolt_shared::mix_hash(high ^ (low * 0x9E3779B97F4A7C15ULL), filter_key_);
    return {(h >> 6) % kFilterWords, std::uint64_t{1} << (h & 63)};
  }
  std::pair<std::size_t, std::uint64_t> bit(const nolt_shared::Uuid& id) const { return bit(id.bytes()); }

  const FlowTable& table_;
  std::vector<std::uint64_t> filter_;
  std::uint64_t filter_key_ = nolt_shared::draw_hash_key();
  DenseIndex<nolt_shared::Uuid, nolt_shared::SeededHash> named_;
  std::vector<const FlowSummary*> found_;  // by identifier in named_
};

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
    const auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(ApplicationPairs{key, {}});
    groups[it->second].pairs.push_back(ReadSendPair{flow, &correlation});
  }
  std::sort(groups.begin(), groups.end(),
            [](const ApplicationPairs& a, const ApplicationPairs& b) { return a.key < b.key; });

  std::vector<SecurityFinding> findings;
  findings.reserve(groups.size());
  for (const ApplicationPairs& group : groups) findings.push_back(file_network_finding(group));
  return findings;
}

}  // namespace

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
  named.run(GroupRange{0, table.groups().size()}, none);
  return file_network_findings(table, correlations, named);
}

RiskEngine::RiskEngine() : RiskEngine(bundled_catalog()) {}

RiskEngine::RiskEngine(const nolt_catalog::PublicCatalog* catalog) : rules_(default_rules(catalog)) {}

RiskEvaluation RiskEngine::evaluate(std::span<const NetworkFlow> flows) const {
  RiskEvaluation evaluation = evaluate_table(FlowTable(flows));
  sort_findings(evaluation.findings);
  return evaluation;
}

namespace {

// The capabilities of the rule no flow carries, or nothing when it can run.
std::optional<std::vector<Capability>> skipped_for(const RiskRule& rule, CapabilityMask carried) {
  std::vector<Capability> missing;
  for (const Capability c : rule.capabilities()) {
    if ((carried & capability_bit(c)) == 0) missing.push_back(c);
  }
  if (missing.empty() && rule.available()) return std::nullopt;
  return missing;
}

}  // namespace

RiskEvaluation RiskEngine::evaluate_table(const FlowTable& table, RulePass* also) const {
  RiskEvaluation evaluation;
  std::vector<std::unique_ptr<RulePass>> passes;  // of the rules that run, in table order
  for (const auto& rule : rules_) {
    if (auto missing = skipped_for(*rule, table.carried())) {
      evaluation.skipped_rules.push_back(SkippedRule{std::string(rule->id()), std::move(*missing)});
      continue;
    }
    passes.push_back(rule->start(table));
  }
  // Every rule's pass gets one batch of groups before the next batch, so a
  // batch's summaries come from memory once and from cache for the other
  // rules. Each rule's findings stay together, in table order.
  std::vector<std::vector<SecurityFinding>> found(passes.size());
  const std::vector<SummaryGroup>& groups = table.groups();
  for (GroupRange batch{0, 0}; batch.first < groups.size(); batch.first = batch.last) {
    std::size_t flows = 0;
    batch.last = batch.first;
    // A group larger than a batch makes one of its own.
    do {
      flows += groups[batch.last++].flows.size();
    } while (batch.last < groups.size() && flows + groups[batch.last].flows.size() <= kBatchFlows);
    for (std::size_t r = 0; r < passes.size(); ++r) passes[r]->run(batch, found[r]);
    if (also != nullptr) also->run(batch, evaluation.findings);
  }
  for (std::vector<SecurityFinding>& rule_findings : found) {
    evaluation.findings.insert(evaluation.findings.end(), std::make_move_iterator(rule_findings.begin()),
                               std::make_move_iterator(rule_findings.end()));
  }
  return evaluation;
}

RiskEvaluation RiskEngine::evaluate_with_context(std::span<const NetworkFlow> flows,
                                                 std::span<const FileFlowCorrelation> correlations,
                                                 const CollectorCapabilities& capabilities) const {
  // One table serves the table rules and FILE-NET-001, whose scan for the
  // flows its correlations name runs beside the rules.
  const FlowTable table(flows);
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  std::optional<NamedFlows> named;
  if (missing.empty() && !correlations.empty()) named.emplace(table, correlations);
  RiskEvaluation evaluation = evaluate_table(table, named ? &*named : nullptr);
  if (!missing.empty()) {
    evaluation.skipped_rules.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  } else if (named) {
    std::vector<SecurityFinding> found = file_network_findings(table, correlations, *named);
    evaluation.findings.insert(evaluation.findings.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
  }
  // One ordering of all findings, the table rules' first; equal keys keep
  // that order.
  sort_findings(evaluation.findings);
  return evaluation;
}

RiskEngine::RuleFindings RiskEngine::findings_by_rule(std::span<const NetworkFlow> flows,
                                                      std::span<const FileFlowCorrelation> correlations,
                                                      bool whole_sets_only) const {
  RuleFindings out;
  out.by_rule.resize(rules_.size());
  if (flows.empty()) return out;
  const FlowTable table(flows);
  out.carried = table.carried();
  const GroupRange all{0, table.groups().size()};
  // A rule keeps only the flows that carry its capabilities: where none
  // does, it has nothing to find.
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    if (whole_sets_only && dynamic_cast<const FlowByFlowRule*>(rules_[r].get()) != nullptr) continue;
    if (!skipped_for(*rules_[r], out.carried)) rules_[r]->start(table)->run(all, out.by_rule[r]);
  }
  out.file_network = file_network_findings(table, correlations);
  return out;
}

std::vector<SkippedRule> RiskEngine::skipped_rules(CapabilityMask carried,
                                                   const CollectorCapabilities& capabilities) const {
  std::vector<SkippedRule> skipped;
  for (const auto& rule : rules_) {
    if (auto missing = skipped_for(*rule, carried))
      skipped.push_back(SkippedRule{std::string(rule->id()), std::move(*missing)});
  }
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  if (!missing.empty()) skipped.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  return skipped;
}

std::vector<SkippedRule> RiskEngine::unavailable_rules(const CollectorCapabilities& capabilities) const {
  std::vector<SkippedRule> skipped;
  for (const auto& rule : rules_) {
    std::vector<Capability> missing = missing_capabilities(rule->capabilities(), capabilities);
    if (!missing.empty() || !rule->available()) {
      skipped.push_back(SkippedRule{std::string(rule->id()), std::move(missing)});
    }
  }
  std::vector<Capability> missing = missing_capabilities(kFileNetworkCapabilities, capabilities);
  if (!missing.empty()) skipped.push_back(SkippedRule{std::string(kFileNetworkRuleId), std::move(missing)});
  return skipped;
}

std::vector<std::string> RiskEngine::rule_ids() const {
  std::vector<std::string> ids;
  for (const auto& rule : rules_) ids.emplace_back(rule->id());
  ids.emplace_back(kFileNetworkRuleId);
  return ids;
}

}  // namespace nolt_risk
