#include "core/risk/network_rules_common.h"

#include <algorithm>
#include <unordered_map>

#include "core/risk/path_rules.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;

CapabilityMask capability_mask(const CollectorCapabilities& flags) {
  CapabilityMask mask = 0;
  for (std::size_t k = 0; k < nolt_schema::domain::kCapabilityCount; ++k) {
    if (flags.*nolt_schema::domain::kCapabilityFlags[k]) mask |= CapabilityMask{1} << k;
  }
  return mask;
}

CapabilityMask capability_mask(std::span<const Capability> capabilities) {
  CapabilityMask mask = 0;
  for (const Capability c : capabilities) mask |= capability_bit(c);
  return mask;
}

std::vector<Capability> missing_capabilities(std::span<const Capability> required,
                                             const CollectorCapabilities& flags) {
  std::vector<Capability> missing;
  for (const Capability c : required) {
    if (!flags.has(c)) missing.push_back(c);
  }
  return missing;
}

FlowRefs flows_with_capabilities(std::span<const NetworkFlow> flows, std::span<const Capability> required) {
  const CapabilityMask need = capability_mask(required);
  FlowRefs kept;
  for (const NetworkFlow& flow : flows) {
    if ((capability_mask(flow.capabilities) & need) == need) kept.push_back(&flow);
  }
  return kept;
}

std::vector<FlowGroup> group_by_application(std::span<const NetworkFlow* const> flows) {
  std::vector<FlowGroup> groups;
  std::unordered_map<std::string_view, std::size_t, nolt_shared::SeededHash, nolt_shared::TextEqual> index;
  for (const NetworkFlow* flow : flows) {
    const std::string_view key = flow->application ? std::string_view(flow->application->stable_id)
                                                   : kUnknownApplication;
    const auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(FlowGroup{key, {}});
    groups[it->second].flows.push_back(flow);
  }
  std::sort(groups.begin(), groups.end(), [](const FlowGroup& a, const FlowGroup& b) { return a.key < b.key; });
  return groups;
}

FlowTable::FlowTable(std::span<const NetworkFlow> flows) : flows_(flows) {
  masks_.reserve(flows.size());
  public_.reserve(flows.size());
  FlowRefs all;
  all.reserve(flows.size());
  for (const NetworkFlow& flow : flows) {
    masks_.push_back(capability_mask(flow.capabilities));
    carried_ |= masks_.back();
    public_.push_back(is_public_address(flow.destination.ip_address) ? 1 : 0);
    all.push_back(&flow);
  }
  groups_ = group_by_application(all);
  time_orders_.resize(groups_.size());
}

const FlowRefs& FlowTable::outbound_public_by_first_seen(std::size_t group) const {
  std::optional<FlowRefs>& order = time_orders_[group];
  if (order) return *order;
  order.emplace();
  for (const NetworkFlow* flow : groups_[group].flows) {
    if (flow->direction == FlowDirection::outbound && is_public(*flow)) order->push_back(flow);
  }
  std::stable_sort(order->begin(), order->end(), [](const NetworkFlow* a, const NetworkFlow* b) {
    if (a->first_seen_unix_ms != b->first_seen_unix_ms) return a->first_seen_unix_ms < b->first_seen_unix_ms;
    return a->id < b->id;
  });
  return *order;
}

}  // namespace nolt_risk
