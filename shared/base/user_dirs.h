#pragma once

// The lines of an xdg user-dirs.dirs file, read by the filter (for a user's
// file session) and by the risk rules (for the running user's downloads).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_shared {

// The largest user-dirs.dirs read; a longer one is not one.
inline constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

struct UserDir {
  std::string name;  // "XDG_DOWNLOAD_DIR"
  // The folder with "$HOME" at its start replaced by the home; empty when
  // the value is no absolute folder or uses the format's escapes.
  std::optional<std::string> path;
  bool operator==(const UserDir&) const = default;
};

// Each XDG_*_DIR line, in the file's order.
std::vector<UserDir> parse_user_dirs(std::string_view text, std::string_view home);

}  // namespace nolt_shared
