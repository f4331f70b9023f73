/*
 * Merges network observations into one flow per flow id and groups the flows under a key read from
 * each flow. An envelope enters through ingest; merge finds or creates the flow, refreshes its
 * facts unless the observation is older, then applies counters and the event. The flow map owns
 * the flows, while the key index holds bare pointers into it, so a flow must leave the index
 * before it is erased. Changed keys and ids pile up beside them until take_changes hands them
 * over.
 */
#include "core/flow/flow_aggregator.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "shared/base/saturating.h"

namespace nolt_flow {
namespace {

namespace domain = nolt_schema::domain;

// Sorting pointers and copying once moves far less memory than sorting the
// copies themselves, which matters at a few hundred thousand flows. The
// identifier orders equal times, so that any subset keeps the order it has
// in the whole.
void newest_first(std::vector<const domain::NetworkFlow*>& order) {
  // The sort is not stable and its input comes from unordered containers, so without the
  // identifier equal times could come out in a different order on each call.
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->last_seen_unix_ms != b->last_seen_unix_ms) return a->last_seen_unix_ms > b->last_seen_unix_ms;
    return a->id < b->id;
  });
}

// A field of an observation the caller gave up is moved, of one it keeps copied.
template <typename Observation, typename Field>
decltype(auto) given(Field& field) {
  // The caller's constness travels in Observation, so it must be named explicitly. Nothing is
  // moved here: the result is only a reference, and the assignment that receives it does the
  // taking.
  if constexpr (std::is_const_v<Observation>) {
    return static_cast<const Field&>(field);
  } else {
    return std::move(field);
  }
}

template <typename Observation>
domain::NetworkFlow new_flow(const domain::ObservationEnvelope& envelope, Observation& o) {
  using Facts = std::conditional_t<std::is_const_v<Observation>, const domain::FlowFacts, domain::FlowFacts>;
  Facts& facts = o;
  domain::NetworkFlow flow;
  // The observation's facts whole; its counts are applied to the flow after.
  static_cast<domain::FlowFacts&>(flow) = given<Observation>(facts);
  // merge applies the counts right after this. If 10 already stood here, a first delta of 10 would
  // end as 20, and a first cumulative 10 would not look like growth and would leave the
  // sent-change time unset.
  flow.bytes_sent = 0;
  flow.bytes_received = 0;
  flow.id = o.flow_id;
  flow.first_seen_unix_ms = envelope.wall_time_unix_ms;
  flow.last_seen_unix_ms = envelope.wall_time_unix_ms;
  // Kinds other than attempted start as established, even closed and failed; apply_event then sets
  // the final state. A flow first seen closing therefore does not count as unconfirmed.
  const bool attempted = o.event_kind == domain::FlowEventKind::attempted;
  flow.state = attempted ? domain::FlowState::attempted : domain::FlowState::established;
  flow.establishment_unconfirmed = attempted;
  flow.platform = envelope.platform;
  flow.collector_version = envelope.collector_version;
  flow.capabilities = envelope.capabilities;
  return flow;
}

// A newer observation's view of who talks and where replaces the flow's.
template <typename Observation>
void refresh(domain::NetworkFlow& flow, const domain::ObservationEnvelope& envelope, Observation& o) {
  // An observation that names no application keeps the one already known, whereas a missing
  // hostname below clears the old one.
  if (o.application) flow.application = given<Observation>(o.application);
  auto& d = flow.destination;
  // Must be compared before the address is overwritten below, or each address would look unchanged
  // and old location facts would stick to a new destination.
  const bool same_address = d.ip_address == o.destination.ip_address;
  d.hostname = given<Observation>(o.destination.hostname);
  d.port = o.destination.port;
  d.ip_address = o.destination.ip_address;
  if (same_address) {
    if (o.destination.country_code) d.country_code = o.destination.country_code;
    if (o.destination.autonomous_system_number) {
      d.autonomous_system_number = o.destination.autonomous_system_number;
    }
  } else {
    // Location facts of the old address say nothing about the new one.
    d.country_code = o.destination.country_code;
    d.autonomous_system_number = o.destination.autonomous_system_number;
    flow.capabilities.destination_enrichment = false;
  }
  // Comes after the reset above, so an envelope that itself reports destination enrichment turns
  // the capability back on for the new address.
  or_capabilities(flow.capabilities, envelope.capabilities);
  flow.application_quality = o.application_quality;
  flow.hostname_quality = o.hostname_quality;
}

