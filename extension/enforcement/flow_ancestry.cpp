/*
 * Stores one parent link per child in parents_ and, in order_, the children by sequence number, so
 * the oldest entry is found without a search. Every change updates both maps under mu_, and
 * ancestors follows the links upwards from a token.
 */
#include "extension/enforcement/flow_ancestry.h"

#include <algorithm>

namespace nolt_extension {

// The caller holds mu_. nextSequence_ keeps counting, as only the order matters.
void FlowAncestry::clearLocked() {
  parents_.clear();
  order_.clear();
}

void FlowAncestry::beginSession(const nolt_shared::Uuid& id) {
  std::lock_guard lock(mu_);
  session_ = id;
  clearLocked();
}

void FlowAncestry::endSession(const nolt_shared::Uuid& id) {
  std::lock_guard lock(mu_);
  // A late end of an earlier session must not stop the one that replaced it.
  if (!session_ || *session_ != id) return;
  session_.reset();
  clearLocked();
}

bool FlowAncestry::isActive() const {
  std::lock_guard lock(mu_);
  return session_.has_value() && enabled_;
}

void FlowAncestry::setEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  if (!enabled) clearLocked();
}

void FlowAncestry::record(const std::string& child, const std::string& parent, const nolt_shared::Uuid& id) {
  std::lock_guard lock(mu_);
  if (!enabled_ || !session_ || *session_ != id) return;
  if (child == parent) return;
  // Drops the old link first, so that the child counts as newest and order_ keeps no stale number
  // for it.
  if (auto known = parents_.find(child); known != parents_.end()) {
    order_.erase(known->second.sequence);
    parents_.erase(known);
  }
  while (parents_.size() >= kMaxEntries && !order_.empty()) {
    parents_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
  const std::uint64_t sequence = nextSequence_++;
  parents_.emplace(child, Link{parent, sequence});
  order_.emplace(sequence, child);
}

void FlowAncestry::forget(const std::string& token) {
  std::lock_guard lock(mu_);
  auto known = parents_.find(token);
  if (known == parents_.end()) return;
  order_.erase(known->second.sequence);
  parents_.erase(known);
}

std::vector<std::string> FlowAncestry::ancestors(const std::string& token) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> chain;
  chain.reserve(kMaxAncestors);  // `current` points into it
  const std::string* current = &token;
  while (chain.size() < kMaxAncestors) {
    auto link = parents_.find(*current);
    if (link == parents_.end()) break;
    const std::string& parent = link->second.parent;
    // Links can form a loop: with 50→51, 51→52 and 52→51, the walk from 50 returns 51 and 52 and
    // stops.
    if (parent == token || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    current = &chain.back();
  }
  return chain;
}

std::size_t FlowAncestry::size() const {
  std::lock_guard lock(mu_);
  return parents_.size();
}

}  // namespace nolt_extension
