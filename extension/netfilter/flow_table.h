#pragma once

// The flows the packet filter follows, from their first packet until they
// end. Bounded so that it is never the way out of a block: no user holds more
// than a share of it, and a new flow makes room by pushing out a flow that
// is already judged (a dropped or idle one first) of the user at its share,
// else of the user holding most. Only when every flow there waits for its
// verdict is there no room; the caller then judges the new flow untracked.
// Not thread-safe: TrackedFlows (tracked_flows.h) holds its lock around every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "extension/netfilter/flow_key.h"
#include "extension/netfilter/flow_pool.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

inline constexpr std::size_t kMaxTrackedFlows = 65536;
// A user may hold a quarter of the table: one flooding user leaves three
// quarters to everyone else, and a busy desktop stays far below it.
inline constexpr std::size_t kFlowTableUserShareDivisor = 4;
// An allowed UDP or echo flow without traffic this long is over as far as the
// table goes: they send no end, and the kernel forgets an unanswered one as soon.
inline constexpr std::chrono::seconds kDatagramFlowIdle{30};
// Buckets made at the start: a quarter of the bound, so that a burst of
// flows rehashes the table rarely while an idle daemon keeps it small.
inline constexpr std::size_t kFlowTableInitialBuckets = kMaxTrackedFlows / 4;
// Flows looked at, oldest first, for a dropped or idle one to push out before
// the oldest judged flow goes instead.
inline constexpr std::size_t kMaxEvictionScan = 64;

enum class FlowState { deciding, paused, allowed, dropped };

struct TrackedFlow {
  using Clock = std::chrono::steady_clock;

  FlowKey key;
  std::optional<std::uint32_t> uid;  // the packet's, when the queue named one
  // The first packet's device: a TCP socket bound to one (to a link-local
  // address, say) is found, and so cut, only with it.
  std::uint32_t ifindex = 0;
  nolt_platform::SocketFlowRef flow;
  FlowState state = FlowState::deciding;
  std::vector<std::uint32_t> waiting;
  std::optional<nolt_platform::FlowVerdict> early_verdict;  // a resume that beat the pause
  bool reports = false;
  bool closed = false;
  std::uint64_t bytes_out = 0, bytes_in = 0;
  // Without connection tracking: the payload of datagrams the queue saw,
  // which the kernel's counts of a passing flow leave out.
  std::uint64_t queued_out = 0, queued_in = 0;
  // Its counts are its program's payload already: tracking's IP bytes do not replace them.
  bool payload_counted = false;
  // Rounds since tracking said it is over that its socket's notice of its end had to come.
  std::uint8_t end_rounds_awaited = 0;
  // The process it was judged for and the file that process ran (as stat()
  // names it): another program sending on it, after an exec or on a handed
  // descriptor, is judged again. Pid 0: nobody could be named.
  std::uint32_t sender_pid = 0;
  std::uint64_t sender_device = 0, sender_inode = 0;
  // Its socket's cookie (0: unknown), where the kernel posted the flow or,
  // for a datagram flow, where its socket was found: an end posted or a
  // close told for another socket on the same ends is not its end.
  std::uint64_t socket_cookie = 0;
  Clock::time_point since;        // first packet, then the verdict
  Clock::time_point last_active;  // the verdict, then the last time its counters grew
  // The table's: its neighbours in its user's flows, oldest first.
  TrackedFlow* older = nullptr;
  TrackedFlow* newer = nullptr;

  bool judged() const { return state == FlowState::allowed || state == FlowState::dropped; }
  bool idleAt(Clock::time_point now) const;
};

class FlowTable {
 public:
  using FlowPtr = std::shared_ptr<TrackedFlow>;
  using Clock = TrackedFlow::Clock;

  explicit FlowTable(std::size_t capacity = kMaxTrackedFlows);

  FlowPtr find(const FlowKey& key) const;
  // Inserts a new flow of `uid` (deciding, holding `packet` if any), pushing
  // out flows as above into `evicted`. Returns nothing, changing nothing, when
  // no room can be made or the key is held already.
  FlowPtr insert(const FlowKey& key, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> packet,
                 Clock::time_point now, std::vector<FlowPtr>& evicted);
  // Removes `flow` when the table still holds this very flow.
  bool erase(const FlowPtr& flow);
  // Calls `fn` on every flow; removes those it returns true for.
  template <typename F>
  void sweep(F&& fn) {
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (fn(it->second)) {
        unlink(*it->second);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void clear();

  std::size_t size() const { return flows_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t userShare() const { return share_; }
  std::size_t sizeOf(std::optional<std::uint32_t> uid) const;

 private:
  // Users by uid; kNoUser for flows whose packet named none. Few users hold
  // flows at once, so they are kept in a plain list.
  static constexpr std::uint64_t kNoUser = std::uint64_t{1} << 32;
  static std::uint64_t userKey(std::optional<std::uint32_t> uid) { return uid ? *uid : kNoUser; }
  struct User {
    std::uint64_t key;
    std::size_t count = 0;
    TrackedFlow* oldest = nullptr;
    TrackedFlow* newest = nullptr;
  };

  User* userOf(std::uint64_t key);
  // Pushes out one judged flow of `user`; false when it has none.
  bool evictFrom(User* user, Clock::time_point now, std::vector<FlowPtr>& evicted);
  void unlink(TrackedFlow& flow);

  const std::size_t capacity_;
  const std::size_t share_;
  std::unordered_map<FlowKey, FlowPtr, FlowKeyHash, std::equal_to<FlowKey>,
                     FlowPoolAllocator<std::pair<const FlowKey, FlowPtr>>>
      flows_;
  std::vector<User> users_;
};

}  // namespace nolt_extension
