#pragma once

// The projected flows of the last snapshot, by the bytes each came in. From
// one snapshot to the next nearly every flow comes again byte for byte (a
// second adds a few hundred to the newest ten thousand), and such a flow is
// taken from here instead of decoded and projected anew. Holds the flows of
// one snapshot. Used on the core queue only, like the projection.
//
// The core lists flows by last-seen time, a flow's bytes hold that time, so
// flows that come again keep their order among themselves: each is looked
// for a little past where the one before it was found, in bytes kept one
// after another, and only a list that moved far is indexed.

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
  // into `rest` (cleared first), all but its flows, and those flows not held
  // here, with the limits of any reply of the core (at most `maxBytes`,
  // nesting as decode_bounded allows); fails as decoding it whole would.
  // `bytes` must outlive the project() that follows. Changes nothing held
  // (but for a change of language, which makes every text anew).
  nolt_shared::Result<void, NoltCoreClientError> decode(std::string_view bytes, std::size_t maxBytes,
                                                        nolt::v1::SnapshotResponse& rest);
  // Returns what fromResponse gives for the whole snapshot decode() read,
  // `rest` being what it filled, or the same error; then holds that
  // snapshot's flows (none after an error).
  nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> project(const nolt::v1::SnapshotResponse& rest);

  // The flows held: one per distinct bytes of the last snapshot.
  std::size_t size() const { return held_.size(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Hashes a flow's leading bytes, which hold its identifier: a flow's
  // whole text would be read twice for nothing, equality reads it anyway.
  struct LeadHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const;
  };
  struct BytesEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  struct Held {
    std::size_t offset = 0;
    std::size_t length = 0;
    NetworkFlow flow;
  };
  // One flow of the snapshot decoded: the held flow it is, or else the
  // decoded flow of missing_ it is.
  struct Element {
    std::string_view bytes;
    std::size_t held = kNone;
    std::size_t missing = kNone;
  };

  std::string_view bytesOf(std::size_t held) const {
    return std::string_view(bytes_).substr(held_[held].offset, held_[held].length);
  }
  // The held flow of these bytes, else kNone.
  std::size_t findHeld(std::string_view element);
  void indexHeld();
  void forgetAll();

  // The last snapshot's flows in its order, each once, and their bytes.
  std::string bytes_;
  std::vector<Held> held_;
  // Between decode() and project(): the decoded snapshot's flows in order,
  // those not held decoded once each, and where the search for the next
  // held one stands.
  std::vector<Element> order_;
  std::vector<nolt::v1::NetworkFlow> missing_;
  std::unordered_map<std::string_view, std::size_t, LeadHash, BytesEqual> missingByBytes_;
  std::size_t cursor_ = 0;
  std::size_t lastFound_ = kNone;
  std::size_t missesInARow_ = 0;
  // Held flows by their bytes' hash, open addressing, each slot a position
  // in held_ plus one; built for a snapshot whose flows moved far.
  std::vector<std::uint32_t> index_;
  bool indexed_ = false;
  // The texts a projection makes are in the language current then.
  UILanguage language_ = UILanguage::simplifiedChinese;
  // The next snapshot's bytes are gathered here, then swapped in.
  std::string spareBytes_;
};

}  // namespace nolt_app
