#include "shared/policy/blockable_path.h"

#include <array>

namespace nolt_shared {
namespace {

constexpr std::string_view kLocalPrefix = "/usr/local/";

// The operating system's own programs: daemons, the service manager and
// helpers no user starts.
constexpr std::array<std::string_view, 5> kSystemPrefixes = {
    "/usr/sbin/", "/sbin/", "/usr/lib/systemd/", "/lib/systemd/", "/usr/libexec/",
};

}  // namespace

bool isBlockableExecutablePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.find("/../") != std::string_view::npos) return false;
  if (path.find("/AppTranslocation/") != std::string_view::npos) return false;
  if (path.starts_with(kLocalPrefix)) return true;
  for (auto prefix : kSystemPrefixes) {
    if (path.starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace nolt_shared
