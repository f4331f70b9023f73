#pragma once

// The queue path's record of who connected each TCP socket, by the flow's
// ends, as the kernel program notes it at each connect (struct
// nolt_owner_note) for the first packet's reader to take. Notes are applied
// in the order they were posted; one entry per ends, handed out once. An
// untaken entry another socket's note meets names nobody from then on: two
// sockets took the same ends (a port freed by a close and taken again), and
// a look-up of the socket by those ends might find either. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "extension/kernel_filter/kernel_filter_record.h"

namespace nolt_extension {

class OwnerNotes {
 public:
  explicit OwnerNotes(std::size_t capacity = NOLT_MAX_OWNERS);

  // Applies one note as the kernel posted it; false (nothing changed) when
  // it is not one: the wrong size, say.
  bool apply(std::span<const std::uint8_t> note);
  // Takes the entry of `ends`, if any; its owner's flags carry
  // NOLT_OWNER_AMBIGUOUS when it names nobody for sure.
  std::optional<nolt_flow_owner> take(const nolt_flow_ends& ends);
  // Some note never came (its buffer was full): no entry can be trusted to
  // be the latest for its ends, so every one goes.
  void forgetAll() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Ends {
    nolt_flow_ends value;
    friend bool operator==(const Ends& a, const Ends& b) {
      return std::memcmp(&a.value, &b.value, sizeof a.value) == 0;
    }
  };
  struct EndsHash {
    std::size_t operator()(const Ends& e) const {
      return std::hash<std::string_view>()({reinterpret_cast<const char*>(&e.value), sizeof e.value});
    }
  };

  std::size_t capacity_;
  std::unordered_map<Ends, nolt_flow_owner, EndsHash> entries_;
};

}  // namespace nolt_extension
