#pragma once

// The position of the first stored finding with each id: one flat table of
// (hash, position) slots probed linearly, so that merging a detection costs
// one lookup however many findings are stored. The ids themselves stay in the
// findings; the table never hands out its order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/schema/host.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk::host {

class FindingIndex {
 public:
  // Forgets every position and indexes `findings` afresh; a repeated id keeps
  // the position of its first record.
  void rebuild(const std::vector<nolt_schema::host::HostFindingRecord>& findings);

  // Returns the position of the first record whose finding has this id.
  std::optional<std::size_t> find(const std::vector<nolt_schema::host::HostFindingRecord>& findings,
                                  std::string_view id) const;

  // Records the position of a record just appended under an id not indexed.
  void add(const std::vector<nolt_schema::host::HostFindingRecord>& findings, std::size_t position);

  void clear();

 private:
  // Eight bytes, so that the table of a large state stays small: the low
  // half of the id's hash and the record's position (the findings never
  // approach 2^32 records).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // Returns the slot holding the id, or the empty slot where it would go.
  std::size_t probe(const std::vector<nolt_schema::host::HostFindingRecord>& findings, std::string_view id,
                    std::uint32_t hash) const;
  std::uint32_t hash_of(std::string_view id) const { return static_cast<std::uint32_t>(hasher_(id)); }
  void grow_for(std::size_t count);

  nolt_shared::SeededHash hasher_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

}  // namespace nolt_risk::host
