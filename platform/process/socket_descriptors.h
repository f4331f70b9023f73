#pragma once

// The sockets a process holds, as the links of its descriptor folder
// (<proc>/<pid>/fd) name them: "socket:[inode]". Each link is read once,
// relative to the open folder, into a buffer on the stack.
// Pure functions over the file system; thread-safe.

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_platform {

namespace detail {
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
}  // namespace detail

// Bounds the descriptors read from one folder.
inline constexpr std::size_t kMaxReadDescriptors = 65536;
// A socket link is "socket:[" and at most 20 digits; a longer one is not.
inline constexpr std::size_t kSocketLinkBytes = 64;

// Returns the inode of a descriptor link text "socket:[N]", or nothing.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link);

// Whether the link `name` in the folder `dir` (AT_FDCWD: `name` is a path)
// names the socket `inode`.
bool linkHoldsSocket(int dir, const char* name, std::uint64_t inode);

// Calls `fn(inode, fd)` for each socket among the descriptors in the folder
// `fdDir` (at most kMaxReadDescriptors entries) until it returns true;
// returns false when the folder cannot be read.
template <typename F>
bool forEachSocketDescriptor(const char* fdDir, F&& fn) {
  const std::unique_ptr<DIR, detail::DirCloser> dir(::opendir(fdDir));
  if (!dir) return false;
  std::size_t read = 0;
  char link[kSocketLinkBytes];
  while (const dirent* e = ::readdir(dir.get())) {
    if (++read > kMaxReadDescriptors) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    const auto socket = socketInodeOfLink({link, static_cast<std::size_t>(n)});
    if (!socket) continue;
    int fd = -1;
    std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), fd);
    if (fn(*socket, fd)) break;
  }
  return true;
}

}  // namespace nolt_platform
