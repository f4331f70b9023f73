#pragma once

// Address → host name, learned from the DNS answers this machine receives, so
// that a new flow to a looked-up address carries the name the program asked
// for. Bounded and TTL-aware; entries are kept per answering client uid when
// the queue names it. Thread-safe: the DNS reader inserts while the flow
// workers look up.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "shared/base/ip_address.h"

namespace nolt_extension {

inline constexpr std::size_t kHostNameCacheCapacity = 4096;
// A zero or tiny TTL would forget the name before the program connects; a huge
// one would keep a name for an address long reassigned.
inline constexpr std::chrono::seconds kMinNameTtl{30};
inline constexpr std::chrono::seconds kMaxNameTtl{24 * 3600};

class HostNameCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit HostNameCache(std::size_t capacity = kHostNameCacheCapacity);

  // Records that `address` answers for `name` for `ttl_seconds` (clamped to the
  // bounds above) from `now`, for `uid` when known (nothing: the answer's receiver was not told). A full cache drops expired
  // entries first, then the least recently inserted one.
  void insert(std::optional<std::uint32_t> uid, const nolt_shared::IpAddress& address, std::string name,
              std::uint32_t ttl_seconds, TimePoint now);

  // Returns the name for a flow of `uid` to `address`: only an entry learned
  // from that uid's own answers (an answer to one user would otherwise name
  // another's flows); an entry learned without a uid serves only flows
  // without one. Nothing when none is live.
  std::optional<std::string> lookup(std::optional<std::uint32_t> uid, const nolt_shared::IpAddress& address,
                                    TimePoint now) const;

  std::size_t size() const;

 private:
  struct Key {
    std::optional<std::uint32_t> uid;
    nolt_shared::IpAddress address;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::string name;
    TimePoint expires;
    std::list<Key>::iterator order;
  };

  void evictOne(TimePoint now);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> order_;  // oldest insert first
};

}  // namespace nolt_extension
