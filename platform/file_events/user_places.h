#pragma once

// The folders a user's file session watches: the user's home folder, the
// folders named in the user's user-dirs.dirs (Documents, Downloads, …) and
// the places shared by every user (removable media, temporary folders).
// Each place is an absolute, resolved folder path ending in "/". Read as the
// network filter (root) on behalf of the user it serves, so nothing the user
// wrote may widen the session beyond folders the user owns.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_platform {

// The largest user-dirs.dirs read; a longer one is ignored.
inline constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;
// At most this many of the user's own folders are watched.
inline constexpr std::size_t kMaxUserPlaces = 16;

// Places watched for every user, whoever owns them.
const std::vector<std::string>& sharedPlaces();

// The folders named by the XDG_*_DIR lines of a user-dirs.dirs text, with
// "$HOME" at their start replaced by `home`; absolute paths only, unchecked.
std::vector<std::string> parseUserDirs(std::string_view text, std::string_view home);

// The resolved folder `path` as a place ("/…/"), when it is a folder owned
// by `uid` other than "/"; else empty.
std::string ownedPlace(const std::string& path, std::uint32_t uid);

// The places of `uid`'s file session: its own folders that pass ownedPlace
// (home first), then sharedPlaces(). The second form takes the home folder
// instead of asking the user database (tests).
std::vector<std::string> watchedPlacesOf(std::uint32_t uid);
std::vector<std::string> watchedPlacesOf(std::uint32_t uid, const std::string& home);

}  // namespace nolt_platform
