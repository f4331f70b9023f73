#include "core/risk/network_rules_common.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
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

std::uint64_t big_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

CapabilityMask capability_mask(std::span<const Capability> capabilities) {
  CapabilityMask mask = 0;
  for (const Capability c : capabilities) mask |= capability_bit(c);
  return mask;
}

std::vector<Capability> missing_capabilities(std::span<const Capability> required, const CollectorCapabilities& flags) {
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
  for (const FlowSummary* s : flows) out.push_back(FlowRecency{s->last_seen_unix_ms, s->id()});
  return out;
}

// Interned texts of one kind, each named by its index, in an open-addressed
// table. Texts of at most 16 bytes are held as two words and their length,
// so that the table finds them without a byte comparison; longer ones are
// compared byte for byte. Keyed per table by SeededHash; never iterated.
class FlowTable::TextTable {
 public:
  TextTable() : slots_(kInitialSlots) {}

  // Returns the index of `text`, adding it when new.
  std::uint32_t intern(std::string_view text) {
    const Packed key = pack(text);
    const std::uint64_t hash = hash_(key.w0 ^ rotate(key.w1, 29) ^ (std::uint64_t{key.size} << 56));
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.id == kNoText) return add(slot, hash, key, text);
      if (slot.hash == hash && slot.key == key && (text.size() <= kPackedBytes || texts_[slot.id] == text)) {
        return slot.id;
      }
    }
  }

  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  static constexpr std::size_t kInitialSlots = 64;
  static constexpr std::size_t kPackedBytes = 16;

  // A short text exactly, or a long text's length and a digest of its bytes.
  struct Packed {
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    std::uint64_t size = 0;
    friend bool operator==(const Packed&, const Packed&) = default;
  };
  struct Slot {
    std::uint64_t hash = 0;
    Packed key;
    std::uint32_t id = kNoText;
  };

  static std::uint64_t rotate(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
  static std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // Overlapping loads cover every byte; with the length they name the text.
  static Packed pack(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    Packed key{0, 0, n};
    if (n >= 8 && n <= kPackedBytes) {
      key.w0 = load64(p);
      key.w1 = load64(p + n - 8);
    } else if (n >= 4 && n < 8) {
      key.w0 = load32(p);
      key.w1 = load32(p + n - 4);
    } else if (n > 0 && n < 4) {
      key.w0 = static_cast<std::uint8_t>(p[0]) | (std::uint64_t{static_cast<std::uint8_t>(p[n / 2])} << 8) |
               (std::uint64_t{static_cast<std::uint8_t>(p[n - 1])} << 16);
    } else if (n > kPackedBytes) {
      std::uint64_t digest = n;
      for (std::size_t i = 0; i + 8 < n; i += 8) digest = (rotate(digest, 23) ^ load64(p + i)) * kMultiplier;
      key.w0 = (rotate(digest, 23) ^ load64(p + n - 8)) * kMultiplier;
      key.w1 = load64(p);
    }
    return key;
  }
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

  std::uint32_t add(Slot& slot, std::uint64_t hash, const Packed& key, std::string_view text) {
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(owned_.emplace_back(text));
    slot = Slot{hash, key, id};
    if (texts_.size() * 2 > slots_.size()) grow();
    return id;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id == kNoText) continue;
      std::size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].id != kNoText) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::deque<std::string> owned_;  // never moves its strings, so views stay valid
  std::vector<std::string_view> texts_;
  nolt_shared::SeededHash hash_;
};

