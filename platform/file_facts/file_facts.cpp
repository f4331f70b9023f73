#include "platform/file_facts/file_facts.h"

#include <sys/xattr.h>

#include <cerrno>

namespace nolt_platform {

std::optional<bool> isDownloadMarked(const std::string& path) {
  if (::getxattr(path.c_str(), kDownloadOriginAttribute, nullptr, 0) >= 0) return true;
  if (errno == ENODATA) return false;
  return std::nullopt;
}

}  // namespace nolt_platform