// Only an attempted flow can be opened; a closed or failed one stays as it is on a late opened
// event. Closed and failed replace each other, so the one merged last wins, whatever its time.
void apply_event(domain::NetworkFlow& flow, domain::FlowEventKind kind) {
  // Has to read the state before the switch changes it: attempted then closed ends closed but
  // still unconfirmed, and a later opened does not clear that.
  flow.establishment_unconfirmed = flow.establishment_unconfirmed || flow.state == domain::FlowState::attempted;
  switch (kind) {
    case domain::FlowEventKind::opened:
      if (flow.state == domain::FlowState::attempted) {
        flow.state = domain::FlowState::established;
        flow.establishment_unconfirmed = false;
      }
      return;
    case domain::FlowEventKind::closed: flow.state = domain::FlowState::closed; return;
    case domain::FlowEventKind::failed: flow.state = domain::FlowState::failed; return;
    case domain::FlowEventKind::statistics:
    case domain::FlowEventKind::attempted: return;
  }
}

// Keeps a recorded time from going backwards when observations arrive out of order: 2000 with
// candidate 1500 stays 2000.
std::optional<std::int64_t> later_of(std::optional<std::int64_t> current, std::int64_t candidate) {
  if (!current) return candidate;
  return std::max(*current, candidate);
}

}  // namespace

// The view borrows the flow's own text, so it lasts only until the application is changed or the
// flow goes away.
std::string_view application_stable_id(const domain::NetworkFlow& flow) {
  return flow.application ? std::string_view(flow.application->stable_id) : std::string_view();
}

bool apply_enrichment(domain::NetworkFlow& flow, const domain::DestinationEnrichment& enrichment) {
  auto& d = flow.destination;
  const auto previous_country = d.country_code;
  const auto previous_number = d.autonomous_system_number;
  const bool previous_flag = flow.capabilities.destination_enrichment;
  if (enrichment.country_code) d.country_code = enrichment.country_code;
  if (enrichment.autonomous_system_number) d.autonomous_system_number = enrichment.autonomous_system_number;
  flow.capabilities.destination_enrichment = true;
  // Turning the capability on counts as a change by itself, so an enrichment that found neither
  // country nor number still returns true the first time and false when repeated.
  return d.country_code != previous_country || d.autonomous_system_number != previous_number || !previous_flag;
}

void strip_destination_enrichment(domain::NetworkFlow& flow) {
  flow.destination.country_code.reset();
  flow.destination.autonomous_system_number.reset();
  flow.capabilities.destination_enrichment = false;
}

bool has_destination_enrichment(const domain::NetworkFlow& flow) {
  return flow.destination.country_code || flow.destination.autonomous_system_number ||
         flow.capabilities.destination_enrichment;
}

const domain::NetworkFlow* FlowAggregator::ingest(const domain::ObservationEnvelope& envelope) {
  const auto* o = std::get_if<domain::NetworkObservation>(&envelope.payload);
  return o == nullptr ? nullptr : merge(envelope, *o);
}

const domain::NetworkFlow* FlowAggregator::ingest(domain::ObservationEnvelope&& envelope) {
  auto* o = std::get_if<domain::NetworkObservation>(&envelope.payload);
  // Only the observation is passed as mutable, which makes merge move its texts; the envelope's
  // other fields are seen as const and copied.
  return o == nullptr ? nullptr : merge(std::as_const(envelope), *o);
}

