#pragma once

// Identities already resolved, so repeated events of one process skip the
// system queries. Exact identities are kept until their map fills; lower
// ones are trusted for a short lifetime and then resolved again. Both maps
// are bounded: a full map is pruned or emptied, never grown. Main thread.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "app/model/application_identity.h"

namespace nolt_app {

// `Value` is an ApplicationIdentity or anything that reads as one (a shared
// identity, so that a hit copies nothing). `Hash` and `Equal` may be
// transparent, so that a lookup needs no owned key.
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class IdentityCache {
 public:
  static constexpr std::int64_t kDefaultCapacity = 4096;
  static constexpr std::int64_t kDefaultProvisionalLifetimeMs = 5000;

  explicit IdentityCache(std::int64_t capacity = kDefaultCapacity,
                         std::int64_t provisionalLifetimeMs = kDefaultProvisionalLifetimeMs)
      : capacity_(capacity), lifetimeMs_(provisionalLifetimeMs) {}

  // Returns the exact entry, else a provisional one still trusted at `nowMs`,
  // else null. The entry stays valid until the next insert.
  template <typename LookupKey>
  const Value* lookup(const LookupKey& key, std::int64_t nowMs) const {
    if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
    if (auto it = provisional_.find(key); it != provisional_.end() && it->second.second > nowMs)
      return &it->second.first;
    return nullptr;
  }

  // Returns the stored entry, valid until the next insert.
  const Value& insert(Value value, const Key& key, std::int64_t nowMs) {
    const ApplicationIdentity& identity = value;
    if (identity.attribution == AttributionQuality::exact) {
      if (static_cast<std::int64_t>(exact_.size()) >= capacity_) exact_.clear();
      provisional_.erase(key);
      return exact_.insert_or_assign(key, std::move(value)).first->second;
    }
    if (static_cast<std::int64_t>(provisional_.size()) >= capacity_) {
      removeExpired(nowMs);
      if (static_cast<std::int64_t>(provisional_.size()) >= capacity_) provisional_.clear();
    }
    return provisional_.insert_or_assign(key, std::make_pair(std::move(value), nowMs + lifetimeMs_))
        .first->second.first;
  }

  // Keeps only provisional entries trusted past `nowMs`.
  void removeExpired(std::int64_t nowMs) {
    std::erase_if(provisional_, [nowMs](const auto& entry) { return entry.second.second <= nowMs; });
  }

  std::size_t exactCount() const { return exact_.size(); }
  std::size_t provisionalCount() const { return provisional_.size(); }

 private:
  std::int64_t capacity_;
  std::int64_t lifetimeMs_;
  std::unordered_map<Key, Value, Hash, Equal> exact_;
  std::unordered_map<Key, std::pair<Value, std::int64_t>, Hash, Equal> provisional_;
};

}  // namespace nolt_app