namespace {

// How many flows ahead each pass asks for the memory it will read: a flow
// record spans a dozen cache lines, its executable path's characters live in
// a heap block of their own, and waiting for each in turn would dominate.
constexpr std::size_t kPrefetchDistance = 16;

void prefetch(const void* address) { __builtin_prefetch(address); }

// The cache lines of a flow record that each pass reads, found once per
// table on a probe record so that no prefetch has to wait for a load (the
// application's fields sit inside its optional's storage). Records of one
// list share their placement within a line, which decides where a field's
// bytes fall.
class RecordLines {
 public:
  explicit RecordLines(const NetworkFlow* records) {
    const auto shift = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(records) % kLine);
    NetworkFlow probe;
    auto& app = probe.application.emplace();
    const char* base = reinterpret_cast<const char*>(&probe);
    const auto add_bytes = [&](Lines& lines, const void* from, std::ptrdiff_t size) {
      const std::ptrdiff_t first = static_cast<const char*>(from) - base + shift;
      for (std::ptrdiff_t line = first / kLine; line <= (first + size - 1) / kLine; ++line) {
        const std::ptrdiff_t offset = line * kLine - shift;
        if (std::find(lines.offsets.begin(), lines.offsets.begin() + lines.count, offset) ==
                lines.offsets.begin() + lines.count &&
            lines.count < lines.offsets.size()) {
          lines.offsets[lines.count++] = offset;
        }
      }
    };
    const auto add = [&](Lines& lines, const auto& field) { add_bytes(lines, &field, sizeof field); };
    // An optional's presence flag sits at the end of its storage.
    const auto add_presence = [&](Lines& lines, const auto& optional) {
      add_bytes(lines, reinterpret_cast<const char*>(&optional) + sizeof optional - 8, 8);
    };
    // The group key, the application's presence, and where the executable
    // path and the host name keep their characters.
    add(keys_, probe.id);
    add(keys_, app.stable_id);
    add(keys_, app.executable_path);
    add_presence(keys_, probe.application);
    add(keys_, probe.destination.hostname);
    // Everything else the summary holds.
    add(rest_, probe.id);
    add(rest_, probe.first_seen_unix_ms);
    add(rest_, probe.last_seen_unix_ms);
    add(rest_, app.signing_status);
    add_presence(rest_, probe.application);
    add(rest_, probe.destination.ip_address);
    add(rest_, probe.destination.port);
    add(rest_, probe.destination.country_code);
    add(rest_, probe.destination.autonomous_system_number);
    add(rest_, probe.direction);
    add(rest_, probe.bytes_sent);
    add(rest_, probe.platform);
    add(rest_, probe.capabilities);
    add(rest_, probe.application_quality);
    add(rest_, probe.hostname_quality);
  }

  void prefetch_keys(const NetworkFlow& flow) const { keys_.prefetch(flow); }
  void prefetch_rest(const NetworkFlow& flow) const { rest_.prefetch(flow); }

 private:
  static constexpr std::ptrdiff_t kLine = 64;
  struct Lines {
    std::array<std::ptrdiff_t, sizeof(NetworkFlow) / kLine + 2> offsets{};
    std::size_t count = 0;

    void prefetch(const NetworkFlow& flow) const {
      const char* base = reinterpret_cast<const char*>(&flow);
      for (std::size_t i = 0; i < count; ++i) nolt_risk::prefetch(base + offsets[i]);
    }
  };
  Lines keys_;
  Lines rest_;
};

static_assert(nolt_schema::domain::enum_count<nolt_schema::domain::SigningStatus>() <= 4 &&
              nolt_schema::domain::enum_count<nolt_schema::domain::Platform>() <= 4 &&
              nolt_schema::domain::enum_count<nolt_schema::domain::EvidenceQuality>() <= 4);

std::uint8_t pack_kinds(const NetworkFlow& flow) {
  const auto bits = [](auto value, int shift) { return static_cast<unsigned>(value) << shift; };
  const unsigned signing = flow.application ? static_cast<unsigned>(flow.application->signing_status) : 0;
  return static_cast<std::uint8_t>((signing & 3) | (bits(flow.platform, 2) & 0xC) |
                                   (bits(flow.application_quality, 4) & 0x30) |
                                   (bits(flow.hostname_quality, 6) & 0xC0));
}

}  // namespace

