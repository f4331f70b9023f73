/*
 * Checks a stored job record for consistency and works out from it when the next operation is due.
 * is_valid ties the times, counters and nested records together, and due_at relies on it before
 * computing anything.
 */
#include "core/ai/remote.h"

#include <algorithm>

#include "shared/base/saturating.h"

namespace nolt_ai::remote {

bool is_canonical_uuid_v4(std::string_view text) {
  constexpr std::size_t kLength = 36;
  constexpr std::size_t kVersionAt = 14;
  constexpr std::size_t kVariantAt = 19;
  if (text.size() != kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing hyphen and a hyphen in the wrong place.
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const char variant = text[kVariantAt];
  return text[kVersionAt] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::int64_t RemoteJob::limit() const {
  if (job && job->expires_at < deadline) return job->expires_at;
  return deadline;
}

bool RemoteJob::is_valid() const {
  if (!is_canonical_uuid_v4(request_id) || created_at < 0) return false;
  // The sum saturates, so a created_at near the maximum cannot wrap round. A job created at
  // 1,000,000 may have a deadline of 1,600,000 at the latest.
  if (!(created_at < deadline) || deadline > nolt_shared::saturating_add(created_at, kMaxJobMs) ||
      deadline > source_expires_at) {
    return false;
  }
  if (next_at < created_at || next_at > limit()) return false;
  if (submissions > kMaxSubmissions || polls > kMaxPolls || body.size() > kMaxBodyBytes) return false;
  if (job && (!is_canonical_uuid_v4(job->id) || job->attempts > kMaxAttempts || !(created_at < job->expires_at))) {
    return false;
  }
  if (in_flight) {
    // A job not yet bound can only be submitting; once bound it can only be polling.
    const RemoteOperationKind expected = job ? RemoteOperationKind::poll : RemoteOperationKind::submit;
    if (!is_canonical_uuid_v4(in_flight->id) || in_flight->until > deadline || in_flight->kind != expected) {
      return false;
    }
  }
  return true;
}

std::int64_t RemoteJob::due_at() const {
  if (!is_valid()) return 0;
  const std::int64_t waiting_until = in_flight ? in_flight->until : created_at;
  // With next_at 5,000, an operation in flight until 9,000 and a limit of 8,000, the result is
  // 8,000.
  return std::min(limit(), std::max(next_at, waiting_until));
}

}  // namespace nolt_ai::remote
