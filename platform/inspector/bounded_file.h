#pragma once

// Reads a whole file of at most a given size from the opened file itself, so a
// file that grew past the limit between a status call and the read is refused.

#include <cstddef>
#include <string>

#include "shared/base/result.h"

namespace nolt_inspector {

// Returns the content, or the errno (EFBIG for a file over `maxBytes`).
nolt_shared::Result<std::string, int> readBoundedFile(const std::string& path, std::size_t maxBytes);

}  // namespace nolt_inspector
