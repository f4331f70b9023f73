/*
 * Pins the baseline's limits at their exact edges, the digest layout and the aging rules, then
 * checks the consistency rules of a remote job. Times are passed in as plain numbers, so no test
 * depends on the clock.
 */
#include "core/ai/novelty.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "core/ai/remote.h"

namespace nolt_ai::novelty {
namespace {

constexpr std::int64_t kDay = 86'400'000;
// Five milliseconds into day 100, so day numbers in the tests are easy to follow.
constexpr std::int64_t kT = 100 * kDay + 5;

TEST(NoveltyBaseline, RecordsOnlyFreshSightingsOfBoundedKeys) {
  struct Case {
    const char* name;
    std::string key;
    std::int64_t observed_at;
    std::int64_t now;
    bool recorded;
  };
  // Limits come in pairs, one value just inside and one just outside: 512 and 513 bytes, an age of
  // one day less 1 ms and of one full day.
  const Case cases[] = {
      {"512-byte key", std::string(512, 'k'), kT, kT, true},
      {"513-byte key", std::string(513, 'k'), kT, kT, false},
      {"empty key", "", kT, kT, false},
      {"a day less one ms", "k", kT, kT + kDay - 1, true},
      {"a day old", "k", kT, kT + kDay, false},
      {"negative time", "k", -1, kT, false},
      {"negative now", "k", kT, -1, false},
      {"reported in the future", "k", kT + 5000, kT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoveltyBaseline b;
    b.observe(c.key, c.observed_at, c.now);
    EXPECT_EQ(b.entries.size(), c.recorded ? 1u : 0u);
    // A refused sighting must not leave a salt behind either.
    EXPECT_EQ(b.salt.has_value(), c.recorded);
    if (c.recorded) {
      EXPECT_TRUE(b.contains(c.key));
      // For the future report this is now, not the later observed time.
      EXPECT_EQ(b.candidates.begin()->second, std::min(c.observed_at, c.now));
      EXPECT_TRUE(b.is_valid());
    }
  }
}

// Rebuilds the digest with OpenSSL directly, so a change to the tag, the separator or the order of
// the parts fails here. Such a change would also keep stored entries from matching their keys.
TEST(NoveltyBaseline, SaltedKeyIsTaggedSha256) {
  NoveltyBaseline b;
  EXPECT_FALSE(salted_key(b, "k"));
  b.salt.emplace();
  for (std::size_t i = 0; i < b.salt->size(); ++i) (*b.salt)[i] = static_cast<std::uint8_t>(i);
  std::string input = std::string("NOLT-AI-NOVELTY-V1") + '\0';
  input.append(reinterpret_cast<const char*>(b.salt->data()), b.salt->size());
  // The length is given because the literal holds a NUL: 3 + 1 + 11 = 15 bytes. Without it the key
  // would end after "app".
  const std::string key("app\0example.com", 15);
  input += key;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  std::string hex;
  static const char* kHex = "0123456789abcdef";
  for (unsigned char c : d) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  EXPECT_EQ(*salted_key(b, key), hex);
}

TEST(NoveltyBaseline, RefreshKeepsTheLatestDayAndEarliestTime) {
  NoveltyBaseline b;
  const std::int64_t now = 100 * kDay + 10;
  b.observe("k", 100 * kDay + 1, now);
  // Only 11 ms before now, so still fresh, yet across midnight. The entry must keep day 100 while
  // the candidate moves back to the earlier time.
  b.observe("k", 100 * kDay - 1, now);  // day 99, earlier
  ASSERT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.entries.begin()->second, 100);
  EXPECT_EQ(b.candidates.begin()->second, 100 * kDay - 1);
}

TEST(NoveltyBaseline, FullBaselineRefreshesButTakesNoNewKey) {
  NoveltyBaseline b;
  // Exactly kMaxEntries different keys, so the next new one finds the baseline full.
  for (int i = 0; i < 4096; ++i) b.observe("k" + std::to_string(i), kT, kT);
  ASSERT_EQ(b.entries.size(), 4096u);
  b.observe("new", kT, kT);
  EXPECT_EQ(b.entries.size(), 4096u);
  EXPECT_FALSE(b.contains("new"));
  b.forget("k0");
  // The entry for "k0" survives forget, so this sighting takes the refresh path.
  b.observe("k0", kT + 1, kT + 1);
  EXPECT_FALSE(b.contains("k0"));  // seen before: not a candidate again
}

TEST(NoveltyBaseline, PruneKeepsThirtyDaysAndOneDayOfCandidates) {
  NoveltyBaseline b;
  b.observe("old", kT, kT);
  b.prune(kT + kDay - 1);
  EXPECT_TRUE(b.contains("old"));
  // One full day after the sighting the candidacy ends, but the entry must remain.
  b.prune(kT + kDay);
  EXPECT_FALSE(b.contains("old"));
  EXPECT_EQ(b.entries.size(), 1u);
  b.observe("young", kT + 29 * kDay, kT + 29 * kDay);
  b.prune(kT + 29 * kDay);  // day 129 keeps day 100
  EXPECT_EQ(b.entries.size(), 2u);
  // 130 - 30 = 100, and a day equal to that limit is dropped; "young" from day 129 stays.
  b.prune(kT + 30 * kDay);  // day 130: day 100 is 30 days back
  EXPECT_EQ(b.entries.size(), 1u);
  const auto old_salt = b.salt;
  // On day 160 the last entry goes and takes the salt with it, so the next sighting has to draw a
  // new one.
  b.prune(kT + 60 * kDay);
  EXPECT_TRUE(b.empty());
  b.observe("young", kT + 60 * kDay, kT + 60 * kDay);
  EXPECT_NE(b.salt, old_salt);
  EXPECT_TRUE(b.contains("young"));

  NoveltyBaseline future;
  future.observe("k", kT, kT);
  // Today is day 99 here, as after a clock set back, and the entry says day 100.
  future.prune(kT - kDay);  // the entry's day is after today
  EXPECT_TRUE(future.empty());
}

TEST(NoveltyBaseline, ValidityCheck) {
  NoveltyBaseline good;
  good.observe("k", kT, kT);
  const std::string key = good.entries.begin()->first;
  struct Case {
    const char* name;
    NoveltyBaseline b;
    bool valid;
  };
  // Each case alters a fresh copy of the valid baseline, so a failure comes from that one change.
  auto with = [&](auto change) {
    NoveltyBaseline b = good;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"empty", NoveltyBaseline{}, true},
      {"one observation", good, true},
      {"no salt with an entry", with([](NoveltyBaseline& b) { b.salt.reset(); }), false},
      {"63 characters", with([&](NoveltyBaseline& b) { b.entries.emplace(key.substr(1), 1); }), false},
      {"65 characters", with([&](NoveltyBaseline& b) { b.entries.emplace(key + "a", 1); }), false},
      {"upper-case digit", with([&](NoveltyBaseline& b) { b.entries.emplace(std::string(64, 'A'), 1); }), false},
      {"negative day", with([&](NoveltyBaseline& b) { b.entries[key] = -1; }), false},
      {"negative time", with([&](NoveltyBaseline& b) { b.candidates[key] = -1; }), false},
      {"candidate without entry", with([&](NoveltyBaseline& b) { b.candidates.emplace(std::string(64, 'b'), 1); }),
       false},
      {"4097 entries", with([](NoveltyBaseline& b) {
         for (int i = 0; i < 4097; ++i) {
           std::string k = std::to_string(i);
           // Zero-padded decimal numbers are also well-formed 64-character hex keys, so only the
           // count can make this case invalid.
           b.entries.emplace(std::string(64 - k.size(), '0') + k, 1);
         }
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.b.is_valid(), c.valid);
  }
}

TEST(RemoteJob, ConsistencyAndDueTime) {
  remote::RemoteJob job;
  job.request_id = "2f1c7a52-1d3e-4c6b-9a0f-3e5d7c9b1a20";
  job.created_at = 1000;
  job.source_expires_at = 700'000;
  job.deadline = 600'000;
  job.next_at = 5000;
  EXPECT_TRUE(job.is_valid());
  EXPECT_EQ(job.due_at(), 5000);
  auto late = job;
  // 601'001 is 600'001 ms after created_at, though still before source_expires_at. The
  // inconsistent job reports a due time of 0.
  late.deadline = 601'001;
  EXPECT_FALSE(late.is_valid());
  EXPECT_EQ(late.due_at(), 0);
  auto poll_unbound = job;
  // A poll in flight is refused while no job is bound.
  poll_unbound.in_flight = remote::InFlight{job.request_id, remote::RemoteOperationKind::poll, 2000};
  EXPECT_FALSE(poll_unbound.is_valid());
  auto bound = job;
  bound.job = remote::BoundJob{job.request_id, 300'000, 0};
  // With 300'000 in the bound job, a next_at of 400'000 is refused and 200'000 below is accepted.
  bound.next_at = 400'000;
  EXPECT_FALSE(bound.is_valid());
  bound.next_at = 200'000;
  bound.in_flight = remote::InFlight{job.request_id, remote::RemoteOperationKind::poll, 250'000};
  EXPECT_TRUE(bound.is_valid());
  // The in-flight time wins over next_at, which is 200'000.
  EXPECT_EQ(bound.due_at(), 250'000);
  // Once a job is bound, a submit in flight is inconsistent.
  bound.in_flight->kind = remote::RemoteOperationKind::submit;
  EXPECT_FALSE(bound.is_valid());
  // One id per broken rule: upper case, braces, version digit 3 instead of 4, and variant digit 7,
  // outside the 8 to b that a v4 UUID allows.
  for (const char* id : {"2F1C7A52-1D3E-4C6B-9A0F-3E5D7C9B1A20", "{2f1c7a52-1d3e-4c6b-9a0f-3e5d7c9b1a20}",
                         "2f1c7a52-1d3e-3c6b-9a0f-3e5d7c9b1a20", "2f1c7a52-1d3e-4c6b-7a0f-3e5d7c9b1a20"}) {
    auto bad = job;
    bad.request_id = id;
    EXPECT_FALSE(bad.is_valid()) << id;
  }
}

}  // namespace
}  // namespace nolt_ai::novelty
