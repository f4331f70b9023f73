/*
 * Finds the sockets behind flows by asking the kernel over netlink, and for ICMP by reading its
 * /proc tables. A look-up builds a DiagRequest, which SocketDiag::request numbers, sends and reads
 * back as DiagSocket values; the free functions turn such values into open flows or parse replies
 * and text, and need no socket of their own. Single look-ups and destroys go through one_, long
 * listings through list_, each under its own mutex, which the caller of request holds. An IPv4
 * flow may belong to a dual-stack IPv6 socket, so TCP and UDP look-ups try the plain and the
 * mapped form of its ends.
 */
#include "extension/attribution/socket_diag.h"

#include "extension/netfilter/netlink_messages.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace nolt_extension {
namespace {

using nolt_shared::err;
using nolt_shared::IpAddress;

// Sent as raw memory, so the header must stay first with the body right after it. request also
// sizes its copy buffer by this struct.
struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

// An IPv4 address as a dual-stack IPv6 socket names it.
IpAddress mapped(const IpAddress& a) {
  if (!a.is_v4()) return a;
  std::array<std::uint8_t, 16> b{};
  b[10] = b[11] = 0xFF;
  const auto v4 = a.v4_octets();
  std::memcpy(b.data() + 12, v4.data(), 4);
  return IpAddress::v6(b);
}

// The kernel's socket state numbers. UDP sockets are reported with them too: a connected one shows
// as established, which openFlowsOf relies on.
constexpr std::uint8_t kTcpEstablished = 1;
constexpr std::uint8_t kTcpTimeWait = 6;
constexpr std::uint8_t kTcpClose = 7;
constexpr std::uint8_t kTcpListen = 10;

bool isUnspecified(const IpAddress& a) {
  for (auto byte : a.bytes())
    if (byte != 0) return false;
  return true;
}

void putAddress(__be32 words[4], const IpAddress& a) {
  // An IPv4 address fills the first word alone, so the other three must be cleared. The bytes are
  // already in network order and are copied as they are.
  std::memset(words, 0, 16);
  std::memcpy(words, a.bytes().data(), a.bytes().size());
}

DiagRequest makeRequest(std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint8_t protocol) {
  DiagRequest r{};
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = type;
  r.nlh.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  r.req.sdiag_family = family;
  r.req.sdiag_protocol = protocol;
  // Asks for sockets in every state, so a listing also brings the listeners and the TIME_WAIT
  // remains that callers look for.
  r.req.idiag_states = ~0U;
  // With no cookie given, the kernel matches by the ends alone instead of insisting on one
  // particular socket.
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// A socket bound to a device matches only a request naming that device; an
// unbound one matches any.
DiagRequest exactRequest(std::uint16_t type, const FlowKey& key, bool as_mapped, std::uint32_t ifindex = 0) {
  // `as_mapped` is meant for an IPv4 key, which it turns into an AF_INET6 request; an IPv6 key is
  // AF_INET6 either way and its addresses pass through mapped unchanged.
  const bool v6 = as_mapped || key.local.address.is_v6();
  DiagRequest r = makeRequest(type, 0, v6 ? AF_INET6 : AF_INET, IPPROTO_TCP);
  r.req.id.idiag_sport = htons(key.local.port);
  r.req.id.idiag_dport = htons(key.remote.port);
  putAddress(r.req.id.idiag_src, as_mapped ? mapped(key.local.address) : key.local.address);
  putAddress(r.req.id.idiag_dst, as_mapped ? mapped(key.remote.address) : key.remote.address);
  r.req.id.idiag_if = ifindex;
  return r;
}

// A view, not a copy: the request must outlive the span. A temporary made within the same call
// expression lives long enough.
std::span<const std::uint8_t> bytesOf(const DiagRequest& r) {
  return {reinterpret_cast<const std::uint8_t*>(&r), sizeof r};
}

}  // namespace

DiagSocket diagSocketOf(const nolt_platform::DiagMessage& m) {
  DiagSocket s;
  s.family = m.family;
  s.state = m.state;
  s.local = {m.localAddress, m.localPort};
  s.remote = {m.remoteAddress, m.remotePort};
  s.uid = m.uid;
  s.inode = m.inode;
  s.cookie = m.cookie;
  s.bytes = nolt_platform::tcpByteCounts(m);
  return s;
}

// Reads one datagram with no socket involved. The end mark and the error are passed on beside the
// sockets, so a caller can tell an empty answer from a refused one.
DiagReplies parseDiagDatagram(std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence) {
  DiagReplies out;
  const auto end = nolt_platform::readDiagReplies(
      datagram, sequence, [&out](const nolt_platform::DiagMessage& m) { out.sockets.push_back(diagSocketOf(m)); });
  out.done = end.done;
  out.error = end.error;
  return out;
}

OpenFlowListing openFlowsOf(std::span<const DiagSocket> tcp, std::span<const DiagSocket> udp, std::size_t limit) {
  OpenFlowListing out;
  // Listeners by port and family: a connection on a listener's local end was accepted.
  std::unordered_set<std::uint32_t> listening;
  // A pass of its own, since a listener may be listed after the connections it accepted. Family
  // and port share one number: AF_INET (2) with port 443 gives 2 << 16 | 443 = 131515.
  for (const DiagSocket& s : tcp)
    if (s.state == kTcpListen) listening.insert(std::uint32_t{s.family} << 16 | s.local.port);
  const auto add = [&](std::uint8_t protocol, const DiagSocket& s, bool inbound) {
    // Reaching the limit exactly is still a whole listing; it takes one more flow to clear the
    // mark. With a limit of 2, a third flow is dropped and `whole` becomes false.
    if (out.flows.size() >= limit) {
      out.whole = false;
      return;
    }
    // Addresses are unmapped here, after the listener check, which needs the socket's own family:
    // a connection accepted by a dual-stack listener is itself an AF_INET6 socket, though its flow
    // is reported with IPv4 ends.
    const Endpoint local{unmappedAddress(s.local.address), s.local.port};
    const Endpoint remote{unmappedAddress(s.remote.address), s.remote.port};
    out.flows.push_back({FlowKey{protocol, local, remote, inbound}, s.uid, s.inode});
  };
  for (const DiagSocket& s : tcp) {
    // A socket in TIME_WAIT is the kernel's alone; a closed one carries nothing.
    if (s.state == kTcpListen || s.state == kTcpTimeWait || s.state == kTcpClose || s.remote.port == 0) continue;
    add(kProtoTcp, s, listening.contains(std::uint32_t{s.family} << 16 | s.local.port));
  }
  // An unconnected datagram socket is a listener's kind: each of its flows
  // is judged as it starts.
  for (const DiagSocket& s : udp)
    if (s.state == kTcpEstablished && s.remote.port != 0) add(kProtoUdp, s, false);
  return out;
}

std::vector<DiagSocket> parseIcmpSocketTable(std::string_view text, std::uint8_t family) {
  std::vector<DiagSocket> out;
  const std::size_t addressDigits = family == AF_INET ? 8 : 32;
  // "<hex address>:<hex port>", each 32-bit word of the address in host order.
  const auto endpoint = [&](std::string_view field) -> std::optional<Endpoint> {
    // Eight digits, a colon and four more make 13 characters for IPv4; 32 digits make 37 for IPv6.
    // The exact length also keeps the fixed-width reads below inside the field.
    if (field.size() != addressDigits + 5 || field[addressDigits] != ':') return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t word = 0; word < addressDigits / 8; ++word) {
      std::uint32_t value = 0;
      const char* begin = field.data() + word * 8;
      const auto [p, ec] = std::from_chars(begin, begin + 8, value, 16);
      if (ec != std::errc() || p != begin + 8) return std::nullopt;
      std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    std::uint16_t port = 0;
    const char* begin = field.data() + addressDigits + 1;
    // The port's digits are read as a plain number and need no swap: 1F90 is 8080.
    const auto [p, ec] = std::from_chars(begin, begin + 4, port, 16);
    if (ec != std::errc() || p != begin + 4) return std::nullopt;
    if (family == AF_INET) return Endpoint{IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}), port};
    return Endpoint{IpAddress::v6(bytes), port};
  };
  const auto number = [](std::string_view field, auto& value) {
    const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && p == field.data() + field.size();
  };
  std::size_t at = text.find('\n');  // past the heading
  // `at` stands on the newline before the next line. A last line without a newline ends at the
  // text's size, which also ends the loop.
  while (at != std::string_view::npos && at < text.size() && out.size() < kMaxDiagSockets) {
    const std::size_t end = std::min(text.find('\n', at + 1), text.size());
    const std::string_view line = text.substr(at + 1, end - at - 1);
    at = end;
    // sl local remote st queues tr:when retrnsmt uid timeout inode …
    std::string_view fields[10];
    std::size_t count = 0, pos = 0;
    while (count < 10) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find(' ', pos), line.size());
      fields[count++] = line.substr(pos, stop - pos);
      pos = stop;
    }
    // A short or malformed line is skipped and the rest of the table still counts. The tenth
    // field, the inode, is the last one needed, so what follows it is not split.
    if (count < 10) continue;
    const auto local = endpoint(fields[1]);
    const auto remote = endpoint(fields[2]);
    DiagSocket s;
    if (!local || !remote || !number(fields[7], s.uid) || !number(fields[9], s.inode)) continue;
    s.family = family;
    s.local = *local;
    s.remote = *remote;
    out.push_back(s);
  }
  return out;
}

