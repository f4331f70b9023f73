#pragma once

// The core's in-memory picture of every network connection of the retention
// window: each network observation is merged into the one flow its flow id
// names. Not thread-safe: the core calls it only from the thread that holds
// the core handle.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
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

class FlowAggregator {
  using Map = std::unordered_map<nolt_shared::Uuid, nolt_schema::domain::NetworkFlow, nolt_shared::SeededHash>;

 public:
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
  // flow, creating the flow when it is new; returns a copy of the merged flow.
  // Any other payload returns nothing and changes nothing.
  std::optional<nolt_schema::domain::NetworkFlow> ingest(const nolt_schema::domain::ObservationEnvelope& envelope);

  // Removes each listed flow that is held; returns how many went.
  std::uint64_t remove(const std::vector<nolt_shared::Uuid>& ids);

  // Holds the flow under its id, replacing whole any flow held there.
  void restore(nolt_schema::domain::NetworkFlow flow);

  // Returns copies of all flows, newest `last_seen_unix_ms` first.
  std::vector<nolt_schema::domain::NetworkFlow> snapshot() const;

  // Removes every flow last seen strictly before the cutoff; returns how many.
  std::uint64_t prune_before(std::int64_t cutoff_unix_ms);

  // Applies the enrichment to every flow to its address; returns how many changed.
  std::uint64_t apply_destination_enrichment(const nolt_schema::domain::DestinationEnrichment& enrichment);

  // Lends the held flows for reading; unspecified order.
  FlowRange iter() const { return FlowRange(flows_); }

  // Calls `change(flow)` on every held flow, in no particular order, for
  // in-place changes that keep the flow's id (re-enrichment).
  template <typename Change>
  void update_each(Change&& change) {
    for (auto& [id, flow] : flows_) change(flow);
  }

  // Removes all flows.
  void clear();

  std::size_t size() const { return flows_.size(); }

 private:
  Map flows_;
};

}  // namespace nolt_flow
