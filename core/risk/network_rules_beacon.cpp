/*
 * Looks, one application at a time, for destinations contacted at nearly even intervals. The pass
 * made by start filters a group's flow summaries, sorts them into one time-ordered run per
 * destination, and hands each run that is long enough to interval_range; group_finding then turns
 * an accepted run into a finding. The working buffers belong to the pass and are reused between
 * groups, while the rule itself stays unchanged.
 */
#include "core/risk/network_rules_beacon.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/risk/finding_builder.h"
#include "core/risk/rule_factories.h"
#include "shared/base/saturating.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;
using nolt_shared::saturating_sub;

namespace {

constexpr float kBeaconingConfidence = 0.8f;

// A remote address and port, as the flow summaries hold them.
struct Destination {
  std::uint64_t address_high;
  std::uint64_t address_low;
  // Needed beside the two words because shorter addresses are padded with zeros to 16 bytes, so an
  // IPv4 and an IPv6 address can hold the same words.
  bool address_v6;
  std::uint16_t port;

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct DestinationHash {
  nolt_shared::SeededHash hash;
  std::size_t operator()(const Destination& d) const {
    // The port is shifted by one to leave the lowest bit for the address family: port 443 over
    // IPv6 adds 887, over IPv4 886. Hashing the low word first keeps the two halves from being
    // interchangeable.
    return hash(d.address_high ^ (hash(d.address_low) + (std::uint64_t{d.port} << 1) + (d.address_v6 ? 1 : 0)));
  }
};

// One kept flow in a destination's run: by first-seen time, then list order.
struct TimedFlow {
  std::int64_t first_seen;
  std::uint32_t position;
  const FlowSummary* flow;

