/*
 * Answers which process holds a socket by reading descriptor links under the proc root and
 * remembering what it saw. ownerOf() tries the table first and confirms the hit with stillHolds();
 * otherwise rescan() walks processes through scanProcess(), which fills the table as it goes. Both
 * public methods take the mutex and the private ones expect it held, so a look-up also waits for a
 * rescan in progress.
 */
#include "extension/netfilter/socket_owner_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace nolt_extension {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Accepts names that are wholly a positive number, so "self" or "12a" is passed over.
std::optional<pid_t> pidOfName(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  const auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  // The size check demands at least one character between the brackets: "socket:[]" has 9 and is
  // refused. "socket:[123]" has 12, so the digits are the 12 - 8 - 1 = 3 characters after the
  // prefix.
  if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
    return std::nullopt;
  const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

SocketOwnerCache::SocketOwnerCache(std::string proc_root) : root_(std::move(proc_root)) {}

bool SocketOwnerCache::scanProcess(pid_t pid, std::uint64_t inode) {
  const std::string fd_dir = root_ + "/" + std::to_string(pid) + "/fd";
  Dir dir(::opendir(fd_dir.c_str()));
  if (!dir) return false;
  bool found = false;
  std::size_t read = 0;
  char link[64];
  while (dirent* e = ::readdir(dir.get())) {
    if (++read > kMaxScannedDescriptors) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, link, sizeof link);
    // readlink does not end the text with a null and cuts it silently, so a result that fills the
    // buffer may be incomplete and is skipped.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    const auto socket = socketInodeOfLink({link, static_cast<std::size_t>(n)});
    if (!socket) continue;
    int fd = -1;
    std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), fd);
    // The walk goes on after a match, so one scan learns the process's other sockets too. With the
    // table full nothing is added, yet `found` is still right.
    if (owners_.size() < kMaxKnownSockets) owners_.insert_or_assign(*socket, Holder{pid, fd});
    found = found || *socket == inode;
  }
  return found;
}

void SocketOwnerCache::noteOwner(pid_t pid) {
  recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
  // Erased first, so a pid stands once in the list and moves to the front; the oldest drops off
  // past kRecentOwners.
  recent_.insert(recent_.begin(), pid);
  if (recent_.size() > kRecentOwners) recent_.pop_back();
}

std::optional<pid_t> SocketOwnerCache::rescan(std::uint64_t inode, std::optional<std::uint32_t> uid) {
  ++rescans_;
  if (owners_.size() >= kMaxKnownSockets) owners_.clear();
  const std::vector<pid_t> recent = recent_;
  for (const pid_t pid : recent)
    if (scanProcess(pid, inode)) return pid;
  Dir dir(::opendir(root_.c_str()));
  if (!dir) return std::nullopt;
  std::vector<pid_t> others;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(dir.get())) {
    const auto pid = pidOfName(e->d_name);
    if (!pid) continue;
    if (++seen > kMaxScannedProcesses) break;
    struct stat st;
    // Without a uid, or when the owner cannot be read, same_uid is false. The first case scans
    // each process at once; the second leaves the process for the last pass.
    const bool same_uid = uid && ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && st.st_uid == *uid;
    if (!uid || same_uid) {
      if (scanProcess(*pid, inode)) return *pid;
    } else {
      others.push_back(*pid);
    }
  }
  for (const pid_t pid : others)
    if (scanProcess(pid, inode)) return pid;
  return std::nullopt;
}

// Looks at the one remembered descriptor. If the process now holds the socket under another
// number, this is false and ownerOf() rescans.
bool SocketOwnerCache::stillHolds(const Holder& holder, std::uint64_t inode) const {
  const std::string path = root_ + "/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd);
  char link[64];
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return false;
  return socketInodeOfLink({link, static_cast<std::size_t>(n)}) == inode;
}

std::optional<pid_t> SocketOwnerCache::ownerOf(std::uint64_t inode, std::optional<std::uint32_t> uid) {
  std::lock_guard lock(mutex_);
  if (auto it = owners_.find(inode); it != owners_.end()) {
    // The holder may have closed it since; confirm before answering.
    if (stillHolds(it->second, inode)) {
      noteOwner(it->second.pid);
      return it->second.pid;
    }
    owners_.erase(it);
  }
  auto found = rescan(inode, uid);
  if (found) noteOwner(*found);
  return found;
}

std::size_t SocketOwnerCache::rescans() const {
  std::lock_guard lock(mutex_);
  return rescans_;
}

}  // namespace nolt_extension
