#pragma once

// The first steps every network rule shares: keeping the flows whose
// collector carries a rule's capabilities, and grouping flows by application.
// FlowTable holds what one evaluation prepares once for all rules. Not
// thread-safe; the engine uses one table per evaluation on one thread.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

// The group key of flows that carry no application.
inline constexpr std::string_view kUnknownApplication = "unknown-application";

// Bit k answers capability k.
using CapabilityMask = std::uint32_t;

constexpr CapabilityMask capability_bit(nolt_schema::domain::Capability c) {
  return CapabilityMask{1} << static_cast<unsigned>(c);
}
// Inline: the table builds one mask per flow. The flags are bools (0 or 1)
// in capability order with nothing between them, so on a little-endian
// machine one multiply gathers eight of them into eight bits.
inline CapabilityMask capability_mask(const nolt_schema::domain::CollectorCapabilities& flags) {
  using nolt_schema::domain::CollectorCapabilities;
  using nolt_schema::domain::kCapabilityCount;
  static_assert(sizeof(CollectorCapabilities) == kCapabilityCount && std::is_standard_layout_v<CollectorCapabilities> &&
                kCapabilityCount <= 32);
  CapabilityMask mask = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::array<unsigned char, 32> bytes{};
    std::memcpy(bytes.data(), &flags, sizeof flags);
    for (std::size_t k = 0; k < kCapabilityCount; k += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes.data() + k, sizeof eight);
      mask |= static_cast<CapabilityMask>(((eight * 0x0102040810204080ULL) >> 56) << k);
    }
  } else {
    for (std::size_t k = 0; k < kCapabilityCount; ++k) {
      mask |= CapabilityMask{flags.*nolt_schema::domain::kCapabilityFlags[k]} << k;
    }
  }
  return mask;
}
CapabilityMask capability_mask(std::span<const nolt_schema::domain::Capability> capabilities);

// Returns the capabilities of `required`, in its order, that `flags` lack.
std::vector<nolt_schema::domain::Capability> missing_capabilities(
    std::span<const nolt_schema::domain::Capability> required, const nolt_schema::domain::CollectorCapabilities& flags);

using FlowRefs = std::vector<const nolt_schema::domain::NetworkFlow*>;

// Returns the flows, in list order, whose own flags hold every capability of
// `required`.
FlowRefs flows_with_capabilities(std::span<const nolt_schema::domain::NetworkFlow> flows,
                                 std::span<const nolt_schema::domain::Capability> required);

// Returns the key a flow is grouped under: its application's stable
// identifier, or kUnknownApplication. Views the flow.
std::string_view application_key(const nolt_schema::domain::NetworkFlow& flow);

// The flows of one application; `key` views the flows' stable identifier (or
// kUnknownApplication) and lives as long as they do.
struct FlowGroup {
  std::string_view key;
  FlowRefs flows;  // in list order
};

// Returns the flows grouped by application_key(), groups in ascending byte
// order of their key, so output built group by group never depends on hash
// order.
std::vector<FlowGroup> group_by_application(std::span<const nolt_schema::domain::NetworkFlow* const> flows);

// Texts interned by a FlowTable are named by their index; none has this one.
inline constexpr std::uint32_t kNoText = std::numeric_limits<std::uint32_t>::max();

// What the rules read of one flow, packed into one aligned cache line so that a
// rule's pass over a group reads contiguous memory instead of chasing large
// flow records; texts are interned indexes into the table and the flow itself
// is named by its position. Holds nothing on the heap.
// No member has a default: the table writes each summary whole, and leaves
// its arrays uncleared until then.
struct alignas(64) FlowSummary {
  std::array<std::uint8_t, 16> id_bytes;  // a plain array keeps the record trivial
  std::int64_t first_seen_unix_ms;
  std::int64_t last_seen_unix_ms;
  std::uint64_t bytes_sent;
  std::uint32_t position;  // in the flow list
  std::uint32_t executable_path;
  std::uint32_t hostname;
  std::uint32_t country_code;
  CapabilityMask capabilities;
  std::uint16_t port;
  bool has_application : 1;
  bool outbound : 1;
  bool public_address : 1;
  bool loopback : 1;  // the remote end is this computer
  bool has_autonomous_system : 1;
  bool address_v6 : 1;
  // Four two-bit enumerations; every one of them has four values.
  std::uint8_t kinds;

  nolt_shared::Uuid id() const { return nolt_shared::Uuid(id_bytes); }
  bool carries(CapabilityMask required) const { return (capabilities & required) == required; }
  nolt_schema::domain::SigningStatus signing_status() const {
    return static_cast<nolt_schema::domain::SigningStatus>(kinds & 3);
  }
  nolt_schema::domain::Platform platform() const {
    return static_cast<nolt_schema::domain::Platform>((kinds >> 2) & 3);
  }
  nolt_schema::domain::EvidenceQuality application_quality() const {
    return static_cast<nolt_schema::domain::EvidenceQuality>((kinds >> 4) & 3);
  }
  nolt_schema::domain::EvidenceQuality hostname_quality() const {
    return static_cast<nolt_schema::domain::EvidenceQuality>((kinds >> 6) & 3);
  }
};

