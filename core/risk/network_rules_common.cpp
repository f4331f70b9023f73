#include "core/risk/network_rules_common.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/risk/path_rules.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;

namespace {

using ViewIndex = std::unordered_map<std::string_view, std::uint32_t, nolt_shared::SeededHash, nolt_shared::TextEqual>;

// Returns the index of `text` among `texts`, adding it when new.
std::uint32_t intern(ViewIndex& index, std::vector<std::string_view>& texts, std::string_view text) {
  const auto [it, inserted] = index.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
  if (inserted) texts.push_back(text);
  return it->second;
}


// How many flows ahead the summary pass asks for the texts it will compare:
// their characters live in heap blocks scattered apart from the flows, and
// waiting for each in turn would dominate the pass.
constexpr std::size_t kPrefetchDistance = 16;

void prefetch_text(const std::optional<std::string>& text) {
  if (text) __builtin_prefetch(text->data());
}

void prefetch_texts(const NetworkFlow& flow) {
  if (flow.application) prefetch_text(flow.application->executable_path);
  prefetch_text(flow.destination.hostname);
}

std::uint64_t big_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::uint32_t FlowTable::Texts::intern(std::string_view text) {
  const auto found = index.find(text);
  if (found != index.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(texts.size());
  texts.push_back(index.emplace(std::string(text), id).first->first);
  return id;
}

class FlowTable::Interner {
 public:
  Interner(Texts& texts, std::size_t groups) : texts_(texts), recent_(groups) {}

  std::uint32_t operator()(std::uint32_t group, const std::optional<std::string>& text) {
    if (!text) return kNoText;
    Recent& recent = recent_[group];
    for (const Entry& entry : recent.entries) {
      if (entry.id != kNoText && entry.text == *text) return entry.id;
    }
    Entry& entry = recent.entries[recent.next++ % recent.entries.size()];
    entry.id = texts_.intern(*text);
    entry.text = texts_.texts[entry.id];
    return entry.id;
  }

 private:
  struct Entry {
    std::string_view text;
    std::uint32_t id = kNoText;
  };
  // The last few texts of one group, replaced in turn.
  struct Recent {
    std::array<Entry, 4> entries;
    std::size_t next = 0;
  };
  Texts& texts_;
  std::vector<Recent> recent_;
};

CapabilityMask capability_mask(const CollectorCapabilities& flags) {
  CapabilityMask mask = 0;
  for (std::size_t k = 0; k < nolt_schema::domain::kCapabilityCount; ++k) {
    if (flags.*nolt_schema::domain::kCapabilityFlags[k]) mask |= CapabilityMask{1} << k;
  }
  return mask;
}

CapabilityMask capability_mask(std::span<const Capability> capabilities) {
  CapabilityMask mask = 0;
  for (const Capability c : capabilities) mask |= capability_bit(c);
  return mask;
}

std::vector<Capability> missing_capabilities(std::span<const Capability> required,
                                             const CollectorCapabilities& flags) {
  std::vector<Capability> missing;
  for (const Capability c : required) {
    if (!flags.has(c)) missing.push_back(c);
  }
  return missing;
}

FlowRefs flows_with_capabilities(std::span<const NetworkFlow> flows, std::span<const Capability> required) {
  const CapabilityMask need = capability_mask(required);
  FlowRefs kept;
  for (const NetworkFlow& flow : flows) {
    if ((capability_mask(flow.capabilities) & need) == need) kept.push_back(&flow);
  }
  return kept;
}

std::string_view application_key(const NetworkFlow& flow) {
  return flow.application ? std::string_view(flow.application->stable_id) : kUnknownApplication;
}

std::vector<FlowGroup> group_by_application(std::span<const NetworkFlow* const> flows) {
  std::vector<FlowGroup> groups;
  ViewIndex index;
  std::vector<std::string_view> keys;
  for (const NetworkFlow* flow : flows) {
    const std::uint32_t g = intern(index, keys, application_key(*flow));
    if (g == groups.size()) groups.push_back(FlowGroup{keys[g], {}});
    groups[g].flows.push_back(flow);
  }
  std::sort(groups.begin(), groups.end(), [](const FlowGroup& a, const FlowGroup& b) { return a.key < b.key; });
  return groups;
}

std::vector<FlowRecency> recency_of(const SummaryRefs& flows) {
  std::vector<FlowRecency> out;
  out.reserve(flows.size());
  for (const FlowSummary* s : flows) out.push_back(FlowRecency{s->last_seen_unix_ms, s->id});
  return out;
}

FlowTable::FlowTable(std::span<const NetworkFlow> flows) : flows_(flows) {
  // First the group of every flow; the groups ranked by key give each one
  // its slice of the summaries, which a second pass in list order fills, so
  // that the compact summaries are laid out group by group, list order kept.
  std::vector<std::uint32_t> group_of;
  group_of.reserve(flows.size());
  for (const NetworkFlow& flow : flows) group_of.push_back(keys_.intern(application_key(flow)));
  const std::vector<std::string_view>& keys = keys_.texts;

  std::vector<std::uint32_t> by_key(keys.size());
  for (std::uint32_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
  std::sort(by_key.begin(), by_key.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> rank(keys.size());
  for (std::uint32_t r = 0; r < by_key.size(); ++r) rank[by_key[r]] = r;
  std::vector<std::size_t> start(keys.size() + 1, 0);  // by rank
  for (const std::uint32_t g : group_of) ++start[rank[g] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  summaries_.resize(flows.size());
  Interner paths(paths_, keys.size());
  Interner hosts(hosts_, keys.size());
  Interner countries(countries_, keys.size());
  for (std::size_t i = 0; i < flows.size(); ++i) {
    if (i + kPrefetchDistance < flows.size()) prefetch_texts(flows[i + kPrefetchDistance]);
    const NetworkFlow& flow = flows[i];
    const std::uint32_t g = group_of[i];
    FlowSummary& s = summaries_[next[rank[g]]++];
    s.flow = &flow;
    s.id = flow.id;
    s.first_seen_unix_ms = flow.first_seen_unix_ms;
    s.last_seen_unix_ms = flow.last_seen_unix_ms;
    s.bytes_sent = flow.bytes_sent;
    s.capabilities = capability_mask(flow.capabilities);
    s.position = static_cast<std::uint32_t>(i);
    if (flow.application) {
      s.has_application = true;
      s.signing_status = flow.application->signing_status;
      s.executable_path = paths(g, flow.application->executable_path);
    }
    const auto& destination = flow.destination;
    s.hostname = hosts(g, destination.hostname);
    s.country_code = countries(g, destination.country_code);
    if (destination.autonomous_system_number) {
      s.has_autonomous_system = true;
      s.autonomous_system_number = *destination.autonomous_system_number;
    }
    const auto bytes = destination.ip_address.bytes();
    std::array<std::uint8_t, 16> padded{};
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    s.address_v6 = destination.ip_address.is_v6();
    s.address_high = big_endian(padded.data());
    s.address_low = big_endian(padded.data() + 8);
    s.port = destination.port;
    s.outbound = flow.direction == FlowDirection::outbound;
    s.public_address = is_public_address(destination.ip_address);
    s.application_quality = flow.application_quality;
    s.hostname_quality = flow.hostname_quality;
    s.platform = flow.platform;
    carried_ |= s.capabilities;
  }

  for (std::uint32_t r = 0; r < by_key.size(); ++r) {
    groups_.push_back(SummaryGroup{keys[by_key[r]], std::span<const FlowSummary>(summaries_).subspan(
                                                        start[r], start[r + 1] - start[r])});
  }
  time_orders_.resize(groups_.size());
}

const SummaryRefs& FlowTable::outbound_public_by_first_seen(std::size_t group) const {
  std::optional<SummaryRefs>& order = time_orders_[group];
  if (order) return *order;
  // Sorting copied keys, not pointers, keeps each comparison in one place.
  struct Key {
    std::int64_t first_seen;
    nolt_shared::Uuid id;
    std::uint32_t position;
    const FlowSummary* flow;
  };
  std::vector<Key> keys;
  for (const FlowSummary& s : groups_[group].flows) {
    if (s.outbound && s.public_address) keys.push_back(Key{s.first_seen_unix_ms, s.id, s.position, &s});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.first_seen != b.first_seen) return a.first_seen < b.first_seen;
    if (a.id != b.id) return a.id < b.id;
    return a.position < b.position;
  });
  order.emplace();
  order->reserve(keys.size());
  for (const Key& key : keys) order->push_back(key.flow);
  return *order;
}

}  // namespace nolt_risk
