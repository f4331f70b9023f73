#pragma once

// Walks the netlink messages of one datagram. libmnl's own walk trusts a
// length with the top bit set, so outside bytes go through this one: every
// message must lie wholly inside the datagram, and the walk always advances.

#include <linux/netlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nolt_extension {

// Calls `fn(const nlmsghdr*)` for each whole message, in order, from an
// aligned copy. Stops at the first message that does not fit.
template <typename Fn>
void forEachNetlinkMessage(std::span<const std::uint8_t> datagram, Fn&& fn) {
  std::vector<std::uint64_t> aligned((datagram.size() + 7) / 8);
  if (!datagram.empty()) std::memcpy(aligned.data(), datagram.data(), datagram.size());
  const auto* base = reinterpret_cast<const std::uint8_t*>(aligned.data());
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(base + at);
    const std::size_t len = nlh->nlmsg_len;
    if (len < sizeof(nlmsghdr) || len > datagram.size() - at) return;
    fn(nlh);
    at += NLMSG_ALIGN(len);
    if (at > datagram.size()) return;
  }
}

// Returns the errno an NLMSG_ERROR's error field stands for (0: success); a
// value that is no negated errno reads as EPROTO.
inline int netlinkErrno(int error) {
  if (error == 0) return 0;
  return error < 0 && error > -4096 ? -error : EPROTO;
}

}  // namespace nolt_extension
