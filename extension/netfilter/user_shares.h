#pragma once

// Each user's share of the flow queue: how many new flows of one user the
// daemon judges in a short window. Beyond it a user's packets are dropped
// without a word, as a network loses them (TCP resends its SYN): a
// flood slows its own user's new flows, never lets one pass unjudged, and
// leaves the queue to the other users. Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace nolt_extension {

inline constexpr std::chrono::milliseconds kUserShareWindow{100};
// New flows of one user judged in a window: some 20,000 a second, many times
// what a desktop makes, well under what the queue takes.
inline constexpr std::uint32_t kUserFlowsPerWindow = 2048;
// Users counted in one window; a window with more lets the others share one count.
inline constexpr std::size_t kMaxUsersPerWindow = 1024;
// Where the kernel path can, each user's share is bounded before the queue
// too: the packets of one user waiting in it, at most (past it its SYNs are
// dropped for TCP to send again, its datagrams lost in the discard queue,
// and no sender's call fails). Sixteen
// flooding users fill the queue (kQueueMaxLength) at most; a desktop's own
// bursts wait for far fewer judgements at once.
inline constexpr std::uint32_t kUserQueueShare = 256;

// The packets read from the flow queue are told to the kernel's test of each
// user's share in lots, not one call a packet: the kernel then sees at most
// kLeftQueueLot - 1 packets of a user waiting that are read already (its
// share is spent that much sooner, never later), and none of them once
// kLeftQueueLotAge has passed and any packet is read.
inline constexpr std::uint32_t kLeftQueueLot = 16;
inline constexpr std::chrono::milliseconds kLeftQueueLotAge{50};

class QueueLeavings {
 public:
  using Clock = std::chrono::steady_clock;
  struct Lot {
    std::uint32_t uid = 0;
    std::uint32_t packets = 0;
    bool operator==(const Lot&) const = default;
  };
  // Counts a packet of `uid` read at `now`; returns the lots due to be told
  // now (most often none).
  std::vector<Lot> left(std::uint32_t uid, Clock::time_point now);
  // Every packet counted and not yet told.
  std::vector<Lot> takeAll();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::uint32_t> untold_;
  Clock::time_point told_{};
};

class UserShares {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts a packet of `uid` (nothing: the kernel did not say) at `now`;
  // returns false when that user's share of the window is spent.
  bool take(std::optional<std::uint32_t> uid, Clock::time_point now);
  // Packets refused since the last call, and the users they came from.
  struct Refusals {
    std::uint64_t packets = 0;
    std::uint32_t lastUid = 0;
  };
  Refusals takeRefusals();
  std::uint64_t refused() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point window_{};
  std::unordered_map<std::uint32_t, std::uint32_t> counts_;
  std::uint64_t refused_ = 0;
  Refusals pending_;
};

}  // namespace nolt_extension
