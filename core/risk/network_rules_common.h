#pragma once

// The first steps every network rule shares: keeping the flows whose
// collector carries a rule's capabilities, and grouping flows by application.
// FlowTable holds what one evaluation prepares once for all rules. Not
// thread-safe; the engine uses one table per evaluation on one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema/domain.h"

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

// The flows of one application; `key` views the flows' stable identifier (or
// kUnknownApplication) and lives as long as they do.
struct FlowGroup {
  std::string_view key;
  FlowRefs flows;  // in list order
};

// Returns the flows grouped by application stable identifier, flows without
// an application under kUnknownApplication; groups in ascending byte order of
// their key, so output built group by group never depends on hash order.
std::vector<FlowGroup> group_by_application(std::span<const nolt_schema::domain::NetworkFlow* const> flows);

// One evaluation's shared view of the flow list: each flow's capability mask
// and public-destination test, the grouping by application, and, on first
// request, each group's outbound flows to public addresses in time order.
class FlowTable {
 public:
  explicit FlowTable(std::span<const nolt_schema::domain::NetworkFlow> flows);

  std::span<const nolt_schema::domain::NetworkFlow> flows() const { return flows_; }
  // All flows grouped by application, ascending key order.
  const std::vector<FlowGroup>& groups() const { return groups_; }

  // `flow` must be an element of flows().
  bool carries(const nolt_schema::domain::NetworkFlow& flow, CapabilityMask required) const {
    return (masks_[index(flow)] & required) == required;
  }
  bool is_public(const nolt_schema::domain::NetworkFlow& flow) const { return public_[index(flow)] != 0; }
  // The capabilities that at least one flow carries.
  CapabilityMask carried() const { return carried_; }

  // Returns the outbound flows to public addresses of groups()[group], sorted
  // by first-seen time, then identifier bytes, then list order. Computed once.
  const FlowRefs& outbound_public_by_first_seen(std::size_t group) const;

 private:
  std::size_t index(const nolt_schema::domain::NetworkFlow& flow) const {
    return static_cast<std::size_t>(&flow - flows_.data());
  }

  std::span<const nolt_schema::domain::NetworkFlow> flows_;
  std::vector<CapabilityMask> masks_;
  std::vector<std::uint8_t> public_;
  std::vector<FlowGroup> groups_;
  CapabilityMask carried_ = 0;
  mutable std::vector<std::optional<FlowRefs>> time_orders_;
};

}  // namespace nolt_risk
