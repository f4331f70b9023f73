#pragma once

// The core's in-memory picture of every network connection of the retention
// window: each network observation is merged into the one flow its flow id
// names. Not thread-safe: the core calls it only from the thread that holds
// the core handle.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/base/seeded_hash.h"
#include "core/schema/domain.h"
#include "shared/base/uuid.h"

namespace nolt_flow {

// Applies a destination enrichment to one flow: a present country code or
// network number replaces the flow's, and the enrichment capability turns on.
// Returns true when the country code, the number or the capability changed.
bool apply_enrichment(nolt_schema::domain::NetworkFlow& flow,
                      const nolt_schema::domain::DestinationEnrichment& enrichment);

// Removes the destination's country code and network number and turns the
// enrichment capability off, as the stored form of a flow wants.
void strip_destination_enrichment(nolt_schema::domain::NetworkFlow& flow);
// Whether the flow holds anything strip_destination_enrichment removes.
bool has_destination_enrichment(const nolt_schema::domain::NetworkFlow& flow);

// The key flows are grouped under: by default the application's stable
// identifier, or the empty text for a flow without one.
using FlowKeyOf = std::string_view (*)(const nolt_schema::domain::NetworkFlow&);
std::string_view application_stable_id(const nolt_schema::domain::NetworkFlow& flow);

// The keys whose flows changed since the last look: every key a flow joined
// or left, or whose flows changed in place; `all` when any may have.
struct FlowChanges {
  bool all = false;
  std::set<std::string, std::less<>> keys;
  // The flows that were made, merged into or changed in place, by id.
  std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash> flows;
  // The flows that were removed (some may be held again since), by id.
  std::unordered_set<nolt_shared::Uuid, nolt_shared::SeededHash> gone;
};

class FlowAggregator {
  using Map = std::unordered_map<nolt_shared::Uuid, nolt_schema::domain::NetworkFlow, nolt_shared::SeededHash>;

 public:
  explicit FlowAggregator(FlowKeyOf key_of = application_stable_id) : key_of_(key_of) {}
  // The index points into the flow map: a move keeps its elements, a copy would not.
  FlowAggregator(FlowAggregator&&) = default;
  FlowAggregator& operator=(FlowAggregator&&) = default;
  FlowAggregator(const FlowAggregator&) = delete;
  FlowAggregator& operator=(const FlowAggregator&) = delete;

  // Read-only view of the held flows, in no particular order.
  class FlowRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = nolt_schema::domain::NetworkFlow;
      using difference_type = std::ptrdiff_t;
      using pointer = const value_type*;
      using reference = const value_type&;

      iterator() = default;
      explicit iterator(Map::const_iterator it) : it_(it) {}
      reference operator*() const { return it_->second; }
      pointer operator->() const { return &it_->second; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator copy = *this;
        ++it_;
        return copy;
      }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      Map::const_iterator it_;
    };

    explicit FlowRange(const Map& map) : map_(&map) {}
    iterator begin() const { return iterator(map_->begin()); }
    iterator end() const { return iterator(map_->end()); }
    std::size_t size() const { return map_->size(); }

