/*
 * Keeps each flow in two structures at once: a map by key, which shares ownership, and a list per
 * user of raw pointers, running from the oldest insertion to the newest. insert() and unlink()
 * keep both and the user's count in step, so a flow must leave its list whenever it leaves the
 * map. Room is made inside insert(), where evictFrom() hands the flows it pushes out to the
 * caller.
 */
#include "extension/netfilter/flow_table.h"

#include <algorithm>

namespace nolt_extension {

// A dropped flow counts as idle at once; an undecided one never does, nor does an allowed TCP
// flow, however quiet.
bool TrackedFlow::idleAt(Clock::time_point now) const {
  if (state == FlowState::dropped) return true;
  return state == FlowState::allowed && key.protocol != kProtoTcp && now - last_active >= kDatagramFlowIdle;
}

FlowTable::FlowTable(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      share_(std::max<std::size_t>(capacity_ / kFlowTableUserShareDivisor, 1)) {
  // A busy machine's flows find their buckets without rehashing all held ones.
  flows_.reserve(std::min(capacity_, kFlowTableInitialBuckets));
}

FlowTable::FlowPtr FlowTable::find(const FlowKey& key) const {
  const auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

// The pointer is into users_, so adding or removing a user can invalidate it: look the user up
// again afterwards.
FlowTable::User* FlowTable::userOf(std::uint64_t key) {
  for (User& u : users_)
    if (u.key == key) return &u;
  return nullptr;
}

std::size_t FlowTable::sizeOf(std::optional<std::uint32_t> uid) const {
  for (const User& u : users_)
    if (u.key == userKey(uid)) return u.count;
  return 0;
}

bool FlowTable::evictFrom(User* user, Clock::time_point now, std::vector<FlowPtr>& evicted) {
  if (!user) return false;
  TrackedFlow* victim = nullptr;
  std::size_t looked = 0;
  for (TrackedFlow* f = user->oldest; f; f = f->newer) {
    if (!f->judged()) continue;
    if (!victim) victim = f;
    if (f->idleAt(now)) {
      victim = f;
      break;
    }
    // Only judged flows count towards the limit; waiting ones are skipped above, so the walk
    // itself can be longer.
    if (++looked >= kMaxEvictionScan) break;
  }
  if (!victim) return false;
  const auto it = flows_.find(victim->key);
  evicted.push_back(it->second);
  unlink(*victim);
  flows_.erase(it);
  return true;
}

FlowTable::FlowPtr FlowTable::insert(const FlowKey& key, std::optional<std::uint32_t> uid,
                                     std::optional<std::uint32_t> packet, Clock::time_point now,
                                     std::vector<FlowPtr>& evicted) {
  // Its slot first (one look-up of the key); erasing others leaves it in place.
  const auto [slot, added] = flows_.try_emplace(key);
  if (!added) return nullptr;
  const std::uint64_t user = userKey(uid);
  User* own = userOf(user);
  bool room = true;
  if (own && own->count >= share_) {
    room = evictFrom(own, now, evicted);
  } else if (flows_.size() > capacity_) {
    // The user holding most gives way.
    User* heaviest = nullptr;
    // The new slot is counted already: a full table of 8 has size 9 here. On a tie the first user
    // in the list gives way.
    for (User& u : users_)
      if (!heaviest || u.count > heaviest->count) heaviest = &u;
    room = evictFrom(heaviest, now, evicted) || evictFrom(userOf(user), now, evicted);
  }
  if (!room) {
    flows_.erase(slot);
    return nullptr;
  }
  auto flow = std::allocate_shared<TrackedFlow>(FlowPoolAllocator<TrackedFlow>());
  flow->key = key;
  flow->uid = uid;
  if (packet) flow->waiting.push_back(*packet);
  flow->since = flow->last_active = now;
  // An eviction may have removed the user's entry, and moved the others.
  own = userOf(user);
  if (!own) own = &users_.emplace_back(User{user});
  flow->older = own->newest;
  (own->newest ? own->newest->newer : own->oldest) = flow.get();
  own->newest = flow.get();
  ++own->count;
  slot->second = flow;
  return flow;
}

// Finds the list by the flow's uid, which must therefore not change while the table holds the
// flow. When a count reaches 0, the last entry of users_ moves into the gap.
void FlowTable::unlink(TrackedFlow& flow) {
  User* u = userOf(userKey(flow.uid));
  if (!u) return;
  (flow.older ? flow.older->newer : u->oldest) = flow.newer;
  (flow.newer ? flow.newer->older : u->newest) = flow.older;
  flow.older = flow.newer = nullptr;
  if (--u->count == 0) {
    *u = users_.back();
    users_.pop_back();
  }
}

// Compares the pointer as well as the key: a newer flow on the same key stays when an old one is
// erased late.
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
