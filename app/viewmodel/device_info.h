#pragma once

// This computer as the overview names it.

#include "app/model/storage_status.h"

namespace nolt_app {

// A new record: a random id, the host name ("This computer" when empty),
// platform "Linux", the kernel release's first three numbers as the version
// and `now` as last seen.
Device makeCurrentDevice(Timestamp now);

// Returns "major.minor[.patch]" of a kernel release such as "6.1.0-18-amd64";
// missing numbers count as 0.
std::string versionFromRelease(std::string_view release);

}  // namespace nolt_app