  // Positions differ between flows of one table, so this order has no ties and std::sort, which is
  // not stable, still gives a repeatable result.
  friend bool operator<(const TimedFlow& a, const TimedFlow& b) {
    return a.first_seen != b.first_seen ? a.first_seen < b.first_seen : a.position < b.position;
  }
};

}  // namespace

// The returned pass keeps this rule's pointer and a reference to the table, so both must outlive
// it.
std::unique_ptr<RulePass> BeaconingRule::start(const FlowTable& table) const {
  // Scratch space kept from group to group; the one map is seeded once.
  struct Scratch {
    DenseIndex<Destination, DestinationHash> index;
    std::vector<const FlowSummary*> kept;
    std::vector<std::uint32_t> destination_of;
    std::vector<std::size_t> start;
    std::vector<TimedFlow> timed;
    SummaryRefs group;
  };
  return per_group([this, &table, need = capability_mask(capabilities()), scratch = Scratch()](
                       std::size_t g, std::vector<SecurityFinding>& findings) mutable {
    auto& [index, kept, destination_of, start, timed, group] = scratch;
    const SummaryGroup& application = table.groups()[g];
    kept.clear();
    // sees_outbound_public_only promises the same limits on direction and address, so the two must
    // change together.
    for (const FlowSummary& flow : application.flows) {
      // No group for flows without an application, even under the unknown key.
      if (!flow.has_application || !flow.carries(need) || !flow.outbound || !flow.public_address) continue;
      kept.push_back(&flow);
    }
    // If the whole application has too few flows, no single destination can have enough.
    if (kept.size() < parameters_.minimum_flows) return;

    // Gather each destination's flows into one run of `timed`, then order
    // each run by time; list order breaks ties.
    index.reset();
    // Runs parallel to kept: entry i is the number of the destination of kept[i].
    destination_of.clear();
    for (const FlowSummary* flow : kept) {
      const FlowDestination& where = table.destination(*flow);
      const Destination d{where.address_high, where.address_low, flow->address_v6, flow->port};
      destination_of.push_back(index.insert(d).first);
    }
    // A counting sort. For destination numbers 0, 1, 0, 0 the counts are {0, 3, 1} and the running
    // sums {0, 3, 4}, so run 0 fills timed[0] to timed[2] and run 1 fills timed[3].
    start.assign(index.size() + 1, 0);
    for (const std::uint32_t d : destination_of) ++start[d + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    timed.resize(kept.size());
    // A separate copy serves as write cursors, because start is still needed as the run
    // boundaries.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      timed[next[destination_of[i]]++] = TimedFlow{kept[i]->first_seen_unix_ms, kept[i]->position, kept[i]};
    }

    // Findings of one application come out by address text, then port; only
    // the destinations that beacon need their text.
    std::vector<std::pair<std::pair<std::string, std::uint16_t>, SecurityFinding>> found;
    for (std::size_t d = 0; d + 1 < start.size(); ++d) {
      if (start[d + 1] - start[d] < parameters_.minimum_flows) continue;
      const auto begin = timed.begin() + static_cast<std::ptrdiff_t>(start[d]);
      const auto end = timed.begin() + static_cast<std::ptrdiff_t>(start[d + 1]);
      std::sort(begin, end);
      group.clear();
      for (auto it = begin; it != end; ++it) group.push_back(it->flow);
      const auto range = interval_range(group);
      if (!range) continue;
      // The group is not empty here, since interval_range returns a value only for two or more
      // flows.
      const FlowSummary& first = *group.front();
      std::string address = table.flow(first).destination.ip_address.to_string();
      // Must come before the next line, which moves address away.
      SecurityFinding finding = group_finding(application.key, address, first.port, group, *range);
      found.emplace_back(std::pair(std::move(address), first.port), std::move(finding));
    }
    // Addresses compare as text, so one starting with "100." precedes one starting with "9.";
    // ports compare as numbers.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, finding] : found) findings.push_back(std::move(finding));
  });
}

// With the default parameters, starts at 0, 60000, 121000 and 181500 ms give intervals of 60000,
// 61000 and 60500. The spread of 1000 is within 2000, so the result is the pair 60000 and 61000.
std::optional<std::pair<std::int64_t, std::int64_t>> BeaconingRule::interval_range(const SummaryRefs& flows) const {
  // Without two flows there is no interval to judge.
  if (flows.size() < parameters_.minimum_flows || flows.size() < 2) return std::nullopt;
  // Restored flows may carry any signed time, so differences saturate.
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 1; i < flows.size(); ++i) {
    const std::int64_t interval = saturating_sub(flows[i]->first_seen_unix_ms, flows[i - 1]->first_seen_unix_ms);
    smallest = std::min(smallest, interval);
    largest = std::max(largest, interval);
  }
  // Two flows with the same start time give an interval of 0 and rule out the whole destination,
  // as does a single gap that is too long. Values equal to the maximum gap or spread still pass.
  if (smallest < 1 || largest > parameters_.maximum_gap_ms ||
      saturating_sub(largest, smallest) > parameters_.maximum_spread_ms) {
    return std::nullopt;
  }
  return std::pair(smallest, largest);
}

SecurityFinding BeaconingRule::group_finding(std::string_view application_id, const std::string& address_text,
                                             std::uint16_t port, const SummaryRefs& flows,
                                             std::pair<std::int64_t, std::int64_t> range) const {
  const auto [smallest, largest] = range;
  const std::string port_text = std::to_string(port);
  // The destination is read straight from a flow and marked exact; the range is worked out across
  // several flows and marked correlated.
  std::vector evidence = {
      make_evidence("network.destination", address_text + ":" + port_text, EvidenceQuality::exact, "flow"),
      make_evidence("network.interval_range_ms", std::to_string(smallest) + "-" + std::to_string(largest),
                    EvidenceQuality::correlated, "risk_engine")};
  SecurityFinding finding =
      make_finding(id(), Severity::high, application_id, kBeaconingConfidence, recency_of(flows), std::move(evidence));
  // One application can have several beaconing destinations, so address and port are added to keep
  // their finding ids apart.
  finding.id.append("|").append(address_text).append("|").append(port_text);
  return finding;
}

}  // namespace nolt_risk

namespace nolt_risk::rules {
// The catalog argument is ignored, as the rule works from flow data and its default parameters
// alone.
MadeRule make_beaconing_rule(Catalog) { return std::make_unique<BeaconingRule>(BeaconingParameters{}); }
}  // namespace nolt_risk::rules
