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

// At most this many of the user's own folders are watched.
inline constexpr std::size_t kMaxUserPlaces = 16;

// Places watched for every user, whoever owns them.
const std::vector<std::string>& sharedPlaces();

// The resolved folder `path` as a place ("/…/"), when it is a folder owned
// by `uid` other than "/"; else empty.
std::string ownedPlace(const std::string& path, std::uint32_t uid);

// The places of `uid`'s file session: its own folders that pass ownedPlace
// (home first), then sharedPlaces(). The second form takes the home folder
// instead of asking the user database (tests).
std::vector<std::string> watchedPlacesOf(std::uint32_t uid);
std::vector<std::string> watchedPlacesOf(std::uint32_t uid, const std::string& home);

// The window's store: a file of this name in a folder of this name, in the
// user's data folder (~/.local/share unless the window was told another).
// The window's NoltCoreClient names the same two.
inline constexpr std::string_view kStoreFolderName = "Nolt";
inline constexpr std::string_view kStoreFileName = "nolt-core.sqlite3";
// At most this many of a window's descriptors are looked at for its store.
inline constexpr std::size_t kMaxStoreDescriptors = 4096;

// The folders of `uid`'s own store whose files a session may leave out at
// the source, each a place reached through no link: the default one under
// the home folder, and the folder of the store the window `pid` holds open
// (when it runs as `uid`). The second form takes the home folder and the
// proc root instead (tests).
std::vector<std::string> ownDataPlacesOf(std::uint32_t uid, std::int32_t pid);
std::vector<std::string> ownDataPlacesOf(std::uint32_t uid, std::int32_t pid, const std::string& home,
                                         const std::string& procRoot);

}  // namespace nolt_platform