FlowTable::FlowTable(std::span<const NetworkFlow> flows)
    : flows_(flows),
      keys_(std::make_unique<TextTable>()),
      paths_(std::make_unique<TextTable>()),
      hosts_(std::make_unique<TextTable>()),
      countries_(std::make_unique<TextTable>()) {
  // A first pass names each flow's group; the groups ranked by key give each
  // one its slice of the summaries, which a second pass in list order fills,
  // so that the summaries are laid out group by group, list order kept.
  const std::size_t n = flows.size();
  const RecordLines lines(flows.data());
  // Scratch arrays of one entry per flow, each entry written before it is
  // read, so none is cleared first.
  const auto group_of = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  // Null data when the flow has none.
  const auto path_of = std::make_unique_for_overwrite<std::string_view[]>(n);
  const auto host_of = std::make_unique_for_overwrite<std::string_view[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) lines.prefetch_keys(flows[i + kPrefetchDistance]);
    const NetworkFlow& flow = flows[i];
    group_of[i] = keys_->intern(application_key(flow));
    path_of[i] = flow.application && flow.application->executable_path
                     ? std::string_view(*flow.application->executable_path)
                     : std::string_view();
    host_of[i] = flow.destination.hostname ? std::string_view(*flow.destination.hostname) : std::string_view();
  }
  // Executable paths and long host names keep their characters in heap
  // blocks of their own; a pass over their locations alone can ask for them
  // well ahead.
  const auto path_id = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  const auto host_id = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      if (path_of[i + kPrefetchDistance].data() != nullptr) prefetch(path_of[i + kPrefetchDistance].data());
      if (host_of[i + kPrefetchDistance].data() != nullptr) prefetch(host_of[i + kPrefetchDistance].data());
    }
    path_id[i] = path_of[i].data() != nullptr ? paths_->intern(path_of[i]) : kNoText;
    host_id[i] = host_of[i].data() != nullptr ? hosts_->intern(host_of[i]) : kNoText;
  }
  const std::vector<std::string_view>& keys = keys_->texts();
  std::vector<std::uint32_t> by_key(keys.size());
  for (std::uint32_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
  std::sort(by_key.begin(), by_key.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> rank(keys.size());
  for (std::uint32_t r = 0; r < by_key.size(); ++r) rank[by_key[r]] = r;
  std::vector<std::size_t> start(keys.size() + 1, 0);  // by rank
  for (std::size_t i = 0; i < n; ++i) ++start[rank[group_of[i]] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  // Each flow's slot, in place of its group: list order within each slice.
  std::uint32_t* const slot_of = group_of.get();
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) slot_of[i] = static_cast<std::uint32_t>(next[rank[slot_of[i]]]++);
  }

  // Written once each, whole, so neither array is cleared first.
  summaries_ = std::make_unique_for_overwrite<FlowSummary[]>(n);
  destinations_ = std::make_unique_for_overwrite<FlowDestination[]>(n);
  const auto intern_optional = [](TextTable& table, const std::optional<std::string>& text) {
    return text ? table.intern(*text) : kNoText;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      lines.prefetch_rest(flows[i + kPrefetchDistance]);
      __builtin_prefetch(&summaries_[slot_of[i + kPrefetchDistance]], 1);
      __builtin_prefetch(&destinations_[slot_of[i + kPrefetchDistance]], 1);
    }
    const NetworkFlow& flow = flows[i];
    FlowSummary s{};
    FlowDestination d{};
    s.id_bytes = flow.id.bytes();
    s.first_seen_unix_ms = flow.first_seen_unix_ms;
    s.last_seen_unix_ms = flow.last_seen_unix_ms;
    s.bytes_sent = flow.bytes_sent;
    s.capabilities = capability_mask(flow.capabilities);
    s.position = static_cast<std::uint32_t>(i);
    s.executable_path = path_id[i];
    s.has_application = flow.application.has_value();
    s.kinds = pack_kinds(flow);
    const auto& destination = flow.destination;
    s.hostname = host_id[i];
    s.country_code = intern_optional(*countries_, destination.country_code);
    if (destination.autonomous_system_number) {
      s.has_autonomous_system = true;
      d.autonomous_system_number = *destination.autonomous_system_number;
    }
    const auto bytes = destination.ip_address.bytes();
    std::array<std::uint8_t, 16> padded{};
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    s.address_v6 = destination.ip_address.is_v6();
    d.address_high = big_endian(padded.data());
    d.address_low = big_endian(padded.data() + 8);
    s.port = destination.port;
    s.outbound = flow.direction == FlowDirection::outbound;
    s.public_address = is_public_address(destination.ip_address);
    s.loopback = nolt_shared::is_loopback_address(destination.ip_address);
    carried_ |= s.capabilities;
    summaries_[slot_of[i]] = s;
    destinations_[slot_of[i]] = d;
  }

  for (std::uint32_t r = 0; r < by_key.size(); ++r) {
    groups_.push_back(SummaryGroup{
        keys[by_key[r]], std::span<const FlowSummary>(summaries_.get(), n).subspan(start[r], start[r + 1] - start[r])});
  }
  time_orders_.resize(groups_.size());
}

FlowTable::~FlowTable() = default;

std::string_view FlowTable::executable_path(std::uint32_t index) const { return paths_->text(index); }
std::string_view FlowTable::hostname(std::uint32_t index) const { return hosts_->text(index); }
std::string_view FlowTable::country_code(std::uint32_t index) const { return countries_->text(index); }
std::size_t FlowTable::executable_path_count() const { return paths_->size(); }
std::size_t FlowTable::hostname_count() const { return hosts_->size(); }

const SummaryRefs& FlowTable::outbound_public_by_first_seen(std::size_t group) const {
  std::optional<SummaryRefs>& order = time_orders_[group];
  if (order) return *order;
  // Sorting small copied keys, not pointers, keeps most comparisons in one
  // place; only equal times look at the identifiers.
  struct Key {
    std::int64_t first_seen;
    const FlowSummary* flow;
  };
  std::vector<Key> keys;
  for (const FlowSummary& s : groups_[group].flows) {
    if (s.outbound && s.public_address) keys.push_back(Key{s.first_seen_unix_ms, &s});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.first_seen != b.first_seen) return a.first_seen < b.first_seen;
    if (a.flow->id_bytes != b.flow->id_bytes) return a.flow->id_bytes < b.flow->id_bytes;
    return a.flow->position < b.flow->position;
  });
  order.emplace();
  order->reserve(keys.size());
  for (const Key& key : keys) order->push_back(key.flow);
  return *order;
}

}  // namespace nolt_risk
