#pragma once

// Reads a whole regular file of at most a given size from the opened file
// itself. The open never waits (a FIFO or a device put in the file's place
// cannot hang the reader) and the descriptor is checked to be a regular file
// before anything is read; a file that grew past the limit is refused.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "shared/base/result.h"

namespace nolt_shared {

struct BoundedRead {
  std::string bytes;
  struct stat status {};  // of the opened file
};

// Returns the content and the file's status, or the errno: ELOOP for a
// symbolic link unless `followLinks`, EINVAL for anything but a regular
// file, EFBIG for a file over `maxBytes`.
// NOLINTNEXTLINE(readability-identifier-naming): named as its callers outside the core name things (STYLE.md)
Result<BoundedRead, int> readBoundedRegularFile(const std::string& path, std::size_t maxBytes,
                                                bool followLinks = false);

}  // namespace nolt_shared
