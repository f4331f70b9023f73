#pragma once

// The bookkeeping of a request handed to the maker's default service. The
// default service never takes requests from this system, so nothing creates
// or changes a job; a stored one is kept and written back unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_ai::remote {

inline constexpr std::size_t kMaxBodyBytes = 49152;
inline constexpr std::uint8_t kMaxSubmissions = 3;
inline constexpr std::uint8_t kMaxPolls = 60;
inline constexpr std::uint8_t kMaxAttempts = 3;
inline constexpr std::int64_t kMaxJobMs = 600'000;

enum class RemoteOperationKind : std::uint8_t { submit, poll };

struct BoundJob {
  std::string id;
  std::int64_t expires_at = 0;
  std::uint8_t attempts = 0;
  friend bool operator==(const BoundJob&, const BoundJob&) = default;
};

struct InFlight {
  std::string id;
  RemoteOperationKind kind = RemoteOperationKind::submit;
  std::int64_t until = 0;
  friend bool operator==(const InFlight&, const InFlight&) = default;
};

struct RemoteJob {
  std::string request_id;
  std::vector<std::uint8_t> body;
  std::int64_t created_at = 0;
  std::int64_t source_expires_at = 0;
  std::int64_t deadline = 0;
  std::int64_t next_at = 0;
  std::uint8_t submissions = 0;
  std::uint8_t polls = 0;
  std::optional<BoundJob> job;
  std::optional<InFlight> in_flight;
  bool terminal = false;

  // The last moment of the job: the bound job's expiry when earlier than the
  // deadline, else the deadline.
  std::int64_t limit() const;
  bool is_valid() const;
  // Returns when the next operation is due; 0 for an inconsistent job.
  std::int64_t due_at() const;

  friend bool operator==(const RemoteJob&, const RemoteJob&) = default;
};

// True for the canonical lower-case hyphenated text of a version 4 UUID.
bool is_canonical_uuid_v4(std::string_view text);

}  // namespace nolt_ai::remote
