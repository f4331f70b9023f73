#pragma once

// The first steps every network rule shares: keeping the flows whose
// collector carries a rule's capabilities, and grouping flows by application.
// FlowTable holds what one evaluation prepares once for all rules. Not
// thread-safe; the engine uses one table per evaluation on one thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

// The group key of flows that carry no application.
inline constexpr std::string_view kUnknownApplication = "unknown-application";

// Bit k answers capability k.
using CapabilityMask = std::uint32_t;

constexpr CapabilityMask capability_bit(nolt_schema::domain::Capability c) {
  return CapabilityMask{1} << static_cast<unsigned>(c);
}
CapabilityMask capability_mask(const nolt_schema::domain::CollectorCapabilities& flags);
CapabilityMask capability_mask(std::span<const nolt_schema::domain::Capability> capabilities);

// Returns the capabilities of `required`, in its order, that `flags` lack.
std::vector<nolt_schema::domain::Capability> missing_capabilities(
    std::span<const nolt_schema::domain::Capability> required,
    const nolt_schema::domain::CollectorCapabilities& flags);

using FlowRefs = std::vector<const nolt_schema::domain::NetworkFlow*>;

// Returns the flows, in list order, whose own flags hold every capability of
// `required`.
FlowRefs flows_with_capabilities(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                 std::span<const nolt_schema::domain::Capability> required);

// Returns the key a flow is grouped under: its application's stable
// identifier, or kUnknownApplication. Views the flow.
std::string_view application_key(const nolt_schema::domain::NetworkFlow& flow);

// The flows of one application; `key` views the flows' stable identifier (or
// kUnknownApplication) and lives as long as they do.
struct FlowGroup {
  std::string_view key;
  FlowRefs flows;  // in list order
};

// Returns the flows grouped by application_key(), groups in ascending byte
// order of their key, so output built group by group never depends on hash
// order.
std::vector<FlowGroup> group_by_application(std::span<const nolt_schema::domain::NetworkFlow* const> flows);

// Texts interned by a FlowTable are named by their index; none has this one.
inline constexpr std::uint32_t kNoText = std::numeric_limits<std::uint32_t>::max();

// What the rules read of one flow, copied into one compact record so that a
// rule's pass over a group reads contiguous memory instead of chasing large
// flow records; texts are interned indexes into the table.
struct FlowSummary {
  const nolt_schema::domain::NetworkFlow* flow = nullptr;
  nolt_shared::Uuid id;
  std::int64_t first_seen_unix_ms = 0;
  std::int64_t last_seen_unix_ms = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t autonomous_system_number = 0;  // when has_autonomous_system
  CapabilityMask capabilities = 0;
  std::uint32_t position = 0;                  // in the flow list
  std::uint32_t executable_path = kNoText;
  std::uint32_t hostname = kNoText;
  std::uint32_t country_code = kNoText;
  // The destination address as numbers, ordered and compared cheaply.
  std::uint64_t address_high = 0;
  std::uint64_t address_low = 0;
  bool address_v6 = false;
  std::uint16_t port = 0;
  bool has_application = false;
  bool outbound = false;
  bool public_address = false;
  bool has_autonomous_system = false;
  nolt_schema::domain::SigningStatus signing_status = nolt_schema::domain::SigningStatus::unknown;
  nolt_schema::domain::EvidenceQuality application_quality = nolt_schema::domain::EvidenceQuality::exact;
  nolt_schema::domain::EvidenceQuality hostname_quality = nolt_schema::domain::EvidenceQuality::exact;
  nolt_schema::domain::Platform platform = nolt_schema::domain::Platform::macos;

  bool carries(CapabilityMask required) const { return (capabilities & required) == required; }
};

using SummaryRefs = std::vector<const FlowSummary*>;

// The summaries of one application's flows, in list order.
struct SummaryGroup {
  std::string_view key;
  std::span<const FlowSummary> flows;
};

// One evaluation's shared view of the flow list: a summary of each flow laid
// out group by group, the groups in ascending key order, the interned texts,
// and, on first request, each group's outbound flows to public addresses in
// time order. Views the flows, which must outlive it.
class FlowTable {
 public:
  explicit FlowTable(std::span<const nolt_schema::domain::NetworkFlow> flows);
  // Groups and texts view the table's own storage.
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  std::span<const nolt_schema::domain::NetworkFlow> flows() const { return flows_; }
  const std::vector<SummaryGroup>& groups() const { return groups_; }
  // The capabilities that at least one flow carries.
  CapabilityMask carried() const { return carried_; }

  std::string_view executable_path(std::uint32_t index) const { return paths_.texts[index]; }
  std::string_view hostname(std::uint32_t index) const { return hosts_.texts[index]; }
  std::string_view country_code(std::uint32_t index) const { return countries_.texts[index]; }
  std::size_t executable_path_count() const { return paths_.texts.size(); }
  std::size_t hostname_count() const { return hosts_.texts.size(); }

  // Returns the outbound flows to public addresses of groups()[group], sorted
  // by first-seen time, then identifier bytes, then list order. Computed once.
  const SummaryRefs& outbound_public_by_first_seen(std::size_t group) const;

 private:
  // Interned texts with their own copies: lookups compare against these few
  // hot keys rather than against the flow that first held each text.
  using TextIndex = std::unordered_map<std::string, std::uint32_t, nolt_shared::SeededHash, nolt_shared::TextEqual>;
  struct Texts {
    TextIndex index;
    std::vector<std::string_view> texts;  // by index, viewing the keys above

    std::uint32_t intern(std::string_view text);
  };
  // Interns one kind of text, remembering per group the last few texts met:
  // an application's flows mostly repeat their executable path, a few host
  // names and countries, and a byte comparison is cheaper than a hash lookup.
  class Interner;

  std::span<const nolt_schema::domain::NetworkFlow> flows_;
  std::vector<FlowSummary> summaries_;
  std::vector<SummaryGroup> groups_;
  CapabilityMask carried_ = 0;
  Texts keys_;
  Texts paths_;
  Texts hosts_;
  Texts countries_;
  mutable std::vector<std::optional<SummaryRefs>> time_orders_;
};

// What make_finding reads of a related flow.
struct FlowRecency {
  std::int64_t last_seen_unix_ms = 0;
  nolt_shared::Uuid id;
};

std::vector<FlowRecency> recency_of(const SummaryRefs& flows);

}  // namespace nolt_risk
