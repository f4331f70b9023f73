#include "platform/sockets/socket_list.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/process/process_table.h"

namespace nolt_platform {
namespace {

using nolt_shared::err;

constexpr std::size_t kDatagramBytes = 64 * 1024;
constexpr int kReplyWaitMs = 2000;
// The largest errno the kernel hands user space.
constexpr int kMaxErrno = 4095;

std::string addressText(std::uint8_t family, const __be32 words[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family == AF_INET ? AF_INET : AF_INET6, words, text, sizeof text) == nullptr) return {};
  return text;
}

template <typename T>
bool readAttribute(const rtattr* attr, T& out) {
  const auto length = RTA_PAYLOAD(attr);
  if (length < sizeof(std::uint32_t)) return false;
  out = T{};
  std::memcpy(&out, RTA_DATA(attr), std::min<std::size_t>(length, sizeof(T)));
  return true;
}

}  // namespace

SocketDatagram parseSocketDatagram(std::span<const std::uint8_t> datagram) {
  SocketDatagram out;
  // Walk by hand: the macros need a mutable length and an aligned pointer.
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
    const std::uint8_t* body = datagram.data() + offset + sizeof(nlmsghdr);
    const std::size_t bodyLength = header.nlmsg_len - sizeof(nlmsghdr);
    if (header.nlmsg_type == NLMSG_DONE) {
      out.done = true;
      return out;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      out.done = true;
      if (bodyLength >= sizeof(nlmsgerr)) {
        nlmsgerr e;
        std::memcpy(&e, body, sizeof e);
        // The kernel sends a negative errno, or 0 for an acknowledgement;
        // anything else is no errno.
        out.error = e.error == 0 ? 0 : e.error < 0 && e.error >= -kMaxErrno ? -e.error : EPROTO;
      } else {
        out.error = EPROTO;
      }
      return out;
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && bodyLength >= sizeof(inet_diag_msg)) {
      alignas(inet_diag_msg) std::array<std::uint8_t, sizeof(inet_diag_msg)> raw{};
      std::memcpy(raw.data(), body, raw.size());
      const auto* msg = reinterpret_cast<const inet_diag_msg*>(raw.data());
      if (msg->idiag_family == AF_INET || msg->idiag_family == AF_INET6) {
        ListedSocket s;
        s.family = msg->idiag_family;
        s.state = msg->idiag_state;
        s.localAddress = addressText(s.family, msg->id.idiag_src);
        s.localPort = ntohs(msg->id.idiag_sport);
        s.remoteAddress = addressText(s.family, msg->id.idiag_dst);
        s.remotePort = ntohs(msg->id.idiag_dport);
        s.uid = msg->idiag_uid;
        s.inode = msg->idiag_inode;
        // Attributes follow the message, each aligned to four bytes.
        std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
        while (at + sizeof(rtattr) <= bodyLength) {
          rtattr attrHeader;
          std::memcpy(&attrHeader, body + at, sizeof attrHeader);
          if (attrHeader.rta_len < sizeof(rtattr) || attrHeader.rta_len > bodyLength - at) break;
          if (attrHeader.rta_type == INET_DIAG_INFO) {
            std::vector<std::uint8_t> copy(body + at, body + at + attrHeader.rta_len);
            tcp_info info;
            const auto* attr = reinterpret_cast<const rtattr*>(copy.data());
            if (readAttribute(attr, info) &&
                RTA_PAYLOAD(attr) >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
              s.bytesAcked = info.tcpi_bytes_acked;
              s.bytesReceived = info.tcpi_bytes_received;
            }
          }
          at += RTA_ALIGN(attrHeader.rta_len);
        }
        if (out.sockets.size() < kMaxListedSockets) out.sockets.push_back(std::move(s));
      }
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > datagram.size() - offset) break;
    offset += step;
  }
  return out;
}

nolt_shared::Result<std::vector<ListedSocket>, std::string> listSockets(SocketProtocol protocol,
                                                                      std::uint32_t stateMask,
                                                                      bool withTcpInfo) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return err(std::string("socket diagnostics unavailable: ") + std::strerror(errno));
  std::vector<ListedSocket> all;
  std::vector<std::uint8_t> buffer(kDatagramBytes);
  std::uint32_t sequence = 1;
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
    if (withTcpInfo && protocol == SocketProtocol::tcp) request.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
      return err(std::string("socket dump request failed: ") + std::strerror(errno));
    }
    bool done = false;
    for (int datagrams = 0; !done; ++datagrams) {
      if (datagrams >= kMaxSocketDumpDatagrams) return err(std::string("socket dump did not end"));
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, kReplyWaitMs) <= 0) return err(std::string("socket dump timed out"));
      const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) return err(std::string("socket dump read failed: ") + std::strerror(errno));
      auto parsed = parseSocketDatagram({buffer.data(), static_cast<std::size_t>(got)});
      if (parsed.error != 0) return err(std::string("socket dump refused: ") + std::strerror(parsed.error));
      for (auto& s : parsed.sockets) {
        if (all.size() >= kMaxListedSockets) return err(std::string("too many sockets"));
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
  if (proc == nullptr) return owners;
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    const std::string fdDir = procRoot + "/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fdEntry = ::readdir(fds)) {
      if (fdEntry->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string link = fdDir + "/" + fdEntry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view t(target, static_cast<std::size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (!t.starts_with(kPrefix) || !t.ends_with("]")) continue;
      std::uint64_t inode = 0;
      const auto digits = t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1);
      const auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (ec2 != std::errc() || e2 != digits.data() + digits.size()) continue;
      auto [it, inserted] = owners.emplace(inode, pid);
      if (!inserted && pid < it->second) it->second = pid;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace nolt_platform
