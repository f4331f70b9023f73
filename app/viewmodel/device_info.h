#pragma once

// This computer as the overview names it.

#include "app/model/storage_status.h"

namespace nolt_app {

// A new record: a random id, the host name ("This computer" when empty),
// the system's name and version from /etc/os-release (else "Linux" and the
// kernel release's first three numbers) and `now` as last seen.
Device makeCurrentDevice(Timestamp now);

// The system's name and version as os-release(5) gives them: NAME and
// VERSION (else VERSION_ID); PRETTY_NAME stands in for a missing NAME, and
// then carries the version itself. Empty where the text names neither.
struct SystemRelease {
  std::string name;
  std::string version;
  friend bool operator==(const SystemRelease&, const SystemRelease&) = default;
};
SystemRelease parseOsRelease(std::string_view text);
// The largest os-release file read.
inline constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// Returns "major.minor[.patch]" of a kernel release such as "6.1.0-18-amd64";
// missing numbers count as 0.
std::string versionFromRelease(std::string_view release);

}  // namespace nolt_app
