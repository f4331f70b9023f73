/*
 * Runs two timed passes on a queue: a short one over processes and network settings, and a longer
 * one over launch items, applications, security state and the helper's sections. Each inventory
 * goes through send, which wraps it in an envelope, shrinks or replaces it when it is too large,
 * and hands the bytes to the sink. Queued work holds only a weak reference to self_, so it does
 * nothing once the scheduler is destroyed. The timer list also serves as the running flag, which
 * start, stop and the queued first passes consult.
 */
#include "app/clients/host_inventory/host_inventory_scheduler.h"

#include <algorithm>
#include <cctype>

#include "schema/wire_codec.h"
#include "shared/base/uuid.h"
#include "platform/inspector/inventory_results.h"

namespace nolt_app {

namespace {

using nolt::v1::HostInventory;

// Returns an empty string when no UUID could be made. The lambda takes unsigned char because
// toupper is undefined for negative char values.
std::string upperUuid() {
  auto id = nolt_shared::Uuid::new_v4();
  std::string text = id ? id->to_string() : std::string();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

HostInventoryScheduler::HostInventoryScheduler(nolt_shared::Queue& queue, const nolt_shared::Clock& clock,
                                               HostInventoryCollector& collector, InventoryHelperClient* helper,
                                               Config config)
    : queue_(queue),
      clock_(clock),
      collector_(collector),
      helper_(helper),
      config_(std::move(config)),
      self_(std::make_shared<HostInventoryScheduler*>(this)) {}

HostInventoryScheduler::~HostInventoryScheduler() {
  // Queued passes and timers find the scheduler gone.
  *self_ = nullptr;
  for (const auto id : timers_) queue_.cancel(id);
}

void HostInventoryScheduler::start(Sink sink) {
  std::weak_ptr<HostInventoryScheduler*> weak = self_;
  queue_.async([weak, sink = std::move(sink)]() mutable {
    const auto self = weak.lock();
    if (!self || *self == nullptr) return;
    HostInventoryScheduler& s = **self;
    // A non-empty timers_ is the running flag; stop empties it, which lets a later start through
    // with a new sink.
    if (!s.timers_.empty()) return;  // running: the first sink stays
    s.sink_ = std::move(sink);
    const auto pass = [weak](void (HostInventoryScheduler::*run)()) {
      return [weak, run] {
        const auto held = weak.lock();
        if (held && *held != nullptr) ((**held).*run)();
      };
    };
    // The first passes run at once, then every interval.
    s.timers_.push_back(s.queue_.every(s.config_.frequentIntervalMs, pass(&HostInventoryScheduler::collectFrequent)));
    s.timers_.push_back(
        s.queue_.every(s.config_.infrequentIntervalMs, pass(&HostInventoryScheduler::collectInfrequent)));
    // This copy of the timer ids marks this particular start. A stop that runs before the first
    // passes empties timers_, so the comparison fails and they do nothing; a new start in between
    // brings its own ids and queues its own first passes.
    const auto generation = s.timers_;
    const auto firstRun = [weak, generation](void (HostInventoryScheduler::*run)()) {
      return [weak, generation, run] {
        const auto held = weak.lock();
        // Skipped when a stop (or a stop and a new start) came first.
        if (held && *held != nullptr && (**held).timers_ == generation) ((**held).*run)();
      };
    };
    // Queued rather than called directly, so a stop that is already waiting in the queue runs
    // before them.
    s.queue_.async(firstRun(&HostInventoryScheduler::collectFrequent));
    s.queue_.async(firstRun(&HostInventoryScheduler::collectInfrequent));
  });
}

void HostInventoryScheduler::stop() {
  std::weak_ptr<HostInventoryScheduler*> weak = self_;
  queue_.async([weak] {
    const auto self = weak.lock();
    if (!self || *self == nullptr) return;
    HostInventoryScheduler& s = **self;
    for (const auto id : s.timers_) s.queue_.cancel(id);
    s.timers_.clear();
    // Dropping the sink releases whatever it captured, and send does nothing until the next start.
    s.sink_ = nullptr;
    if (s.helper_ != nullptr) s.helper_->dropConnection();
  });
}

void HostInventoryScheduler::collectFrequent() {
  // Both process inventories are built from the same snapshot, so they describe the same set of
  // processes. A failed snapshot is handed on as well, so that the failure is reported and not
  // left out.
  const auto processes = HostProcess::snapshot(config_.procRoot);
  send(collector_.collectProcesses(processes));
  send(collector_.collectProcessTraffic(processes));
  send(collector_.collectNetworkConfiguration());
}

void HostInventoryScheduler::collectInfrequent() {
  using nolt_inspector::InventoryKind;
  // Passed to each helper call of this pass and true again at the next one, so a failed helper
  // gets a new chance every interval.
  bool helperUsable = true;
  auto launch = collector_.collectViaHelper(InventoryKind::launchItems, helperUsable);
  // Launch items have a fallback that needs no helper; the two kinds in the loop below have none
  // and are reported as unavailable.
  send(launch ? *launch : collector_.collectSystemLaunchItems());
  send(collector_.collectApplications());
  send(collector_.collectSecurityPosture());
  send(collector_.collectDeviceManagement());
  for (const auto kind : {InventoryKind::listeningSockets, InventoryKind::systemExtensions}) {
    auto inventory = collector_.collectViaHelper(kind, helperUsable);
    send(inventory
             ? *inventory
             : nolt_inspector::unavailableInventory(nolt_inspector::sectionOf(kind), "inventory_helper_unavailable"));
  }
}

void HostInventoryScheduler::send(const HostInventory& inventory) {
  if (!sink_) return;
  if (auto bytes = serializeInventory(inventory)) sink_(std::move(*bytes));
}

nolt::v1::ObservationEnvelope HostInventoryScheduler::makeEnvelope(const HostInventory& inventory) const {
  nolt::v1::ObservationEnvelope envelope;
  envelope.set_schema_version(1);
  envelope.set_observation_id(upperUuid());
  envelope.set_wall_time_unix_ms(clock_.wallMs());
  // Milliseconds to nanoseconds: an uptime of 5 ms becomes 5,000,000.
  envelope.set_monotonic_time_ns(static_cast<std::uint64_t>(clock_.uptimeMs()) * 1'000'000);
  envelope.set_platform(nolt::v1::PLATFORM_MACOS);
  envelope.set_collector_version(kCollectorVersion);
  *envelope.mutable_host_inventory() = inventory;
  return envelope;
}

std::optional<std::string> HostInventoryScheduler::encodeEnvelope(const HostInventory& inventory) const {
  // The envelope's other fields, then the inventory as field 15: a message
  // may carry its fields in any order.
  constexpr char kHostInventoryTag = (15 << 3) | 2;
  // An envelope with an empty inventory supplies the other fields. Setting the empty message still
  // writes its tag and a zero length, the two bytes that are cut off below.
  auto head = nolt_wire::encode_checked(makeEnvelope(HostInventory()));
  auto body = nolt_wire::encode_checked(inventory);
  if (!head || !body) return std::nullopt;
  std::string out = std::move(*head);
  // Drop the empty payload the head carries (tag and a zero length).
  if (out.size() < 2 || out[out.size() - 2] != kHostInventoryTag || out.back() != '\0') return std::nullopt;
  out.resize(out.size() - 2);
  out.push_back(kHostInventoryTag);
  // Writes the body length as a protobuf varint, seven bits at a time with the lowest first, and
  // the high bit set on all but the last byte. A length of 300 gives 0xAC (44 with the high bit)
  // and then 0x02.
  for (std::uint64_t n = body->size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out += *body;
  return out;
}

// Tries the inventory as it is, then, for processes only, without some entitlement keys, and at
// last as an unavailable inventory of the same section, so the receiver still learns which section
// was too large.
std::optional<std::string> HostInventoryScheduler::serializeInventory(const HostInventory& inventory) const {
  auto encoded = encodeEnvelope(inventory);
  if (!encoded) return std::nullopt;
  if (encoded->size() <= kMaxInventoryEnvelopeBytes) return std::move(*encoded);
  if (inventory.inventory_case() == HostInventory::kProcesses) {
    // The caller's inventory is const, so the keys are removed from a copy. Only platform binaries
    // lose theirs; the records themselves and the keys of other programs stay.
    HostInventory reduced = inventory;
    for (auto& record : *reduced.mutable_processes()->mutable_processes()) {
      if (record.has_executable() && record.executable().has_signature() &&
          record.executable().signature().is_platform_binary()) {
        record.mutable_executable()->mutable_signature()->clear_entitlement_keys();
      }
    }
    auto again = encodeEnvelope(reduced);
    if (again && again->size() <= kMaxInventoryEnvelopeBytes) return std::move(*again);
  }
  // With no section set there is nothing to name in a replacement, so nothing is sent.
  if (inventory.inventory_case() == HostInventory::INVENTORY_NOT_SET) return std::nullopt;
  auto replaced =
      encodeEnvelope(nolt_inspector::unavailableInventory(inventory.inventory_case(), "inventory_exceeds_size_limit"));
  if (!replaced) return std::nullopt;
  return std::move(*replaced);
}

}  // namespace nolt_app
