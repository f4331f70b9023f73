#pragma once

// Walks the netlink messages of one datagram. libmnl's own walk trusts a
// length with the top bit set, so outside bytes go through this one: every
// message must lie wholly inside the datagram, and the walk always advances.

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nolt_extension {

// Calls `fn(const nlmsghdr*)` for each whole message, in order, from an
// aligned copy. Stops at the first message that does not fit.
// Receive buffers are aligned already and are walked in place. libmnl reads a
// message up to its aligned end, so a datagram whose length is no multiple of
// four is copied too, its padding zeroed.
template <typename Fn>
void forEachNetlinkMessage(std::span<const std::uint8_t> datagram, Fn&& fn) {
  std::vector<std::uint64_t> aligned;
  const auto* base = datagram.data();
  if (reinterpret_cast<std::uintptr_t>(base) % alignof(std::uint64_t) != 0 || datagram.size() % NLMSG_ALIGNTO != 0) {
    aligned.resize((datagram.size() + 7) / 8);
    std::memcpy(aligned.data(), datagram.data(), datagram.size());
    base = reinterpret_cast<const std::uint8_t*>(aligned.data());
  }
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

// Receives the next datagram into `buffer`, waiting up to `timeout_ms` only
// when none is there yet (the kernel mostly answers within the send, and a
// busy reader finds the next one ready). Returns its length, or -1 with errno
// set: ETIMEDOUT when none came.
inline ssize_t receiveReply(int fd, std::span<std::uint8_t> buffer, int timeout_ms) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return -1;
  if (ready <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
}

// Receives one datagram as receiveReply() does, for a reader that waits in a
// loop. Returns 0 when none came or one was lost to a full socket buffer
// (what the kernel could not queue was dropped: its sender tries again).
inline ssize_t receiveDatagram(int fd, std::span<std::uint8_t> buffer, int timeout_ms) {
  const ssize_t n = receiveReply(fd, buffer, timeout_ms);
  if (n < 0 && (errno == ETIMEDOUT || errno == ENOBUFS || errno == EINTR || errno == EAGAIN)) return 0;
  return n;
}

}  // namespace nolt_extension
