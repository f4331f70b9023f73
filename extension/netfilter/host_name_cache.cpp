/*
 * Keeps a bounded map from client uid and address to host name, beside a list of the same keys in
 * insertion order. Each map entry holds an iterator to its list node, so the two must change
 * together, under the one mutex. Inserting makes room when the cache is full; a lookup only reads
 * and leaves expired entries in place.
 */
#include "extension/netfilter/host_name_cache.h"

#include <algorithm>

namespace nolt_extension {

// Bounds the expired entries swept per insert, so one insert stays cheap.
constexpr int kMaxExpiredSweep = 8;

std::size_t HostNameCache::KeyHash::operator()(const Key& k) const {
  const std::size_t a = nolt_shared::IpAddressHash{}(k.address);
  // Shifted by one so that uid 0 and no uid mix in differently.
  const std::size_t u = k.uid ? static_cast<std::size_t>(*k.uid) + 1 : 0;
  return a ^ (u * 0x9E3779B97F4A7C15ULL);
}

HostNameCache::HostNameCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Call with mutex_ held. The sweep stops at the first live entry, so an expired one behind it
// stays; the oldest live entry goes only if the sweep freed nothing.
void HostNameCache::evictOne(TimePoint now) {
  for (int i = 0; i < kMaxExpiredSweep && !order_.empty(); ++i) {
    const auto it = entries_.find(order_.front());
    if (it->second.expires > now) break;
    order_.pop_front();
    entries_.erase(it);
  }
  if (entries_.size() < capacity_ || order_.empty()) return;
  entries_.erase(order_.front());
  order_.pop_front();
}

void HostNameCache::insert(std::optional<std::uint32_t> uid, const nolt_shared::IpAddress& address, std::string name,
                           std::uint32_t ttl_seconds, TimePoint now) {
  const auto ttl = std::clamp(std::chrono::seconds(ttl_seconds), kMinNameTtl, kMaxNameTtl);
  const Key key{uid, address};
  std::lock_guard lock(mutex_);
  // Removed before the capacity test, so renewing a key in a full cache evicts no other.
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  if (entries_.size() >= capacity_) evictOne(now);
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(name), now + ttl, std::prev(order_.end())});
}

std::optional<std::string> HostNameCache::lookup(std::optional<std::uint32_t> uid,
                                                 const nolt_shared::IpAddress& address, TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(Key{uid, address}); it != entries_.end() && it->second.expires > now)
    return it->second.name;
  return std::nullopt;
}

std::size_t HostNameCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace nolt_extension