   private:
    const Map* map_;
  };

  // Merges a network observation (normalized, identity resolved) into its
  // flow, creating the flow when it is new; returns the merged flow, valid
  // until the aggregator next changes (each event would copy it otherwise).
  // Any other payload returns null and changes nothing.
  const nolt_schema::domain::NetworkFlow* ingest(const nolt_schema::domain::ObservationEnvelope& envelope);
  // As above, taking the observation's texts over instead of copying them;
  // the envelope's payload is left unspecified, its other fields as they were.
  const nolt_schema::domain::NetworkFlow* ingest(nolt_schema::domain::ObservationEnvelope&& envelope);

  // Removes each listed flow that is held; returns how many went.
  std::uint64_t remove(const std::vector<nolt_shared::Uuid>& ids);

  // Holds the flow under its id, replacing whole any flow held there.
  void restore(nolt_schema::domain::NetworkFlow flow);

  // Returns copies of all flows, newest `last_seen_unix_ms` first, equal
  // times in identifier order.
  std::vector<nolt_schema::domain::NetworkFlow> snapshot() const;

  // Calls `visit(flow)` for each held flow in snapshot()'s order, copying none.
  template <typename Visit>
  void for_each_newest_first(Visit&& visit) const {
    for (const auto* flow : order_of_all()) visit(*flow);
  }

  // As snapshot(), for the flows grouped under `key` only.
  std::vector<nolt_schema::domain::NetworkFlow> snapshot_of(std::string_view key) const;
  // Appends them to `out` instead, leaving out those `skip` answers true for.
  template <typename Skip>
  void append_snapshot_of(std::string_view key, std::vector<nolt_schema::domain::NetworkFlow>& out, Skip&& skip) const {
    for (const auto* flow : order_of(key)) {
      if (!skip(*flow)) out.push_back(*flow);
    }
  }

  // The held flow with this id, or null; valid until the flows change.
  const nolt_schema::domain::NetworkFlow* find(const nolt_shared::Uuid& id) const {
    const auto found = flows_.find(id);
    return found == flows_.end() ? nullptr : &found->second;
  }

  // Calls `visit(flow)` for each flow grouped under `key`, in no particular order.
  template <typename Visit>
  void for_each_of(std::string_view key, Visit&& visit) const {
    const auto group = by_key_.find(key);
    if (group == by_key_.end()) return;
    for (const auto* flow : group->second) visit(*flow);
  }

  // How many flows are grouped under `key`.
  std::size_t count_of(std::string_view key) const {
    const auto group = by_key_.find(key);
    return group == by_key_.end() ? 0 : group->second.size();
  }

  // The keys of the held flows, in no particular order.
  std::vector<std::string> keys() const;

  // Returns the keys that changed since the previous call and forgets them.
  FlowChanges take_changes();

  // Removes every flow last seen strictly before the cutoff; returns how many.
  std::uint64_t prune_before(std::int64_t cutoff_unix_ms);

  // Applies the enrichment to every flow to its address; returns how many changed.
  std::uint64_t apply_destination_enrichment(const nolt_schema::domain::DestinationEnrichment& enrichment);

  // Lends the held flows for reading; unspecified order.
  FlowRange iter() const { return FlowRange(flows_); }

  // Calls `change(flow)` on every held flow, in no particular order, for
  // in-place changes that keep the flow's id (re-enrichment).
  // The change must keep the flow's key.
  template <typename Change>
  void update_each(Change&& change) {
    for (auto& [id, flow] : flows_) change(flow);
    changes_.all = true;
  }

  // Removes all flows.
  void clear();

  std::size_t size() const { return flows_.size(); }

 private:
  // Elements of the flow map keep their addresses until erased.
  using Ids = std::unordered_set<const nolt_schema::domain::NetworkFlow*>;

  // The flows under `key`, newest first.
  std::vector<const nolt_schema::domain::NetworkFlow*> order_of(std::string_view key) const;
  template <typename Observation>
  const nolt_schema::domain::NetworkFlow* merge(const nolt_schema::domain::ObservationEnvelope& envelope,
                                                Observation& o);
  // Every held flow, newest first.
  std::vector<const nolt_schema::domain::NetworkFlow*> order_of_all() const;
  void index(const nolt_schema::domain::NetworkFlow& flow);
  void unindex(const nolt_schema::domain::NetworkFlow& flow);
  void mark(std::string_view key);
  void touch(const nolt_shared::Uuid& id) {
    if (!changes_.all) changes_.flows.insert(id);
  }

  FlowKeyOf key_of_;
  // The key a flow had before an observation: kept across calls so that
  // each event reuses its storage.
  std::string key_before_;
  Map flows_;
  std::unordered_map<std::string, Ids, nolt_shared::SeededHash, nolt_shared::TextEqual> by_key_;
  FlowChanges changes_;
};

}  // namespace nolt_flow
