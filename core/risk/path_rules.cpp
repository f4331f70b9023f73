#include "core/risk/path_rules.h"

#include <array>
#include <string>

namespace nolt_risk {
namespace {

// clang-format off
constexpr std::array<std::string_view, 4> kSensitiveDirectories = {
    "/documents/", "/desktop/", "/.ssh/", "/keychains/"};
constexpr std::array<std::string_view, 8> kSensitiveSuffixes = {
    ".pem", ".key", ".p12", ".env", ".sqlite", ".db", ".zip", ".7z"};
// clang-format on

// "/lib/" is where a system without a merged /usr keeps systemd's and udev's
// programs; everything else of the system's own lies under the others.
// clang-format off
constexpr std::array<std::string_view, 6> kSystemPrefixes = {
    "/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/", "/lib/"};
// clang-format on
constexpr std::string_view kLocalPrefix = "/usr/local/";

}  // namespace

bool is_sensitive_path(std::string_view path) {
  std::string lowered(path);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view text = lowered;
  for (auto directory : kSensitiveDirectories) {
    if (text.find(directory) != std::string_view::npos) return true;
  }
  for (auto suffix : kSensitiveSuffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

namespace host {

bool in_system_location(std::string_view path) {
  if (path.starts_with(kLocalPrefix)) return false;
  for (auto prefix : kSystemPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace host
}  // namespace nolt_risk
