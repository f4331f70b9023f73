#pragma once

// The salted memory of which connections this computer made in the last 30
// days. Only SHA-256 digests of candidate keys under a random salt are kept;
// a key first seen within the last day is a candidate for daily leads.
// No thread, timer or lock of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_ai::novelty {

inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxCandidates = 4096;
inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::int64_t kKeepDays = 30;
inline constexpr std::int64_t kCandidateMs = 86'400'000;
inline constexpr std::size_t kSaltedKeyChars = 64;

using Salt = std::array<std::uint8_t, 32>;

struct NoveltyBaseline {
  std::optional<Salt> salt;
  std::map<std::string, std::int64_t> entries;     // salted key -> day of latest sighting
  std::map<std::string, std::int64_t> candidates;  // salted key -> ms of first sighting

  // Records one sighting; ignores empty or over-long keys, negative times
  // and sightings a day old or older. A full baseline takes no new key.
  void observe(std::string_view key, std::int64_t observed_at, std::int64_t now);
  // Drops entries outside the last 30 days, candidates a day old, and the
  // salt once nothing is left.
  void prune(std::int64_t now);
  void clear();
  // True when the key's salted form is a current candidate.
  bool contains(std::string_view key) const;
  // Ends the key's candidacy; its entry stays.
  void forget(std::string_view key);
  bool is_valid() const;
  bool empty() const { return !salt && entries.empty() && candidates.empty(); }

  friend bool operator==(const NoveltyBaseline&, const NoveltyBaseline&) = default;
};

// Returns the lower-case hex SHA-256 of the domain tag, a NUL, the salt and
// the key; none without a salt.
std::optional<std::string> salted_key(const NoveltyBaseline& baseline, std::string_view key);

// Returns the day number of a Unix ms time (rounded toward negative infinity).
constexpr std::int64_t day_of(std::int64_t ms) {
  constexpr std::int64_t kDayMs = 86'400'000;
  return ms >= 0 ? ms / kDayMs : -((-(ms + 1)) / kDayMs) - 1;
}

}  // namespace nolt_ai::novelty
