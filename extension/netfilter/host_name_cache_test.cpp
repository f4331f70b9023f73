/*
 * Checks the cache's expiry, its separation by uid and its eviction order. Time is passed in as
 * offsets from one fixed instant, so nothing here sleeps or depends on the real clock. Each test
 * works on caches of its own.
 */
#include "extension/netfilter/host_name_cache.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using std::chrono::seconds;
const auto kT0 = HostNameCache::TimePoint{} + std::chrono::hours(1);

// Takes only text that parses, since the result is dereferenced at once.
nolt_shared::IpAddress ip(const char* text) { return *nolt_shared::IpAddress::parse(text); }

TEST(HostNameCache, KeepsANameForItsClampedTtl) {
  struct Case {
    const char* name;
    std::uint32_t ttl;
    seconds later;
    bool found;
  };
  // An entry is live only strictly before its expiry: 300 s is found at 299 and gone at 300. A TTL
  // of 0 becomes 30 s, so it is found at 29; a week, 604800 s, becomes 86400 s.
  const Case cases[] = {
      {"inside the TTL", 300, seconds(299), true},
      {"at the TTL", 300, seconds(300), false},
      {"zero TTL kept for the minimum", 0, kMinNameTtl - seconds(1), true},
      {"zero TTL gone after the minimum", 0, kMinNameTtl, false},
      {"week-long TTL capped", 7 * 24 * 3600, kMaxNameTtl, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case, as the cases share one key.
    HostNameCache cache;
    cache.insert(1000, ip("1.2.3.4"), "a.test", c.ttl, kT0);
    EXPECT_EQ(cache.lookup(1000, ip("1.2.3.4"), kT0 + c.later).has_value(), c.found);
  }
}

TEST(HostNameCache, NamesOnlyFlowsOfTheUserWhoseAnswerItWas) {
  HostNameCache cache;
  cache.insert(1000, ip("1.2.3.4"), "mine.test", 300, kT0);
  cache.insert(2000, ip("1.2.3.4"), "theirs.test", 300, kT0);
  cache.insert(std::nullopt, ip("5.6.7.8"), "anyone.test", 300, kT0);
  EXPECT_EQ(cache.lookup(1000, ip("1.2.3.4"), kT0), "mine.test");
  EXPECT_EQ(cache.lookup(2000, ip("1.2.3.4"), kT0), "theirs.test");
  EXPECT_EQ(cache.lookup(3000, ip("1.2.3.4"), kT0), std::nullopt);  // another user's lookup is not ours
  EXPECT_EQ(cache.lookup(1000, ip("5.6.7.8"), kT0), std::nullopt);  // learnt without a user: not offered to one
  EXPECT_EQ(cache.lookup(std::nullopt, ip("5.6.7.8"), kT0), "anyone.test");
  EXPECT_EQ(cache.lookup(std::nullopt, ip("1.2.3.4"), kT0), std::nullopt);
  cache.insert(1000, ip("1.2.3.4"), "newer.test", 300, kT0);
  EXPECT_EQ(cache.lookup(1000, ip("1.2.3.4"), kT0), "newer.test");
}

TEST(HostNameCache, StaysWithinItsCapacityDroppingExpiredThenOldest) {
  HostNameCache cache(3);
  cache.insert(1, ip("10.0.0.1"), "old.test", 300, kT0);
  cache.insert(1, ip("10.0.0.2"), "short.test", 0, kT0 + seconds(1));
  cache.insert(1, ip("10.0.0.3"), "c.test", 300, kT0 + seconds(2));
  cache.insert(1, ip("10.0.0.4"), "d.test", 300, kT0 + seconds(3));  // full: oldest goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup(1, ip("10.0.0.1"), kT0 + seconds(3)));
  EXPECT_TRUE(cache.lookup(1, ip("10.0.0.2"), kT0 + seconds(3)));
  // 35 s after kT0: short.test, now at the front, ended at 31 s (inserted at 1 s, TTL raised to
  // 30). c.test lasts until 302 s, so the sweep stops there with one place freed.
  const auto later = kT0 + kMinNameTtl + seconds(5);
  cache.insert(1, ip("10.0.0.5"), "e.test", 300, later);  // short.test expired: it goes first
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.lookup(1, ip("10.0.0.3"), later));
  EXPECT_TRUE(cache.lookup(1, ip("10.0.0.5"), later));
}

}  // namespace
}  // namespace nolt_extension
