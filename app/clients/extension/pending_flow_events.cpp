/*
 * Both bounds and the wakeup rule rest on state changed under one lock. append sets
 * drainScheduled_ and returns true only when it was clear, and drain clears it only by emptying
 * the queue, so a caller that sees `remaining` must schedule the next drain itself.
 */
#include "app/clients/extension/pending_flow_events.h"

#include <algorithm>
#include <cstdint>

namespace nolt_app {

bool PendingFlowEvents::append(std::string event) {
  const auto size = static_cast<std::int64_t>(event.size());
  std::lock_guard lock(mu_);
  // Compares with the room left instead of adding to bytes_, so a huge size cannot overflow the
  // sum.
  if (static_cast<std::int64_t>(events_.size()) < capacity_ && size <= byteCapacity_ - bytes_) {
    bytes_ += size;
    events_.push_back(std::move(event));
    if (drainScheduled_) return false;
    drainScheduled_ = true;
    return true;
  }
  if (dropped_ < INT64_MAX) ++dropped_;
  return false;
}

PendingFlowEvents::Drained PendingFlowEvents::drain(std::int64_t max) {
  Drained out;
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(max, 0, static_cast<std::int64_t>(events_.size())));
  out.events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes_ -= static_cast<std::int64_t>(events_.front().size());
    out.events.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  out.dropped = dropped_;
  dropped_ = 0;
  drainScheduled_ = !events_.empty();
  out.remaining = drainScheduled_;
  return out;
}

std::int64_t PendingFlowEvents::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(events_.size());
}

std::int64_t PendingFlowEvents::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace nolt_app
