#pragma once

// Facts of a file beyond its status: whether it carries the mark browsers set
// on downloads (the "user.xdg.origin.url" extended attribute).

#include <optional>
#include <string>

namespace nolt_platform {

inline constexpr const char* kDownloadOriginAttribute = "user.xdg.origin.url";

// True when the file at `path` (links followed) has the download mark, false
// when it has none, nothing when that cannot be told.
std::optional<bool> isDownloadMarked(const std::string& path);

}  // namespace nolt_platform
