/*
 * Dumps the kernel's sockets over netlink and maps socket inodes to processes through a proc tree.
 * listSockets() sends one dump request per address family on a single netlink socket, reads
 * datagrams until the kernel ends that dump, and has parseSocketDatagram() turn each into
 * ListedSocket values. A failure at any step drops what was gathered and returns a reason.
 * socketOwners() works on its own; the inode links its result to a listed socket.
 */
#include "platform/sockets/socket_list.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/process/process_table.h"
#include "platform/process/socket_descriptors.h"
#include "platform/sockets/diag_replies.h"

namespace nolt_platform {

using nolt_shared::err;

SocketDatagram parseSocketDatagram(std::span<const std::uint8_t> datagram) {
  SocketDatagram out;
  const DiagRepliesEnd end = readDiagReplies(datagram, std::nullopt, [&out](const DiagMessage& m) {
    // Returning here skips the socket but not the rest of the walk, so the end of the dump and its
    // errno are still found.
    if (out.sockets.size() >= kMaxDiagSockets) return;
    ListedSocket s;
    s.family = m.family;
    s.state = m.state;
    s.localAddress = m.localAddress.to_string();
    s.localPort = m.localPort;
    s.remoteAddress = m.remoteAddress.to_string();
    s.remotePort = m.remotePort;
    s.uid = m.uid;
    s.inode = m.inode;
    // Without the attribute both fields stay empty, which keeps "not reported" apart from a count
    // of zero.
    if (const auto counts = tcpByteCounts(m)) {
      s.bytesAcked = counts->acked;
      s.bytesReceived = counts->received;
    }
    out.sockets.push_back(std::move(s));
  });
  out.done = end.done;
  out.error = end.error;
  return out;
}

nolt_shared::Result<std::vector<ListedSocket>, std::string> listSockets(SocketProtocol protocol,
                                                                        std::uint32_t stateMask, bool withTcpInfo) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return err(std::string("socket diagnostics unavailable: ") + std::strerror(errno));
  std::vector<ListedSocket> all;
  std::vector<std::uint8_t> buffer(kDiagDatagramBytes);
  std::uint32_t sequence = 1;
  // The first family's dump is read to its end before the second request goes out, so replies to
  // two requests never mix on this socket.
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = sequence++;
    request.req.sdiag_family = family;
    request.req.sdiag_protocol = protocol == SocketProtocol::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.req.idiag_states = stateMask;
    // Bit 0 asks for attribute 1, hence the minus one: INET_DIAG_INFO is 2 and becomes 1u << 1.
    if (withTcpInfo && protocol == SocketProtocol::tcp) request.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
      return err(std::string("socket dump request failed: ") + std::strerror(errno));
    }
    bool done = false;
    for (int datagrams = 0; !done; ++datagrams) {
      // A dump may span many datagrams, each with its own wait, so the time-out alone would not
      // bound the loop.
      if (datagrams >= kMaxDiagDatagrams) return err(std::string("socket dump did not end"));
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, kDiagReplyWaitMs) <= 0) return err(std::string("socket dump timed out"));
      const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) return err(std::string("socket dump read failed: ") + std::strerror(errno));
      auto parsed = parseSocketDatagram({buffer.data(), static_cast<std::size_t>(got)});
      if (parsed.error != 0) return err(std::string("socket dump refused: ") + std::strerror(parsed.error));
      for (auto& s : parsed.sockets) {
        // The limit covers both families together, and passing it fails the call instead of
        // returning a cut list.
        if (all.size() >= kMaxDiagSockets) return err(std::string("too many sockets"));
        all.push_back(std::move(s));
      }
      done = parsed.done;
    }
  }
  return all;
}

std::unordered_map<std::uint64_t, std::uint32_t> socketOwners(const std::string& procRoot) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  DIR* proc = ::opendir(procRoot.c_str());
  // A root that cannot be opened gives an empty map, the same answer as a root where no socket was
  // found.
  if (proc == nullptr) return owners;
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" does not parse, "12x" stops before its end, and a
    // value past 32 bits sets `ec`.
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    const std::string fdDir = procRoot + "/" + std::string(name) + "/fd";
    forEachSocketDescriptor(fdDir.c_str(), [&](std::uint64_t inode, int) {
      auto [it, inserted] = owners.emplace(inode, pid);
      // readdir() promises no order, so the pids are compared: an inode held by 12 and 7 ends as 7
      // whichever is met first.
      if (!inserted && pid < it->second) it->second = pid;
      return false;
    });
  }
  ::closedir(proc);
  return owners;
}

}  // namespace nolt_platform