nolt_shared::Result<std::unique_ptr<SocketDiag>, std::string> SocketDiag::open() {
  // Each channel gets its own netlink socket, so that replies to a long listing cannot mix with
  // those of a single look-up.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return err("cannot open a socket-diagnostics socket: " + std::string(std::strerror(errno)));
  const int list_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (list_fd < 0) {
    // Kept before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return err("cannot open a socket-diagnostics socket: " + std::string(std::strerror(error)));
  }
  // The calling thread's own namespace, which may not be the process's.
  const int icmp = ::open("/proc/thread-self/net/icmp", O_RDONLY | O_CLOEXEC);
  // Either table may fail to open without failing the whole: its descriptor stays negative,
  // pingSocket then finds nothing for that protocol, and the destructor skips it.
  const int icmp6 = ::open("/proc/thread-self/net/icmp6", O_RDONLY | O_CLOEXEC);
  std::unique_ptr<SocketDiag> diag(new SocketDiag(fd, list_fd, icmp, icmp6));
  diag->one_.buffer.resize(nolt_platform::kDiagDatagramBytes);
  diag->list_.buffer.resize(nolt_platform::kDiagDatagramBytes);
  return diag;
}

SocketDiag::~SocketDiag() {
  ::close(one_.fd);
  ::close(list_.fd);
  if (icmp_ >= 0) ::close(icmp_);
  if (icmp6_ >= 0) ::close(icmp6_);
}

