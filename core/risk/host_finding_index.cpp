/*
 * Maps finding ids to record positions in an open-addressed table that stores hashes and positions
 * but no ids. Since probe reads the ids from the caller's findings, each call needs the same
 * vector that was indexed, and a change to stored positions or ids calls for rebuild.
 */
#include "core/risk/host_finding_index.h"

namespace nolt_risk::host {
namespace {

// Must be a power of two, because the probes wrap with a mask of size - 1.
constexpr std::size_t kMinSlots = 16;

}  // namespace

std::size_t FindingIndex::probe(const std::vector<nolt_schema::host::HostFindingRecord>& findings,
                                std::string_view id, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  // Needs a table that is not empty; being at most half full, it has a free slot that ends the
  // loop. With 16 slots, hash 21 starts at slot 5 and slot 15 is followed by 0.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == kEmpty) return i;
    // Different ids can share a 32-bit hash, so the id decides; the hash spares most string
    // comparisons.
    if (slot.hash == hash && findings[slot.position].finding.id == id) return i;
  }
}

void FindingIndex::grow_for(std::size_t count) {
  // Eight entries fit in 16 slots; a ninth needs 18 and doubles the table to 32.
  if (count * 2 <= slots_.size()) return;
  std::size_t size = kMinSlots;
  while (size < count * 2) size *= 2;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(size, Slot{});
  const std::size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.position == kEmpty) continue;
    // The stored hash is enough here: indexed ids are distinct, so any free slot along the probe
    // will do.
    std::size_t i = slot.hash & mask;
    while (slots_[i].position != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void FindingIndex::rebuild(const std::vector<nolt_schema::host::HostFindingRecord>& findings) {
  clear();
  // Some room before the table grows: a restored engine goes on observing.
  grow_for(findings.size() + findings.size() / 4);
  for (std::size_t position = 0; position < findings.size(); ++position) {
    const std::string_view id = findings[position].finding.id;
    const std::uint32_t hash = hash_of(id);
    Slot& slot = slots_[probe(findings, id, hash)];
    if (slot.position != kEmpty) continue;  // the first record with an id counts
    slot = Slot{hash, static_cast<std::uint32_t>(position)};
    ++count_;
  }
}

std::optional<std::size_t> FindingIndex::find(const std::vector<nolt_schema::host::HostFindingRecord>& findings,
                                              std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[probe(findings, id, hash_of(id))];
  if (slot.position == kEmpty) return std::nullopt;
  return slot.position;
}

void FindingIndex::add(const std::vector<nolt_schema::host::HostFindingRecord>& findings, std::size_t position) {
  // Growing comes first, as it may move the slots that probe is about to search.
  grow_for(count_ + 1);
  const std::string_view id = findings[position].finding.id;
  const std::uint32_t hash = hash_of(id);
  slots_[probe(findings, id, hash)] = Slot{hash, static_cast<std::uint32_t>(position)};
  ++count_;
}

void FindingIndex::clear() {
  slots_.clear();
  count_ = 0;
}

}  // namespace nolt_risk::host
