/*
 * Turns a user id into the folder lists of that user's file session: what to watch and what to
 * leave out at the source. Candidates come from the home folder, the user's own user-dirs.dirs and
 * the links of a process's open descriptors, and each must pass ownedPlace(), which resolves links
 * and checks the owner. Only the shared places skip that test. A lookup that fails adds no place
 * and raises no error.
 */
#include "platform/file_events/user_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "shared/base/user_dirs.h"

namespace nolt_platform {
namespace {

constexpr std::string_view kUserDirsFile = "/.config/user-dirs.dirs";

// The user database's home folder of `uid`, or empty.
std::string passwdHome(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  // pw_dir points into buffer, so the text is copied out before buffer goes.
  return found->pw_dir;
}

// The user's user-dirs.dirs, read without following a link at its end and
// only when it is a regular file of that user's within the size bound.
std::string readUserDirs(const std::string& home, std::uint32_t uid) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place.
  const int fd = ::open((home + std::string(kUserDirsFile)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the answers belong to the very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && st.st_size >= 0 &&
      static_cast<std::size_t>(st.st_size) <= nolt_shared::kMaxUserDirsBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

}  // namespace

const std::vector<std::string>& sharedPlaces() {
  static const std::vector<std::string> places = {"/media/", "/run/media/", "/mnt/", "/tmp/", "/var/tmp/"};
  return places;
}

std::string ownedPlace(const std::string& path, std::uint32_t uid) {
  if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return {};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  const std::string real = resolved.get();
  struct stat st {};
  // "/" is refused even to its owner, as it would cover every other place.
  if (real == "/" || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  return real + "/";
}

std::vector<std::string> watchedPlacesOf(std::uint32_t uid) { return watchedPlacesOf(uid, passwdHome(uid)); }

std::vector<std::string> watchedPlacesOf(std::uint32_t uid, const std::string& home) {
  std::vector<std::string> places;
  const auto add = [&](const std::string& path) {
    // The ending slash keeps the prefix tests below to whole names: "/a/b/" covers "/a/b/c/" but
    // not "/a/bc/".
    const std::string place = ownedPlace(path, uid);
    if (place.empty() || places.size() >= kMaxUserPlaces) return;
    // A folder inside one already watched adds nothing.
    for (const auto& p : places)
      if (place.starts_with(p)) return;
    // The wider folder replaces those inside it: with "/a/b/" and "/a/c/" held, adding "/a/"
    // leaves "/a/" alone.
    std::erase_if(places, [&](const std::string& p) { return p.starts_with(place); });
    places.push_back(place);
  };
  // Without an owned home, user-dirs.dirs is not read at all.
  const std::string homePlace = ownedPlace(home, uid);
  if (!homePlace.empty()) {
    add(home);
    for (const auto& dir :
         nolt_shared::parse_user_dirs(readUserDirs(homePlace.substr(0, homePlace.size() - 1), uid), home))
      if (dir.path) add(*dir.path);
  }
  // Only an exact repeat is skipped, so a home under /tmp/ stands beside /tmp/ itself. These come
  // after the bound on the user's own folders and do not count towards it.
  for (const auto& shared : sharedPlaces())
    if (std::find(places.begin(), places.end(), shared) == places.end()) places.push_back(shared);
  return places;
}

std::vector<std::string> ownDataPlacesOf(std::uint32_t uid, std::int32_t pid) {
  return ownDataPlacesOf(uid, pid, passwdHome(uid), "/proc");
}

std::vector<std::string> ownDataPlacesOf(std::uint32_t uid, std::int32_t pid, const std::string& home,
                                         const std::string& procRoot) {
  std::vector<std::string> places;
  // Kept only when resolved to the very folder named: a link would point the
  // session's blind spot at folders whose events are not the product's own.
  const auto add = [&](const std::string& folder) {
    const std::string place = ownedPlace(folder, uid);
    if (place.empty() || place != folder + "/") return;
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  // Resolved first, so a link on the way to the home does not fail the as-named test in add.
  const std::string homePlace = ownedPlace(home, uid);
  if (!homePlace.empty()) add(homePlace + ".local/share/" + std::string(kStoreFolderName));
  if (pid <= 0) return places;
  const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
  // The process's owner, read from the same directory the links come from.
  struct stat owner {};
  if (::stat((procRoot + "/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != uid) return places;
  const auto closeDir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(closeDir)> dir(::opendir(fdDir.c_str()), closeDir);
  if (!dir) return places;
  const std::string tail = "/" + std::string(kStoreFolderName) + "/" + std::string(kStoreFileName);
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    if (++seen > kMaxStoreDescriptors) break;
    char target[PATH_MAX];
    // readlink writes no ending zero; the length it returns bounds the view.
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view path(target, static_cast<std::size_t>(n));
    // With "/d/Nolt/nolt-core.sqlite3" the file name's 17 characters and the slash are cut, which
    // leaves "/d/Nolt" for add.
    if (path.size() > tail.size() && path.ends_with(tail) && path.front() == '/')
      add(std::string(path.substr(0, path.size() - kStoreFileName.size() - 1)));
  }
  return places;
}

}  // namespace nolt_platform
