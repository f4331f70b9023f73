#include "extension/netfilter/flow_table.h"

#include <algorithm>

namespace nolt_extension {

bool TrackedFlow::idleAt(Clock::time_point now) const {
  if (state == FlowState::dropped) return true;
  return state == FlowState::allowed && key.protocol != kProtoTcp && now - last_active >= kDatagramFlowIdle;
}

FlowTable::FlowTable(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      share_(std::max<std::size_t>(capacity_ / kFlowTableUserShareDivisor, 1)) {}

FlowTable::FlowPtr FlowTable::find(const FlowKey& key) const {
  const auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

std::size_t FlowTable::sizeOf(std::optional<std::uint32_t> uid) const {
  const auto it = users_.find(userKey(uid));
  return it == users_.end() ? 0 : it->second.order.size();
}

bool FlowTable::evictFrom(std::uint64_t user, Clock::time_point now, std::vector<FlowPtr>& evicted) {
  const auto u = users_.find(user);
  if (u == users_.end()) return false;
  TrackedFlow* victim = nullptr;
  std::size_t looked = 0;
  for (TrackedFlow* f : u->second.order) {
    if (!f->judged()) continue;
    if (!victim) victim = f;
    if (f->idleAt(now)) {
      victim = f;
      break;
    }
    if (++looked >= kMaxEvictionScan) break;
  }
  if (!victim) return false;
  const auto it = flows_.find(victim->key);
  evicted.push_back(it->second);
  unlink(*victim);
  flows_.erase(it);
  return true;
}

FlowTable::FlowPtr FlowTable::insert(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t packet,
                                     Clock::time_point now, std::vector<FlowPtr>& evicted) {
  if (flows_.contains(key)) return nullptr;
  const std::uint64_t user = userKey(uid);
  if (sizeOf(uid) >= share_) {
    if (!evictFrom(user, now, evicted)) return nullptr;
  } else if (flows_.size() >= capacity_) {
    // The user holding most gives way; few users ever hold flows at once.
    std::uint64_t heaviest = user;
    std::size_t most = 0;
    for (const auto& [k, v] : users_) {
      if (v.order.size() > most) {
        most = v.order.size();
        heaviest = k;
      }
    }
    if (!evictFrom(heaviest, now, evicted) && !evictFrom(user, now, evicted)) return nullptr;
  }
  auto flow = std::make_shared<TrackedFlow>();
  flow->key = key;
  flow->uid = uid;
  flow->waiting.push_back(packet);
  flow->since = flow->last_active = now;
  auto& order = users_[user].order;
  flow->position = order.insert(order.end(), flow.get());
  flows_.emplace(key, flow);
  return flow;
}

void FlowTable::unlink(TrackedFlow& flow) {
  const auto u = users_.find(userKey(flow.uid));
  if (u == users_.end()) return;
  u->second.order.erase(flow.position);
  if (u->second.order.empty()) users_.erase(u);
}

bool FlowTable::erase(const FlowPtr& flow) {
  const auto it = flows_.find(flow->key);
  if (it == flows_.end() || it->second != flow) return false;
  unlink(*flow);
  flows_.erase(it);
  return true;
}

void FlowTable::clear() {
  flows_.clear();
  users_.clear();
}

}  // namespace nolt_extension