// The texts are taken from `o` before the counts, kind and id are read:
// plain values, which a move leaves as they were.
template <typename Observation>
const domain::NetworkFlow* FlowAggregator::merge(const domain::ObservationEnvelope& envelope, Observation& o) {
  const std::int64_t t = envelope.wall_time_unix_ms;

  auto [it, inserted] = flows_.try_emplace(o.flow_id);
  const bool existed = !inserted;
  domain::NetworkFlow& flow = it->second;
  // A new flow is marked and touched once, where it is indexed below.
  if (inserted) flow = new_flow(envelope, o);
  // A newer observation may name another application: the flow moves.
  std::string& key_before = key_before_;
  if (existed) {
    touch(it->first);
    // Copied rather than kept as a view, because refresh may overwrite the text the view points
    // into. The old key is marked now, since the flow may be about to leave it.
    key_before.assign(key_of_(flow));
    mark(key_before);
  }

  // Read before the next lines advance it: both the newest test and the increased-after mark need
  // the sighting before this one.
  const std::int64_t previous_last_seen = flow.last_seen_unix_ms;
  flow.first_seen_unix_ms = std::min(flow.first_seen_unix_ms, t);
  flow.last_seen_unix_ms = std::max(previous_last_seen, t);
  // An observation older than the flow's newest one only adds counters and
  // events. A new flow was just built from this observation: nothing to refresh.
  const bool is_newest = t >= previous_last_seen;
  if (existed && is_newest) refresh(flow, envelope, o);

  const std::uint64_t sent_before = flow.bytes_sent;
  // Deltas add up and stop at the type's maximum. Cumulative counts keep the larger value, so a
  // late 40 after 100 leaves 100.
  if (o.counter_semantics == domain::CounterSemantics::delta) {
    flow.bytes_sent = nolt_shared::saturating_add(flow.bytes_sent, o.bytes_sent);
    flow.bytes_received = nolt_shared::saturating_add(flow.bytes_received, o.bytes_received);
  } else {
    flow.bytes_sent = std::max(flow.bytes_sent, o.bytes_sent);
    flow.bytes_received = std::max(flow.bytes_received, o.bytes_received);
  }
  if (flow.bytes_sent > sent_before) {
    flow.bytes_sent_changed_unix_ms = later_of(flow.bytes_sent_changed_unix_ms, t);
    // The growth happened somewhere after the previous sighting. A new flow has no previous
    // sighting, and an older observation cannot tell where the growth falls, so neither sets the
    // mark.
    if (existed && is_newest) {
      flow.bytes_sent_increased_after_unix_ms = later_of(flow.bytes_sent_increased_after_unix_ms, previous_last_seen);
    }
  }

  apply_event(flow, o.event_kind);
  if (!existed) {
    index(flow);
  } else if (const std::string_view key = key_of_(flow); key != key_before) {
    // unindex would look under the flow's present key, which is already the new one, so the old
    // group is found through the saved copy.
    if (auto group = by_key_.find(key_before); group != by_key_.end()) {
      group->second.erase(&flow);
      if (group->second.empty()) by_key_.erase(group);
    }
    index(flow);
  }
  return &flow;
}

std::uint64_t FlowAggregator::remove(const std::vector<nolt_shared::Uuid>& ids) {
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    const auto found = flows_.find(id);
    // Unknown ids, and the second mention of a repeated id, are passed over without being counted.
    if (found == flows_.end()) continue;
    unindex(found->second);
    flows_.erase(found);
    ++removed;
  }
  return removed;
}

void FlowAggregator::restore(domain::NetworkFlow flow) {
  // Copied first, because the flow is moved from in the same call that needs its id.
  const auto id = flow.id;
  // Must run while the old flow still carries its old key, as the assignment below overwrites it
  // in place. The id is then recorded both as gone and as changed.
  if (const auto found = flows_.find(id); found != flows_.end()) unindex(found->second);
  index(flows_.insert_or_assign(id, std::move(flow)).first->second);
}

