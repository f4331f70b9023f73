/*
 * Keeps the novelty memory consistent: observe adds or refreshes sightings, prune ages them out,
 * and every lookup hashes the key with the baseline's salt through salted_key. A candidate always
 * gets its entry in the same call, and the entry outlives it, which is how a known key is kept
 * from becoming new again.
 */
#include "core/ai/novelty.h"

#include <limits>

#include "shared/base/digest.h"
#include "shared/base/hex.h"
#include "shared/base/saturating.h"
#include "shared/base/uuid.h"

namespace nolt_ai::novelty {
namespace {

constexpr std::string_view kDigestTag = "NOLT-AI-NOVELTY-V1";
constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t add_saturating(std::int64_t a, std::int64_t b) { return nolt_shared::saturating_add(a, b); }

// Two UUIDs of 16 bytes each fill the 32-byte salt; if either fails, there is no salt at all.
std::optional<Salt> fresh_salt() {
  auto first = nolt_shared::Uuid::new_v4();
  auto second = nolt_shared::Uuid::new_v4();
  if (!first || !second) return std::nullopt;
  Salt salt{};
  std::copy(first->bytes().begin(), first->bytes().end(), salt.begin());
  std::copy(second->bytes().begin(), second->bytes().end(), salt.begin() + 16);
  return salt;
}

bool is_salted_key(std::string_view key) {
  if (key.size() != kSaltedKeyChars) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> salted_key(const NoveltyBaseline& baseline, std::string_view key) {
  if (!baseline.salt) return std::nullopt;
  nolt_shared::Digest digest;
  digest.update(kDigestTag);
  // The explicit length is what gets the NUL hashed. The salt has a fixed size, so no separator is
  // needed before the key.
  digest.update("\0", 1);
  digest.update(baseline.salt->data(), baseline.salt->size());
  digest.update(key);
  const auto bytes = digest.finish();
  if (!bytes) return std::nullopt;
  return nolt_shared::to_hex(*bytes);
}

void NoveltyBaseline::observe(std::string_view key, std::int64_t observed_at, std::int64_t now) {
  // A time ahead of now is clamped to now; a negative now thereby also fails the t < 0 test.
  const std::int64_t t = std::min(observed_at, now);
  if (key.empty() || key.size() > kMaxKeyBytes || t < 0 || now >= add_saturating(t, kDayMs)) return;
  // The salt is made only for an accepted sighting, so refused ones leave an empty baseline empty.
  if (!salt) {
    salt = fresh_salt();
    if (!salt) return;
  }
  auto k = salted_key(*this, key);
  if (!k) return;
  const std::int64_t day = day_of(t);
  // Refreshing comes before the size check, so known keys are still updated when the baseline is
  // full. A forgotten key has its entry but no candidate, and stays that way.
  if (auto e = entries.find(*k); e != entries.end()) {
    e->second = std::max(e->second, day);
    if (auto c = candidates.find(*k); c != candidates.end()) c->second = std::min(c->second, t);
    return;
  }
  if (entries.size() >= kMaxEntries) return;
  entries.emplace(*k, day);
  candidates.emplace(std::move(*k), t);
}

void NoveltyBaseline::prune(std::int64_t now) {
  const std::int64_t today = day_of(now);
  const std::int64_t oldest_gone = add_saturating(today, -kKeepDays);
  // With today = 130, days 101 to 130 stay. Entries go first because the candidate pass looks them
  // up.
  std::erase_if(entries, [&](const auto& e) { return e.second > today || e.second <= oldest_gone; });
  std::erase_if(candidates, [&](const auto& c) {
    return !entries.contains(c.first) || c.second > now || now >= add_saturating(c.second, kDayMs);
  });
  if (entries.empty()) salt.reset();
}

void NoveltyBaseline::clear() {
  salt.reset();
  entries.clear();
  candidates.clear();
}

bool NoveltyBaseline::contains(std::string_view key) const {
  auto k = salted_key(*this, key);
  return k && candidates.contains(*k);
}

void NoveltyBaseline::forget(std::string_view key) {
  if (auto k = salted_key(*this, key)) candidates.erase(*k);
}

bool NoveltyBaseline::is_valid() const {
  if (entries.size() > kMaxEntries || candidates.size() > kMaxCandidates) return false;
  if (!salt && (!entries.empty() || !candidates.empty())) return false;
  for (const auto& [k, day] : entries) {
    if (!is_salted_key(k) || day < 0) return false;
  }
  for (const auto& [k, t] : candidates) {
    // Candidate keys need no format check, as each must equal an entry key checked above.
    if (!entries.contains(k) || t < 0) return false;
  }
  return true;
}

}  // namespace nolt_ai::novelty
