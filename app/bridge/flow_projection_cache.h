#pragma once

// The projected flows, file activities and correlations of the last
// snapshot, by the bytes each came in. From one snapshot to the next nearly
// every one comes again byte for byte (a second adds a few hundred to the
// newest ten thousand), and such a one is taken from here instead of decoded
// and projected anew; a program's flows share the identity they shared last
// time. Holds one snapshot's worth. Used on the core queue only,
// like the projection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge/snapshot_projection.h"
#include "app/model/ui_language.h"

namespace nolt_app {

class FlowProjectionCache {
 public:
  // Decodes `bytes` (an encoded SnapshotResponse, empty for the empty one)
  // into `rest` (cleared first), all but its flows, file activities and
  // correlations, and those of them not held here, with the limits of any
  // reply of the core (at most `maxBytes`, nesting as decode_bounded
  // allows); fails as decoding it whole would. `bytes` must outlive the
  // project() that follows.
  nolt_shared::Result<void, NoltCoreClientError> decode(std::string_view bytes, std::size_t maxBytes,
                                                        nolt::v1::SnapshotResponse& rest);
  // Returns what fromResponse gives for the whole snapshot decode() read,
  // `rest` being what it filled, or the same error.
  nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> project(const nolt::v1::SnapshotResponse& rest);

  // How many flows are held.
  std::size_t size() const { return flows_.size(); }
  // How many file activities and correlations are held.
  std::size_t othersHeld() const { return fileActivities_.size() + correlations_.size(); }

 private:
  // Hashes an element's leading bytes, which hold its identifier: its whole
  // text would be read twice for nothing, equality reads it anyway.
  struct LeadHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const;
  };
  struct BytesEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  // The projections of one list of the snapshot, by their bytes, each
  // marked with the last generation that carried it; between mark() and
  // project(), also those the one before carried, until project() lets them
  // go. Marking in place rather than moving into a new map keeps every node
  // where it is.
  template <typename Wire, typename Model>
  class Held {
   public:
    void begin() {
      slots_.clear();
      missing_.clear();
    }
    void add(std::string_view bytes) { slots_.push_back({bytes}); }
    // Marks what is held as carried by `generation` and decodes the rest;
    // false when one of those does not decode.
    bool mark(std::uint64_t generation);
    // The list in the snapshot's order; the first element that does not
    // project fails it, as in the whole projection.
    template <typename Convert>
    nolt_shared::Result<std::vector<Shared<Model>>, NoltCoreClientError> project(Convert convert);
    // Holds `list`, the projected one in the snapshot's order, in place of
    // what project() gave where it differs, so that a value changed after
    // projection (a program's identity shared) is the body shared next time.
    void adopt(const std::vector<Shared<Model>>& list);
    // Lets go of what `generation` did not carry and of the snapshot's slots.
    void finish();
    void clear() { values_.clear(); }
    std::size_t size() const { return values_.size(); }

   private:
    struct Entry {
      // Shared with the snapshots handed on: one that comes again costs them no copy.
      Shared<Model> value;
      std::uint64_t generation = 0;
    };
    // One element of the decoded snapshot: its bytes, and either what is
    // held for them or, when nothing was, their decoding.
    struct Slot {
      std::string_view bytes;
      Entry* held = nullptr;
      const Wire* wire = nullptr;
    };

    std::unordered_map<std::string, Entry, LeadHash, BytesEqual> values_;
    std::uint64_t generation_ = 0;
    // How many of values_ the current generation marks.
    std::size_t carried_ = 0;
    // Kept across snapshots, cleared, so that their room is not taken anew
    // every second.
    std::vector<Slot> slots_;
    std::unordered_map<std::string_view, Wire, LeadHash, BytesEqual> missing_;
  };

  Held<nolt::v1::NetworkFlow, NetworkFlow> flows_;
  Held<nolt::v1::FileActivityRecord, FileActivity> fileActivities_;
  Held<nolt::v1::FileFlowCorrelation, FileNetworkCorrelation> correlations_;
  // The identities the last projection's flows came out sharing, by key.
  SharedApplications applications_;
  std::uint64_t generation_ = 0;
  // All but the held lists of the snapshot being decoded; kept as above.
  std::string others_;
  // The texts a projection makes are in the language current then.
  UILanguage language_ = UILanguage::simplifiedChinese;
};

}  // namespace nolt_app
