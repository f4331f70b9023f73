/*
 * Turns each flow report into set insertions and counter updates on its application's baseline,
 * and answers with what those changed. Byte counts are treated as running totals per flow: a map
 * shared by all applications holds each flow's last total, and only the growth is added.
 * Membership in that map also decides whether a flow is counted.
 */
#include "core/baseline/baseline_engine.h"

#include "shared/base/saturating.h"

namespace nolt_baseline {

namespace domain = nolt_schema::domain;

BaselineObservation BaselineEngine::observe(const domain::NetworkFlow& flow) {
  const std::string_view key = flow.application ? std::string_view(flow.application->stable_id) : kUnknownApplication;
  auto found = applications_.find(key);
  if (found == applications_.end()) found = applications_.emplace(std::string(key), ApplicationBaseline{}).first;
  ApplicationBaseline& baseline = found->second;

  const auto& d = flow.destination;
  const std::string address = d.ip_address.to_string();
  BaselineObservation report;
  // Taken before the flow is counted below, so an application's first flow reports 0.
  report.prior_flow_count = baseline.flow_count;
  report.first_flow = baseline.flow_count == 0;
  // Each destination fact is new where recording it adds it: one look-up each.
  report.new_hostname = d.hostname && baseline.hostnames.insert(*d.hostname).second;
  report.new_address = baseline.addresses.insert(address).second;
  report.new_country = d.country_code && baseline.country_codes.insert(*d.country_code).second;
  report.new_autonomous_system =
      d.autonomous_system_number && baseline.autonomous_systems.insert(*d.autonomous_system_number).second;

  auto [last, inserted] = last_bytes_sent_.try_emplace(flow.id, flow.bytes_sent);
  std::uint64_t growth = flow.bytes_sent;
  if (inserted) {
    baseline.flow_count = nolt_shared::saturating_add<std::uint64_t>(baseline.flow_count, 1);
  } else {
    // A total going from 100 to 250 adds 150; a drop from 250 to 90 adds 0 instead of wrapping,
    // and 90 becomes the reference.
    growth = flow.bytes_sent >= last->second ? flow.bytes_sent - last->second : 0;
    last->second = flow.bytes_sent;
  }
  baseline.bytes_sent_total = nolt_shared::saturating_add(baseline.bytes_sent_total, growth);

  return report;
}

void BaselineEngine::clear() {
  applications_.clear();
  last_bytes_sent_.clear();
}

// The pointer survives later observe calls, as unordered_map does not move its elements, but not
// clear.
const ApplicationBaseline* BaselineEngine::application(std::string_view key) const {
  auto found = applications_.find(key);
  return found == applications_.end() ? nullptr : &found->second;
}

}  // namespace nolt_baseline
