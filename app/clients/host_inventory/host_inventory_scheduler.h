#pragma once

// Collects host inventories on a serial queue with two repeating passes and
// hands each, failed ones included, as one serialized observation envelope of
// at most 1,000,000 bytes to a sink. Start and stop are queued, so they take
// effect in call order and never in the middle of a pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/host_inventory/host_inventory_collector.h"
#include "nolt/v1/observation.pb.h"
#include "shared/queue/clock.h"
#include "shared/queue/queue.h"

namespace nolt_app {

inline constexpr std::int64_t kFrequentIntervalMs = 120'000;
inline constexpr std::int64_t kInfrequentIntervalMs = 900'000;
inline constexpr std::size_t kMaxInventoryEnvelopeBytes = 1'000'000;
inline constexpr const char* kCollectorVersion = "macos-app/0.1.0";

class HostInventoryScheduler {
 public:
  using Sink = std::function<void(std::string)>;

  struct Config {
    std::int64_t frequentIntervalMs = kFrequentIntervalMs;
    std::int64_t infrequentIntervalMs = kInfrequentIntervalMs;
    std::string procRoot = "/proc";
  };

  // `queue`, `clock` and `collector` must outlive this.
  HostInventoryScheduler(nolt_shared::Queue& queue, const nolt_shared::Clock& clock, HostInventoryCollector& collector,
                         InventoryHelperClient* helper, Config config);
  HostInventoryScheduler(nolt_shared::Queue& queue, const nolt_shared::Clock& clock, HostInventoryCollector& collector,
                         InventoryHelperClient* helper)
      : HostInventoryScheduler(queue, clock, collector, helper, Config{}) {}
  ~HostInventoryScheduler();

  // Callable from any thread; return at once.
  void start(Sink sink);
  void stop();

  // The two passes; run on the queue.
  void collectFrequent();
  void collectInfrequent();

  nolt::v1::ObservationEnvelope makeEnvelope(const nolt::v1::HostInventory& inventory) const;
  // The serialized envelope, reduced or replaced to fit the limit; nothing
  // when it cannot be encoded.
  std::optional<std::string> serializeInventory(const nolt::v1::HostInventory& inventory) const;

 private:
  void send(const nolt::v1::HostInventory& inventory);
  // The envelope of `inventory` encoded without copying the inventory into it.
  std::optional<std::string> encodeEnvelope(const nolt::v1::HostInventory& inventory) const;

  nolt_shared::Queue& queue_;
  const nolt_shared::Clock& clock_;
  HostInventoryCollector& collector_;
  InventoryHelperClient* helper_;
  const Config config_;
  // Fields below are touched only on the queue.
  std::vector<nolt_shared::Queue::TimerId> timers_;
  Sink sink_;
  // Lets queued work find the scheduler gone.
  std::shared_ptr<HostInventoryScheduler*> self_;
};

}  // namespace nolt_app
