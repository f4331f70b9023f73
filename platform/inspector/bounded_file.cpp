/*
 * Adapts the shared bounded read for the inspector: symbolic links are followed, the bytes are
 * moved out and errors pass through unchanged.
 */
#include "platform/inspector/bounded_file.h"

#include <utility>

#include "shared/base/bounded_file.h"

namespace nolt_inspector {

nolt_shared::Result<std::string, int> readBoundedFile(const std::string& path, std::size_t maxBytes) {
  auto read = nolt_shared::readBoundedRegularFile(path, maxBytes, /*followLinks=*/true);
  if (!read) return nolt_shared::err(read.error());
  return std::move(read->bytes);
}

}  // namespace nolt_inspector
