#include "extension/attribution/owner_notes.h"

#include <algorithm>
#include <cstring>

namespace nolt_extension {

OwnerNotes::OwnerNotes(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool OwnerNotes::apply(std::span<const std::uint8_t> bytes) {
  nolt_owner_note note{};
  if (bytes.size() != sizeof note) return false;
  std::memcpy(&note, bytes.data(), sizeof note);
  // Keyed as the flow's packets show it: the kernel leaves this zero.
  note.ends.reserved = 0;
  const Ends ends{note.ends};
  const auto left = entries_.find(ends);
  if (left != entries_.end() && left->second.socket_cookie != note.entry.socket_cookie) {
    // Neither socket is named for sure by these ends now.
    nolt_flow_owner ambiguous{};
    ambiguous.socket_cookie = note.entry.socket_cookie;
    ambiguous.owner.flags = NOLT_OWNER_AMBIGUOUS;
    left->second = ambiguous;
    return true;
  }
  if (note.named == 0) {
    if (left != entries_.end()) entries_.erase(left);
    return true;
  }
  if (left != entries_.end()) {
    left->second = note.entry;
    return true;
  }
  // Entries only a first packet that never met the queue left: one goes, and
  // its flow, should it come after all, is looked up as an unnoted one.
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.emplace(ends, note.entry);
  return true;
}

std::optional<nolt_flow_owner> OwnerNotes::take(const nolt_flow_ends& ends) {
  const auto found = entries_.find(Ends{ends});
  if (found == entries_.end()) return std::nullopt;
  const nolt_flow_owner entry = found->second;
  entries_.erase(found);
  return entry;
}

}  // namespace nolt_extension
