/*
 * Counts packets per user, each class under its own lock. UserShares limits the new flows a user
 * gets in a window and tallies refusals; QueueLeavings gathers packets already read into lots.
 * Both stop adding separate users at kMaxUsersPerWindow, which bounds their maps.
 */
#include "extension/netfilter/user_shares.h"

namespace nolt_extension {
namespace {

// Packets the kernel names no user for, and users past the table's room.
constexpr std::uint32_t kSharedCount = 0xFFFFFFFFu;

}  // namespace

bool UserShares::take(std::optional<std::uint32_t> uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // No timer runs: the first call at least 100 ms after window_ opens the next one. A user can
  // thus get 2048 flows late in one window and 2048 more just after.
  if (now - window_ >= kUserShareWindow) {
    window_ = now;
    counts_.clear();
  }
  std::uint32_t key = uid.value_or(kSharedCount);
  // Users already counted keep their own entry; only newcomers fall to the shared one.
  if (counts_.size() >= kMaxUsersPerWindow && !counts_.count(key)) key = kSharedCount;
  std::uint32_t& count = counts_[key];
  if (count < kUserFlowsPerWindow) {
    ++count;
    return true;
  }
  ++refused_;
  ++pending_.packets;
  pending_.lastUid = key;
  return false;
}

UserShares::Refusals UserShares::takeRefusals() {
  std::lock_guard lock(mutex_);
  const Refusals taken = pending_;
  pending_ = {};
  return taken;
}

std::uint64_t UserShares::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<QueueLeavings::Lot> QueueLeavings::left(std::uint32_t uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Lot> due;
  if (now - told_ >= kLeftQueueLotAge) {
    told_ = now;
    due.reserve(untold_.size() + 1);
    for (const auto& [user, packets] : untold_) due.push_back({user, packets});
    untold_.clear();
    // This packet is its own lot, so a user with 5 untold gets {uid, 5} and {uid, 1}; lots must be
    // added up.
    due.push_back({uid, 1});
    return due;
  }
  // Past the room for users an age holds, the packet is told at once.
  const auto it = untold_.find(uid);
  if (it == untold_.end() && untold_.size() >= kMaxUsersPerWindow) return {{uid, 1}};
  std::uint32_t& packets = it == untold_.end() ? untold_[uid] : it->second;
  if (++packets < kLeftQueueLot) return due;
  // The 16th packet completes a lot. packets refers into the map, so it is copied before the
  // erase.
  due.push_back({uid, packets});
  untold_.erase(uid);
  return due;
}

std::vector<QueueLeavings::Lot> QueueLeavings::takeAll() {
  std::lock_guard lock(mutex_);
  std::vector<Lot> all;
  for (const auto& [user, packets] : untold_) all.push_back({user, packets});
  untold_.clear();
  return all;
}

}  // namespace nolt_extension
