#pragma once

// The flows the filter holds for their verdict or has judged, with what the
// host does around the bounded table (flow_table.h): a packet's admission
// (its known flow's verdict, or a new flow to decide), the provider's flows
// found again by their SocketFlow, and the move of a flow to its verdict,
// which hands back the packets it held for the caller to send.
// Lock rule: one lock of its own guards the table and every field of every
// TrackedFlow in it; each method takes it for its own span and calls out of
// here only through sweep() and inspect(), whose functions run under it and
// must not call back in, log, or wait on anything. Never held while a
// verdict, a report or a provider's call goes out: what is to be sent is
// handed back instead.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "extension/attribution/flow_attribution.h"
#include "extension/netfilter/flow_table.h"
#include "extension/netfilter/nf_queue.h"

namespace nolt_extension {

// Packets of one undecided flow held with it; more are dropped without a
// word (TCP resends), never refused: the flow may yet be allowed.
inline constexpr std::size_t kMaxWaitingPackets = 64;

class TrackedFlows {
 public:
  using FlowPtr = FlowTable::FlowPtr;
  using Clock = FlowTable::Clock;

  explicit TrackedFlows(std::size_t capacity = kMaxTrackedFlows) : table_(capacity) {
    by_flow_.reserve(std::min(capacity, kFlowTableInitialBuckets));
  }
  TrackedFlows(const TrackedFlows&) = delete;
  TrackedFlows& operator=(const TrackedFlows&) = delete;

  // What became of a packet or a flow the kernel let start.
  struct Admission {
    FlowPtr flow;                    // new, deciding: the caller decides it
    std::optional<Verdict> verdict;  // the packet's, at once; none while it waits with its flow
    bool known = false;              // its flow was in the table already
    bool untracked = false;          // new, and no room: judged without the table
    std::vector<FlowPtr> evicted;    // judged flows pushed out for it: nothing follows them now
    // An allowed datagram flow's datagram sent from here, and whom the flow
    // was judged for: no verdict yet, the caller first names its sender.
    FlowPtr sent_on;
    JudgedSender judged_for;
  };
  // A packet of `key`: its flow's verdict when judged, held with it while
  // undecided (dropped past kMaxWaitingPackets), else a new flow holding it.
  // `sent` says it leaves this host.
  Admission admitPacket(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t packet,
                        Clock::time_point now, bool sent = false);
  // A flow the kernel let start: new and holding no packet, unless the
  // queue met it first (known, then the queue judges it).
  Admission admitStarted(const FlowKey& key, std::optional<std::uint32_t> uid, Clock::time_point now);

  // Names the flow as the provider sees it, so its later calls find it, and
  // with `ifindex` the device its first packet or its socket names.
  void attach(const FlowPtr& flow, const nolt_platform::SocketFlowRef& described,
              std::optional<std::uint32_t> ifindex = std::nullopt);

  // A flow's move to its verdict: the packets it held and what they get.
  struct Settled {
    std::vector<std::uint32_t> held;
    Verdict verdict = Verdict::accept;
  };
  // Applies the provider's verdict. A pause waits for the resume, unless
  // the resume came first; then nothing is to be sent.
  std::optional<Settled> settle(const FlowPtr& flow, const nolt_platform::FlowVerdict& verdict);
  // The paused flow `ref` names, for the resume's verdict to settle it. A
  // flow still deciding keeps the verdict for its pause and is not
  // returned; nor is an unknown or judged one.
  FlowPtr takeResume(const nolt_platform::SocketFlowRef& ref, const nolt_platform::FlowVerdict& verdict);
  // Marks the flow `ref` names dropped and unreported; nothing when unknown.
  FlowPtr dropByProvider(const nolt_platform::SocketFlowRef& ref);
  // Records whom the flow is judged for, unless it is no longer judged for
  // `before` (another reader judged it meanwhile); says whether it did.
  bool judgedFor(const FlowPtr& flow, const JudgedSender& before, const JudgedSender& now);

  FlowPtr find(const FlowKey& key) const;
  void forget(const FlowPtr& flow);

  // Calls `fn(flow)` on every flow under the lock; removes those it returns true for.
  template <typename F>
  void sweep(F&& fn) {
    std::lock_guard lock(mutex_);
    table_.sweep([&](const FlowPtr& flow) {
      if (!fn(flow)) return false;
      if (flow->flow) by_flow_.erase(flow->flow.get());
      return true;
    });
  }
  // Calls `fn(flow)` under the lock and returns what it returns.
  template <typename F>
  decltype(auto) inspect(const FlowPtr& flow, F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(*flow);
  }
  // Empties the table; returns the packets each flow still held.
  std::vector<std::vector<std::uint32_t>> drain();

  // The table's pressure so far: judged flows pushed out for new ones, and
  // new flows judged without being followed.
  std::uint64_t evicted() const { return evicted_.load(); }
  std::uint64_t untracked() const { return untracked_.load(); }

 private:
  // Inserts under the lock, counting the pressure.
  FlowPtr insert(const FlowKey& key, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> packet,
                 Clock::time_point now, Admission& admission);

  mutable std::mutex mutex_;
  FlowTable table_;
  std::unordered_map<const nolt_platform::SocketFlow*, FlowPtr, std::hash<const nolt_platform::SocketFlow*>,
                     std::equal_to<const nolt_platform::SocketFlow*>,
                     FlowPoolAllocator<std::pair<const nolt_platform::SocketFlow* const, FlowPtr>>>
      by_flow_;
  std::atomic<std::uint64_t> evicted_{0}, untracked_{0};
};

}  // namespace nolt_extension