std::vector<domain::NetworkFlow> FlowAggregator::snapshot() const {
  const auto order = order_of_all();
  std::vector<domain::NetworkFlow> out;
  out.reserve(order.size());
  for (const auto* flow : order) out.push_back(*flow);
  return out;
}

std::vector<const domain::NetworkFlow*> FlowAggregator::order_of_all() const {
  std::vector<const domain::NetworkFlow*> order;
  order.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) order.push_back(&flow);
  newest_first(order);
  return order;
}

std::vector<domain::NetworkFlow> FlowAggregator::snapshot_of(std::string_view key) const {
  std::vector<domain::NetworkFlow> out;
  append_snapshot_of(key, out, [](const domain::NetworkFlow&) { return false; });
  return out;
}

std::vector<const domain::NetworkFlow*> FlowAggregator::order_of(std::string_view key) const {
  const auto group = by_key_.find(key);
  if (group == by_key_.end()) return {};
  std::vector<const domain::NetworkFlow*> order(group->second.begin(), group->second.end());
  newest_first(order);
  return order;
}

std::vector<std::string> FlowAggregator::keys() const {
  std::vector<std::string> out;
  out.reserve(by_key_.size());
  for (const auto& [key, ids] : by_key_) out.push_back(key);
  return out;
}

FlowChanges FlowAggregator::take_changes() { return std::exchange(changes_, FlowChanges{}); }

std::uint64_t FlowAggregator::prune_before(std::int64_t cutoff_unix_ms) {
  // The predicate also cleans the index, while the entry is still readable. With a cutoff of 200,
  // a flow last seen at 100 goes and one at 200 stays.
  return std::erase_if(flows_, [&](const auto& entry) {
    if (entry.second.last_seen_unix_ms >= cutoff_unix_ms) return false;
    unindex(entry.second);
    return true;
  });
}

std::uint64_t FlowAggregator::apply_destination_enrichment(const domain::DestinationEnrichment& enrichment) {
  std::uint64_t changed = 0;
  for (auto& [id, flow] : flows_) {
    if (flow.destination.ip_address == enrichment.ip_address && apply_enrichment(flow, enrichment)) {
      // The flow is marked but not regrouped, so the key function must not depend on the country,
      // network number or enrichment capability.
      mark(key_of_(flow));
      touch(id);
      ++changed;
    }
  }
  return changed;
}

void FlowAggregator::clear() {
  // Both containers are emptied together, since the index would otherwise point at destroyed
  // flows. With the flag set, keys and ids are no longer recorded until take_changes resets it.
  flows_.clear();
  by_key_.clear();
  changes_.all = true;
}

void FlowAggregator::index(const domain::NetworkFlow& flow) {
  const std::string_view key = key_of_(flow);
  mark(key);
  touch(flow.id);
  auto group = by_key_.find(key);
  // Looked up by view first, so a string is built only when the key opens a new group.
  if (group == by_key_.end()) group = by_key_.try_emplace(std::string(key)).first;
  group->second.insert(&flow);
}

// Needs the flow still held and still carrying the key it was indexed under, because the group is
// found through that key.
void FlowAggregator::unindex(const domain::NetworkFlow& flow) {
  const std::string_view key = key_of_(flow);
  mark(key);
  if (!changes_.all) changes_.gone.insert(flow.id);
  const auto group = by_key_.find(key);
  if (group == by_key_.end()) return;
  group->second.erase(&flow);
  // Dropping an emptied group keeps keys() to those that still have flows.
  if (group->second.empty()) by_key_.erase(group);
}

void FlowAggregator::mark(std::string_view key) {
  // Once everything counts as changed, single keys add nothing; for a key already noted, the check
  // avoids building a string.
  if (changes_.all || changes_.keys.contains(key)) return;
  changes_.keys.emplace(key);
}

}  // namespace nolt_flow
