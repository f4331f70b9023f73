#pragma once

// FILE-NET-001: per application, the outbound flows to public addresses that
// sent at least 1,000,000 bytes after the application read files, as the
// file-flow correlations link them. The engine runs it beside its table
// rules, over the same flow table, when the collectors report its three
// capabilities.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/risk/network_rules_common.h"
#include "core/risk/risk_rule.h"
#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"
#include "shared/base/uuid.h"

namespace nolt_risk {

inline constexpr std::string_view kFileNetworkRuleId = "FILE-NET-001";
inline constexpr std::array kFileNetworkCapabilities = {nolt_schema::domain::Capability::file_events,
                                                        nolt_schema::domain::Capability::application_attribution,
                                                        nolt_schema::domain::Capability::exact_byte_counters};

// The flows the correlations name, found by a scan of the table's groups:
// for each named identifier, the first flow in list order that carries it.
// Fed the groups in batches like a rule's pass, so that the engine's scan
// reads summaries its rules just brought into cache.
class NamedFlows final : public RulePass {
 public:
  explicit NamedFlows(const FlowTable& table, std::span<const nolt_schema::domain::FileFlowCorrelation> correlations)
      : table_(table), filter_(kFilterWords, 0) {
    for (const nolt_schema::domain::FileFlowCorrelation& correlation : correlations) {
      if (named_.insert(correlation.flow_id).second) found_.push_back(nullptr);
      const auto [word, mask] = bit(correlation.flow_id);
      filter_[word] |= mask;
    }
  }

  void run(GroupRange groups, std::vector<nolt_schema::domain::SecurityFinding>&) override {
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

// The findings over `flows`, as the correlations link them to file reads.
std::vector<nolt_schema::domain::SecurityFinding> file_network_findings(
    std::span<const nolt_schema::domain::NetworkFlow> flows,
    std::span<const nolt_schema::domain::FileFlowCorrelation> correlations);

// As above, over the table the engine prepared for its rules.
std::vector<nolt_schema::domain::SecurityFinding> file_network_findings(
    const FlowTable& table, std::span<const nolt_schema::domain::FileFlowCorrelation> correlations);

// As above, from the flows `named` found in `table`.
std::vector<nolt_schema::domain::SecurityFinding> file_network_findings(
    const FlowTable& table, std::span<const nolt_schema::domain::FileFlowCorrelation> correlations,
    const NamedFlows& named);

}  // namespace nolt_risk