// A ping socket's local port is the ICMP identifier, so that is what the key's local port is
// matched with. A socket connected to the remote address wins at once; one connected elsewhere is
// passed over; an unconnected one is kept as second choice.
std::optional<DiagSocket> SocketDiag::pingSocket(const FlowKey& key) {
  const bool v6 = key.protocol == kProtoIcmpV6;
  const int table = v6 ? icmp6_ : icmp_;
  if (table < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (off_t offset = 0; text.size() < kMaxIcmpTableBytes;) {
    // Reading at an explicit offset from 0 lets the one open descriptor serve every call, with no
    // file position to rewind.
    const ssize_t n = ::pread(table, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  std::optional<DiagSocket> wildcard;
  for (const DiagSocket& s : parseIcmpSocketTable(text, v6 ? AF_INET6 : AF_INET)) {
    if (s.local.port != key.local.port) continue;
    if (!(s.local.address == key.local.address || isUnspecified(s.local.address))) continue;
    const bool connected = !isUnspecified(s.remote.address);
    if (connected && s.remote.address == key.remote.address) return s;
    // A socket bound to the key's own address replaces one bound to the unspecified address,
    // whichever order they are listed in; a second unspecified one does not replace the first.
    if (!connected && (!wildcard || !isUnspecified(s.local.address))) wildcard = s;
  }
  return wildcard;
}

nolt_shared::Result<std::vector<DiagSocket>, int> SocketDiag::request(Channel& channel,
                                                                      std::span<const std::uint8_t> message) {
  // Every request is one header and one fixed body.
  alignas(nlmsghdr) std::uint8_t copy[sizeof(DiagRequest)];
  // The message must hold at least a header, which is read below, and fit the copy.
  if (message.size() > sizeof copy || message.size() < sizeof(nlmsghdr)) return err(EINVAL);
  std::memcpy(copy, message.data(), message.size());
  nlmsghdr nlh;
  std::memcpy(&nlh, copy, sizeof nlh);
  // Written into the copy, as the caller's bytes are read-only. The same number is given to the
  // reply reader, so it must change with each request on this channel.
  nlh.nlmsg_seq = channel.sequence++;
  std::memcpy(copy, &nlh, sizeof nlh);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel.fd, copy, message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return err(errno);
  std::vector<DiagSocket> sockets;
  const bool dump = (nlh.nlmsg_flags & NLM_F_DUMP) != 0;
  for (int i = 0; i < kMaxDiagDatagrams; ++i) {
    const ssize_t n = receiveReply(channel.fd, channel.buffer, nolt_platform::kDiagReplyWaitMs);
    if (n < 0) return err(errno);
    // Reset for each datagram: for an exact look-up, one that brought no socket, error or end mark
    // means waiting for the next.
    bool listed = false;
    const auto end = nolt_platform::readDiagReplies({channel.buffer.data(), static_cast<std::size_t>(n)}, nlh.nlmsg_seq,
                                                    [&](const nolt_platform::DiagMessage& m) {
                                                      listed = true;
                                                      // Sockets past the bound are dropped but the reading
                                                      // goes on, so the rest of this dump does not stay
                                                      // queued for the next request. Listing callers
                                                      // therefore take a result of the full size as
                                                      // incomplete.
                                                      if (sockets.size() < kMaxDiagSockets)
                                                        sockets.push_back(diagSocketOf(m));
                                                    });
    if (end.error != 0) return err(end.error);
    // An exact lookup answers with one message (or an error) and no end mark.
    if (end.done || (!dump && listed)) return sockets;
  }
  return sockets;
}

// Tries the flow's own family first, then, for an IPv4 flow, the mapped form. A failed request
// counts like an empty one: the next form is tried, and the caller learns only that nothing was
// found.
std::optional<DiagSocket> SocketDiag::exactTcp(const FlowKey& key, std::uint32_t ifindex, bool counts) {
  for (const bool as_mapped : {false, true}) {
    if (as_mapped && !key.local.address.is_v4()) break;
    DiagRequest r = exactRequest(SOCK_DIAG_BY_FAMILY, key, as_mapped, ifindex);
    // Extensions are asked for by bit, numbered from one: INET_DIAG_INFO is 2, so its bit is 1 <<
    // 1. It brings the TCP information along with the socket.
    if (counts) r.req.idiag_ext |= 1u << (INET_DIAG_INFO - 1);
    auto found = request(bytesOf(r));
    if (found && !found->empty()) return found->front();
  }
  return std::nullopt;
}

// Lists the UDP sockets and matches them here, because an unconnected socket has no remote end to
// be looked up by. A full match on both ends is returned at once; otherwise the best unconnected
// socket of both families is.
std::optional<DiagSocket> SocketDiag::udpByLocalEnd(const FlowKey& key) {
  std::optional<DiagSocket> wildcard;
  const bool v4 = key.local.address.is_v4();
  for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
    // An IPv6 flow cannot come from an AF_INET socket, so that dump is spared.
    if (!v4 && family == AF_INET) continue;
    const DiagRequest r = makeRequest(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, family, IPPROTO_UDP);
    auto sockets = request(bytesOf(r));
    if (!sockets) continue;
    const IpAddress local = family == AF_INET6 ? mapped(key.local.address) : key.local.address;
    const IpAddress remote = family == AF_INET6 ? mapped(key.remote.address) : key.remote.address;
    for (const DiagSocket& s : *sockets) {
      if (s.local.port != key.local.port) continue;
      if (!(s.local.address == local || isUnspecified(s.local.address))) continue;
      const bool connected = s.remote.port != 0;
      if (connected && s.remote == Endpoint{remote, key.remote.port}) return s;
      // `wildcard` outlives the family loop, so an AF_INET6 socket bound to the exact mapped
      // address still replaces an AF_INET one bound to 0.0.0.0.
      if (!connected && (!wildcard || !isUnspecified(s.local.address))) wildcard = s;
    }
  }
  return wildcard;
}

std::optional<DiagSocket> SocketDiag::find(const FlowKey& key, std::uint32_t ifindex) {
  std::lock_guard lock(one_.mutex);
  if (key.protocol == kProtoTcp) {
    auto found = exactTcp(key, ifindex);
    // A peer connecting again from the ends of a connection still in
    // TIME_WAIT (a busy server's clients reuse their ports within its
    // minute) meets that connection's remains first; its SYN goes to the
    // listener. Asked with no remote end, the look-up finds only that.
    if (key.inbound && found && found->state == kTcpTimeWait) {
      FlowKey listening = key;
      listening.remote = {key.remote.address.is_v4() ? IpAddress::v4({}) : IpAddress::v6({}), 0};
      // The state is checked because nothing but a listener may stand in here. Without one, the
      // TIME_WAIT socket found first is returned after all.
      if (auto listener = exactTcp(listening, ifindex); listener && listener->state == kTcpListen) return listener;
    }
    return found;
  }
  if (key.protocol == kProtoUdp) return udpByLocalEnd(key);
  if (key.protocol == kProtoIcmp || key.protocol == kProtoIcmpV6) return pingSocket(key);
  return std::nullopt;
}

// Takes one_.mutex itself, so it must not be called with that lock held.
std::optional<DiagSocket> SocketDiag::tcpCounts(const FlowKey& key) {
  if (key.protocol != kProtoTcp) return std::nullopt;
  std::lock_guard lock(one_.mutex);
  return exactTcp(key, 0, true);
}

// Answers in the order of `keys`, one place for each; a key that is not TCP, or has no socket,
// leaves its place empty. Few TCP keys are asked for one by one; from kTcpCountsListAt on, both
// families are listed once and the keys matched against that.
std::vector<std::optional<DiagSocket>> SocketDiag::tcpCountsOf(std::span<const FlowKey> keys) {
  std::vector<std::optional<DiagSocket>> out(keys.size());
  const auto tcp = std::count_if(keys.begin(), keys.end(), [](const FlowKey& k) { return k.protocol == kProtoTcp; });
  if (static_cast<std::size_t>(tcp) < kTcpCountsListAt) {
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = tcpCounts(keys[i]);
    return out;
  }
  // Every state: what a look-up by both ends finds (an open or closing
  // socket, one in TIME_WAIT, a connection still being accepted) is listed.
  std::unordered_map<FlowKey, DiagSocket, FlowKeyHash> listed;
  std::unordered_set<std::uint16_t> listening;
  bool whole = true;
  {
    // Held for the listing alone. It is released before tcpCounts below takes one_.mutex, so the
    // two locks are not held together.
    std::lock_guard lock(list_.mutex);
    for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
      DiagRequest r = makeRequest(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, family, IPPROTO_TCP);
      r.req.idiag_ext |= 1u << (INET_DIAG_INFO - 1);
      auto sockets = request(list_, bytesOf(r));
      // A dump that failed or reached the bound may lack sockets, so a key absent from it proves
      // nothing and is asked for alone below.
      if (!sockets || sockets->size() >= kMaxDiagSockets) whole = false;
      if (!sockets) continue;
      listed.reserve(listed.size() + sockets->size());
      for (DiagSocket& socket : *sockets) {
        if (socket.state == kTcpListen) listening.insert(socket.local.port);
        // The direction is part of the key but unknown for a listed socket, so false is used both
        // here and in the look-ups below. The ends are copied into the key before the socket is
        // moved from.
        const FlowKey key{kProtoTcp, socket.local, socket.remote, false};
        listed.emplace(key, std::move(socket));
      }
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const FlowKey& key = keys[i];
    if (key.protocol != kProtoTcp) continue;
    auto it = listed.find({kProtoTcp, key.local, key.remote, false});
    // The listing keeps addresses as the kernel gave them, so an IPv4 flow of a dual-stack socket
    // is found under its mapped ends only.
    if (it == listed.end() && key.local.address.is_v4())
      it = listed.find({kProtoTcp,
                        {mapped(key.local.address), key.local.port},
                        {mapped(key.remote.address), key.remote.port},
                        false});
    if (it != listed.end()) out[i] = it->second;
    // A look-up by both ends of a connection gone finds the listener of its
    // local end; one the listing missed is asked for alone.
    else if (!whole || listening.contains(key.local.port)) out[i] = tcpCounts(key);
  }
  return out;
}

OpenFlowListing SocketDiag::listOpenFlows(std::size_t limit) {
  std::vector<DiagSocket> tcp, udp;
  bool whole = true;
  {
    // One lock spans all four dumps; turning the sockets into flows happens after it is released.
    std::lock_guard lock(list_.mutex);
    for (const std::uint8_t protocol : {std::uint8_t(IPPROTO_TCP), std::uint8_t(IPPROTO_UDP)}) {
      for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        auto sockets = request(list_, bytesOf(makeRequest(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, family, protocol)));
        // A failed dump costs its own sockets but not the others': what was gathered is still
        // returned, marked as not whole.
        if (!sockets || sockets->size() >= kMaxDiagSockets) whole = false;
        if (!sockets) continue;
        auto& into = protocol == IPPROTO_TCP ? tcp : udp;
        into.insert(into.end(), std::make_move_iterator(sockets->begin()), std::make_move_iterator(sockets->end()));
      }
    }
  }
  OpenFlowListing out = openFlowsOf(tcp, udp, limit);
  // Whole only if no dump fell short and the limit cut nothing off.
  out.whole = out.whole && whole;
  return out;
}

// True as soon as the kernel accepts the request for either form of the ends. A refusal of the
// plain form is not final for an IPv4 flow, whose socket may be known by the mapped one.
bool SocketDiag::destroyTcp(const FlowKey& key, std::uint32_t ifindex) {
  if (key.protocol != kProtoTcp) return false;
  std::lock_guard lock(one_.mutex);
  for (const bool as_mapped : {false, true}) {
    if (as_mapped && !key.local.address.is_v4()) break;
    DiagRequest r = exactRequest(SOCK_DESTROY, key, as_mapped, ifindex);
    // Without this flag the kernel answers a failure but stays silent on success, and request
    // would wait for a reply that does not come.
    r.nlh.nlmsg_flags |= NLM_F_ACK;
    if (request(bytesOf(r))) return true;
  }
  return false;
}

}  // namespace nolt_extension
