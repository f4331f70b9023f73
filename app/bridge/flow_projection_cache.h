#pragma once

// The projected flows of the last snapshot, by the bytes each came in. From
// one snapshot to the next nearly every flow comes again byte for byte (a
// second adds a few hundred to the newest ten thousand), and such a flow is
// taken from here instead of decoded and projected anew. Holds the flows of
// one snapshot. Used on the core queue only, like the projection.

#include <cstddef>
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
  // `bytes` must outlive the project() that follows.
  nolt_shared::Result<void, NoltCoreClientError> decode(std::string_view bytes, std::size_t maxBytes,
                                                        nolt::v1::SnapshotResponse& rest);
  // Returns what fromResponse gives for the whole snapshot decode() read,
  // `rest` being what it filled, or the same error.
  nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> project(const nolt::v1::SnapshotResponse& rest);

  std::size_t size() const { return flows_.size(); }

 private:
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
  using Flows = std::unordered_map<std::string, NetworkFlow, LeadHash, BytesEqual>;

  // The last snapshot's flows; between decode() and project(), those of the
  // one decoded that were held.
  Flows flows_;
  // Between decode() and project(): the decoded snapshot's flows in order,
  // each as its bytes, and those not held, decoded.
  std::vector<std::string_view> order_;
  std::unordered_map<std::string_view, nolt::v1::NetworkFlow, LeadHash, BytesEqual> missing_;
  // The texts a projection makes are in the language current then.
  UILanguage language_ = UILanguage::simplifiedChinese;
};

}  // namespace nolt_app