static_assert(sizeof(FlowSummary) == 64 && std::is_trivially_default_constructible_v<FlowSummary>);

// What only two rules read of a flow, kept beside its summary.
struct FlowDestination {
  // The destination address as numbers, ordered and compared cheaply.
  std::uint64_t address_high;
  std::uint64_t address_low;
  std::uint64_t autonomous_system_number;  // when the summary has one
};

using SummaryRefs = std::vector<const FlowSummary*>;

// The summaries of one application's flows, in list order.
struct SummaryGroup {
  std::string_view key;
  std::span<const FlowSummary> flows;
};

// One evaluation's shared view of the flow list: a summary of each flow laid
// out group by group, the groups in ascending key order, the interned texts,
// and, on first request, each group's outbound flows to public addresses in
// time order. Views the flows, which must outlive it.
class FlowTable {
 public:
  explicit FlowTable(std::span<const nolt_schema::domain::NetworkFlow> flows);
  ~FlowTable();
  // Groups and texts view the table's own storage.
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  std::span<const nolt_schema::domain::NetworkFlow> flows() const { return flows_; }
  // The flow `summary` was made from.
  const nolt_schema::domain::NetworkFlow& flow(const FlowSummary& summary) const { return flows_[summary.position]; }
  const std::vector<SummaryGroup>& groups() const { return groups_; }
  // The destination of a summary of groups().
  const FlowDestination& destination(const FlowSummary& summary) const {
    return destinations_[static_cast<std::size_t>(&summary - summaries_.get())];
  }
  // The capabilities that at least one flow carries.
  CapabilityMask carried() const { return carried_; }

  std::string_view executable_path(std::uint32_t index) const;
  std::string_view hostname(std::uint32_t index) const;
  std::string_view country_code(std::uint32_t index) const;
  std::size_t executable_path_count() const;
  std::size_t hostname_count() const;

  // Returns the outbound flows to public addresses of groups()[group], sorted
  // by first-seen time, then identifier bytes, then list order. Computed once.
  const SummaryRefs& outbound_public_by_first_seen(std::size_t group) const;

 private:
  class TextTable;

  std::span<const nolt_schema::domain::NetworkFlow> flows_;
  std::unique_ptr<FlowSummary[]> summaries_;
  std::unique_ptr<FlowDestination[]> destinations_;  // beside summaries_
  std::vector<SummaryGroup> groups_;
  CapabilityMask carried_ = 0;
  std::unique_ptr<TextTable> keys_;
  std::unique_ptr<TextTable> paths_;
  std::unique_ptr<TextTable> hosts_;
  std::unique_ptr<TextTable> countries_;
  mutable std::vector<std::optional<SummaryRefs>> time_orders_;
};

// Dense identifiers 0, 1, 2… for distinct keys in order of first sight, in
// one open-addressed table: rules that group a few thousand flows at a time
// find their keys without a node per key. Keyed by `Hash` (SeededHash
// based, drawn once per index); never iterated.
template <typename Key, typename Hash>
class DenseIndex {
 public:
  // Empties the index. Its table starts small and doubles as keys arrive,
  // so that emptying it for each of many groups costs next to nothing.
  void reset() {
    slots_.assign(kMinimumSlots, Slot{});
    size_ = 0;
  }

  // Returns the identifier of `key` and whether it is new.
  std::pair<std::uint32_t, bool> insert(const Key& key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[slot_of(key)];
    if (slot.id != kFree) return {slot.id, false};
    slot = Slot{key, static_cast<std::uint32_t>(size_++)};
    return {slot.id, true};
  }

  // Returns the identifier of `key`, or nothing when it was never inserted.
  std::optional<std::uint32_t> find(const Key& key) const {
    const Slot& slot = slots_[slot_of(key)];
    if (slot.id == kFree) return std::nullopt;
    return slot.id;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kMinimumSlots = 16;
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    Key key{};
    std::uint32_t id = kFree;
  };

  // The index of the slot holding `key`, or of the free slot where it belongs.
  std::size_t slot_of(const Key& key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_(key) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == kFree || slot.key == key) return i;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id != kFree) slots_[slot_of(slot.key)] = slot;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kMinimumSlots);
  std::size_t size_ = 0;
  Hash hash_;
};

// What make_finding reads of a related flow.
struct FlowRecency {
  std::int64_t last_seen_unix_ms = 0;
  nolt_shared::Uuid id;
};

std::vector<FlowRecency> recency_of(const SummaryRefs& flows);

}  // namespace nolt_risk
