#include "extension/netfilter/user_shares.h"

namespace nolt_extension {
namespace {

// Packets the kernel names no user for, and users past the table's room.
constexpr std::uint32_t kSharedCount = 0xFFFFFFFFu;

}  // namespace

bool UserShares::take(std::optional<std::uint32_t> uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - window_ >= kUserShareWindow) {
    window_ = now;
    counts_.clear();
  }
  std::uint32_t key = uid.value_or(kSharedCount);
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

}  // namespace nolt_extension
