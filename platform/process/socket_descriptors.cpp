/*
 * Parses the inode out of a socket link's text and lets a single link be checked against an
 * expected inode.
 */
#include "platform/process/socket_descriptors.h"

namespace nolt_platform {

std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  // "socket:[]" is nine characters and stops here, so at least one character is left to parse.
  if (link.size() <= prefix.size() + 1 || !link.starts_with(prefix) || link.back() != ']') return std::nullopt;
  const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

bool linkHoldsSocket(int dir, const char* name, std::uint64_t inode) {
  char link[kSocketLinkBytes];
  const ssize_t n = ::readlinkat(dir, name, link, sizeof link);
  // readlinkat cuts long text silently, so a full buffer counts as truncated.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return false;
  return socketInodeOfLink({link, static_cast<std::size_t>(n)}) == inode;
}

}  // namespace nolt_platform
