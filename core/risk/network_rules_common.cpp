#include "core/risk/network_rules_common.h"

#include <algorithm>
#include <unordered_map>

#include "core/risk/path_rules.h"
#include "shared/base/seeded_hash.h"

namespace nolt_risk {

using nolt_schema::domain::Capability;
using nolt_schema::domain::CollectorCapabilities;
using nolt_schema::domain::FlowDirection;
using nolt_schema::domain::NetworkFlow;

namespace {

using TextIndex = std::unordered_map<std::string_view, std::uint32_t, nolt_shared::SeededHash, nolt_shared::TextEqual>;

// Returns the index of `text` among `texts`, adding it when new.
std::uint32_t intern(TextIndex& index, std::vector<std::string_view>& texts, std::string_view text) {
  const auto [it, inserted] = index.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
  if (inserted) texts.push_back(text);
  return it->second;
}


// Interns one kind of text, remembering per group the last text met: an
// application's flows mostly repeat their executable path, host names and
// countries, and a byte comparison is far cheaper than a hash lookup.
class Interner {
 public:
  Interner(std::vector<std::string_view>& texts, std::size_t groups) : texts_(texts), last_(groups) {}

  std::uint32_t operator()(std::uint32_t group, const std::optional<std::string>& text) {
    if (!text) return kNoText;
    Last& last = last_[group];
    if (last.id != kNoText && last.text == *text) return last.id;
    last = Last{*text, intern(index_, texts_, *text)};
    return last.id;
  }

 private:
  struct Last {
    std::string_view text;
    std::uint32_t id = kNoText;
  };
  TextIndex index_;
  std::vector<std::string_view>& texts_;
  std::vector<Last> last_;
};

std::uint64_t big_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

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
  TextIndex index;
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
  // its slice of the summaries, which the second pass, in list order, fills.
  TextIndex group_index;
  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> group_of;
  group_of.reserve(flows.size());
  for (const NetworkFlow& flow : flows) group_of.push_back(intern(group_index, keys, application_key(flow)));

  std::vector<std::uint32_t> by_key(keys.size());
  for (std::uint32_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
  std::sort(by_key.begin(), by_key.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::size_t> start(keys.size() + 1, 0);  // by rank
  std::vector<std::uint32_t> rank(keys.size());
  for (std::uint32_t r = 0; r < by_key.size(); ++r) rank[by_key[r]] = r;
  for (const std::uint32_t g : group_of) ++start[rank[g] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);

  Interner paths(paths_, keys.size());
  Interner hosts(hosts_, keys.size());
  Interner countries(countries_, keys.size());
  summaries_.resize(flows.size());
  for (std::size_t i = 0; i < flows.size(); ++i) {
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
