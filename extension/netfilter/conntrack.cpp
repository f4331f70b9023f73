/*
 * Talks to the kernel's connection tracking over netfilter netlink and turns its binary messages
 * into ConntrackEntry values. Requests are built from a FlowKey, sent on one socket, and their
 * replies are parsed by the same reader that handles events; that reader works by attribute and
 * drops entries it cannot identify. A lookup of many keys weighs batched single queries against a
 * full dump, using entry and bucket counts from /proc. Queries hold mutex_ from sending to the
 * last reply, because they share the socket, the sequence numbers and buffer_. Byte counters
 * appear in entries only while accounting is on, which a separate guard object switches on and
 * puts back.
 */
#include "extension/netfilter/conntrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/filter.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <unordered_map>

#include "extension/netfilter/netlink_messages.h"

namespace nolt_extension {
namespace {

using nolt_shared::err;
using nolt_shared::IpAddress;

// Room for one received datagram; the event socket's kernel queue is sized from it as well.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr std::size_t kRequestBuffer = 4096;
// Caps the reads of one exchange, so that a stream of unrelated or endless replies cannot hold
// mutex_ forever.
constexpr int kMaxReplyDatagrams = 65536;
constexpr int kReplyWaitMs = 2000;
constexpr const char* kAcctPath = "/proc/sys/net/netfilter/nf_conntrack_acct";
constexpr const char* kCountPath = "/proc/sys/net/netfilter/nf_conntrack_count";
constexpr const char* kBucketsPath = "/proc/sys/net/netfilter/nf_conntrack_buckets";
// Queries sent in one datagram: their answers must fit the socket's buffer.
constexpr std::size_t kQueriesPerDatagram = 16;
// The largest query here is for an ICMPv6 key: 20 bytes of headers, 44 for the nested addresses,
// 36 for the nested protocol part and 4 for the outer nest make 104. A new attribute in putTuple()
// must keep the total under this size, since nothing checks it while writing.
constexpr std::size_t kQueryBytes = 256;  // one request for one tuple, padded
// A dump walks every bucket of the table all namespaces share and writes
// and reads every entry of this one; a query writes one entry into a buffer
// of its own. Measured with thousands of short flows, in ns:
constexpr std::uint64_t kQueryNs = 8000;
constexpr std::uint64_t kDumpedEntryNs = 3000;
constexpr std::uint64_t kBucketNs = 50;

// Reading at offset 0 lets the same descriptor give a fresh value at each call without a seek. A
// text that fills the whole buffer may be cut short, so it counts as unreadable rather than as a
// smaller number.
std::optional<std::size_t> readCount(int fd) {
  if (fd < 0) return std::nullopt;
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) return std::nullopt;
  return parseConntrackCount({text, static_cast<std::size_t>(n)});
}

// Calls `fn(type, attr)` for each attribute nested in `parent`.
template <typename Fn>
void forEachNested(const nlattr* parent, Fn&& fn) {
  // The library takes a plain C callback, so the lambda captures nothing and gets `fn` back
  // through the data pointer. `fn` is only used during this call.
  mnl_attr_parse_nested(
      parent,
      [](const nlattr* a, void* data) -> int {
        (*static_cast<Fn*>(data))(mnl_attr_get_type(a), a);
        // Any value that means stop would end the walk early and hide the attributes that follow.
        return MNL_CB_OK;
      },
      &fn);
}

// The library's getters do not check the length, so each of these readers does so first and gives
// nothing for a short payload. Values travel in network byte order and leave here in host order.
std::optional<std::uint16_t> be16Of(const nlattr* a) {
  if (mnl_attr_get_payload_len(a) < 2) return std::nullopt;
  return ntohs(mnl_attr_get_u16(a));
}
std::optional<std::uint32_t> be32Of(const nlattr* a) {
  if (mnl_attr_get_payload_len(a) < 4) return std::nullopt;
  return ntohl(mnl_attr_get_u32(a));
}
std::optional<std::uint64_t> be64Of(const nlattr* a) {
  if (mnl_attr_get_payload_len(a) < 8) return std::nullopt;
  std::uint64_t v;
  // Netlink aligns attributes to 4 bytes only, so an 8-byte value may be misaligned and is copied
  // instead of read through a pointer.
  std::memcpy(&v, mnl_attr_get_payload(a), 8);
  return be64toh(v);
}
// `size` must be 4 or 16: any value but 4 takes the path that copies 16 bytes. The length check
// before it is what keeps that copy inside the attribute.
std::optional<IpAddress> addressOf(const nlattr* a, std::size_t size) {
  if (mnl_attr_get_payload_len(a) < size) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
  if (size == 4) return IpAddress::v4({p[0], p[1], p[2], p[3]});
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return IpAddress::v6(b);
}

// Each part is optional because the kernel sends them as separate attributes; entryOfMessage()
// decides which ones an entry cannot do without.
struct Tuple {
  std::optional<IpAddress> source, destination;
  std::optional<std::uint8_t> protocol;
  std::optional<std::uint16_t> source_port, destination_port;
};

// Walks two levels: the tuple holds an address nest and a protocol nest, and each of those holds
// the values. The order of attributes does not matter, as each sets its own field.
Tuple tupleOf(const nlattr* attr) {
  Tuple t;
  forEachNested(attr, [&](std::uint16_t type, const nlattr* a) {
    if (type == CTA_TUPLE_IP) {
      forEachNested(a, [&](std::uint16_t ip, const nlattr* v) {
        if (ip == CTA_IP_V4_SRC) t.source = addressOf(v, 4);
        if (ip == CTA_IP_V4_DST) t.destination = addressOf(v, 4);
        if (ip == CTA_IP_V6_SRC) t.source = addressOf(v, 16);
        if (ip == CTA_IP_V6_DST) t.destination = addressOf(v, 16);
      });
    } else if (type == CTA_TUPLE_PROTO) {
      forEachNested(a, [&](std::uint16_t proto, const nlattr* v) {
        if (proto == CTA_PROTO_NUM && mnl_attr_get_payload_len(v) >= 1) t.protocol = mnl_attr_get_u8(v);
        if (proto == CTA_PROTO_SRC_PORT) t.source_port = be16Of(v);
        if (proto == CTA_PROTO_DST_PORT) t.destination_port = be16Of(v);
        // An echo flow is keyed by its identifier, as the local end's port.
        if (proto == CTA_PROTO_ICMP_ID || proto == CTA_PROTO_ICMPV6_ID) {
          // An echo request with identifier 7 becomes source port 7 and destination port 0;
          // putTuple() writes the identifier back from the source port.
          t.source_port = be16Of(v);
          t.destination_port = 0;
        }
      });
    }
  });
  return t;
}

// Bytes stay empty when the attribute is missing, so that "not counted" differs from a count of
// zero. Packets have no such distinction.
struct Counters {
  std::optional<std::uint64_t> bytes;
  std::uint64_t packets = 0;
};

Counters countersOf(const nlattr* counters) {
  Counters c;
  forEachNested(counters, [&](std::uint16_t type, const nlattr* a) {
    if (type == CTA_COUNTERS_BYTES) c.bytes = be64Of(a);
    if (type == CTA_COUNTERS_PACKETS) c.packets = be64Of(a).value_or(0);
  });
  return c;
}

// Builds an entry from the original direction's tuple only. The reply tuple is ignored, so with
// address translation the entry still shows the addresses its first packet was sent with.
std::optional<ConntrackEntry> entryOfMessage(const nlmsghdr* nlh, ConntrackEntry::Event event) {
  ConntrackEntry e;
  e.event = event;
  std::optional<Tuple> orig;
  std::optional<Counters> orig_counts, reply_counts;
  auto each = [&](std::uint16_t type, const nlattr* a) {
    switch (type) {
      case CTA_TUPLE_ORIG: orig = tupleOf(a); break;
      case CTA_MARK: e.mark = be32Of(a).value_or(0); break;
      case CTA_COUNTERS_ORIG: orig_counts = countersOf(a); break;
      case CTA_COUNTERS_REPLY: reply_counts = countersOf(a); break;
      case CTA_PROTOINFO:
        forEachNested(a, [&](std::uint16_t proto, const nlattr* tcp) {
          if (proto != CTA_PROTOINFO_TCP) return;
          // The TCP state sits two nests deep, inside the protocol information and then its TCP
          // part. For other protocols tcp_state stays empty, which ended() relies on.
          forEachNested(tcp, [&](std::uint16_t field, const nlattr* v) {
            if (field == CTA_PROTOINFO_TCP_STATE && mnl_attr_get_payload_len(v) >= 1) e.tcp_state = mnl_attr_get_u8(v);
          });
        });
        break;
      default: break;
    }
  };
  using Each = decltype(each);
  // The attributes begin after the nfgenmsg header. The caller must have checked that the payload
  // is at least that long.
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* a, void* data) -> int {
        (*static_cast<Each*>(data))(mnl_attr_get_type(a), a);
        return MNL_CB_OK;
      },
      &each);
  // Without both addresses and a protocol there is no key to match a flow by, so the message is
  // dropped. Missing ports are accepted and become 0, since some protocols have none.
  if (!orig || !orig->source || !orig->destination || !orig->protocol) return std::nullopt;
  if (orig->source->family() != orig->destination->family()) return std::nullopt;
  e.protocol = *orig->protocol;
  e.orig_source = {*orig->source, orig->source_port.value_or(0)};
  e.orig_destination = {*orig->destination, orig->destination_port.value_or(0)};
  // Both directions must carry bytes. With only one of them, a reader would take the other's zero
  // for a real total.
  e.has_counters = orig_counts && orig_counts->bytes && reply_counts && reply_counts->bytes;
  if (e.has_counters) {
    e.orig_bytes = *orig_counts->bytes;
    e.reply_bytes = *reply_counts->bytes;
    e.orig_packets = orig_counts->packets;
    e.reply_packets = reply_counts->packets;
  }
  return e;
}

// Conntrack names a flow by who sent the first packet, so an inbound key is turned round: local
// port 22 with remote port 5000 is written as source 5000, destination 22. ConntrackEntry::keyAs()
// does the reverse.
void putTuple(nlmsghdr* nlh, const FlowKey& key) {
  const Endpoint& src = key.inbound ? key.remote : key.local;
  const Endpoint& dst = key.inbound ? key.local : key.remote;
  // The source's family picks the attribute types for both addresses, so both ends of the key must
  // be of the same family.
  const bool v4 = src.address.is_v4();
  nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  mnl_attr_put(nlh, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, src.address.bytes().size(), src.address.bytes().data());
  mnl_attr_put(nlh, v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, dst.address.bytes().size(), dst.address.bytes().data());
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, key.protocol);
  if (key.protocol == kProtoIcmp || key.protocol == kProtoIcmpV6) {
    const bool v6 = key.protocol == kProtoIcmpV6;
    // The kernel identifies an echo flow by type and code as well as identifier, so all three are
    // sent. The request type is right for either direction, as the tuple describes the first
    // packet.
    mnl_attr_put_u16(nlh, v6 ? CTA_PROTO_ICMPV6_ID : CTA_PROTO_ICMP_ID, htons(src.port));
    mnl_attr_put_u8(nlh, v6 ? CTA_PROTO_ICMPV6_TYPE : CTA_PROTO_ICMP_TYPE, v6 ? kIcmpV6EchoRequest : kIcmpEchoRequest);
    mnl_attr_put_u8(nlh, v6 ? CTA_PROTO_ICMPV6_CODE : CTA_PROTO_ICMP_CODE, 0);
  } else {
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(src.port));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dst.port));
  }
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
}

// Writes one request at `at` (zeroed, room for kQueryBytes and a mark).
nlmsghdr* putRequest(char* at, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, const FlowKey* key,
                     std::optional<std::uint32_t> mark) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(at);
  // The high byte names the netlink subsystem and the low byte the message: subsystem 1 with
  // message 1 gives 0x0101. parseConntrackDatagram() splits it the same way.
  nlh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
  nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  // The kernel copies this number into its replies, which is how getEach() tells which key an
  // answer belongs to.
  nlh->nlmsg_seq = sequence;
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  // Without a key the family is left unspecified, so a dump lists IPv4 and IPv6 entries alike.
  g->nfgen_family = key ? (key->local.address.is_v4() ? AF_INET : AF_INET6) : AF_UNSPEC;
  g->version = NFNETLINK_V0;
  if (key) putTuple(nlh, *key);
  if (mark) mnl_attr_put_u32(nlh, CTA_MARK, htonl(*mark));
  return nlh;
}

}  // namespace

// Accepts a whole decimal number with trailing spaces or newlines: "1234\n" gives 1234. "12a", an
// empty text and a number too large for size_t give nothing.
std::optional<std::size_t> parseConntrackCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

FlowKey ConntrackEntry::keyAs(bool inbound) const {
  return inbound ? FlowKey{protocol, orig_destination, orig_source, true}
                 : FlowKey{protocol, orig_source, orig_destination, false};
}

// Only TCP has states that mean an end; an entry of another protocol has ended only once it is
// destroyed.
bool ConntrackEntry::ended() const {
  if (event == Event::destroyed) return true;
  return protocol == kProtoTcp && tcp_state && (*tcp_state == kCtTcpTimeWait || *tcp_state == kCtTcpClose);
}

ConntrackReplies parseConntrackDatagram(std::span<const std::uint8_t> datagram) {
  ConntrackReplies out;
  forEachNetlinkMessage(datagram, [&](const nlmsghdr* nlh) {
    // Whatever follows the message that ended the request is skipped.
    if (out.done) return;
    if (nlh->nlmsg_type == NLMSG_DONE) {
      out.done = true;
      return;
    }
    // An acknowledgement arrives as this same type with error 0, so `done` with a zero error means
    // success.
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      out.done = true;
      out.error_sequence = nlh->nlmsg_seq;
      if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(nlmsgerr))
        out.error = netlinkErrno(static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error);
      return;
    }
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK) return;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) return;
    const int type = nlh->nlmsg_type & 0xFF;
    if (type != IPCTNL_MSG_CT_NEW && type != IPCTNL_MSG_CT_DELETE) return;
    // The kernel uses the "new" message for creations, changes and replies to queries; only the
    // creation flags tell a fresh entry apart. An entry read by get() or dump() is therefore an
    // update.
    ConntrackEntry::Event event = ConntrackEntry::Event::update;
    if (type == IPCTNL_MSG_CT_DELETE) event = ConntrackEntry::Event::destroyed;
    else if (nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL)) event = ConntrackEntry::Event::created;
    if (auto e = entryOfMessage(nlh, event)) {
      e->sequence = nlh->nlmsg_seq;
      out.entries.push_back(*e);
    }
  });
  return out;
}

// Accepts a destroy message at once. For other messages it looks up protocol information, its TCP
// part and the state in turn, and rejects when a lookup yields 0, meaning not found. Jumps count
// from the next instruction: the 14 at instruction 1 lands on 16, which accepts, and the 11 at
// instruction 5 lands on 17, which rejects. Adding or removing an instruction means recounting the
// jumps that cross it.
bool keepOnlyEndingConntrackEvents(int fd) {
  // Attributes start after 16 bytes of netlink header and 4 of nfgenmsg, so the search begins at
  // offset 20.
  constexpr std::uint32_t kAttributes = sizeof(nlmsghdr) + sizeof(nfgenmsg);
  constexpr std::uint32_t kAttributeHeader = sizeof(nlattr);
  constexpr std::uint32_t kMessageTypeByte = offsetof(nlmsghdr, nlmsg_type);  // the low byte: little-endian
  static_assert(std::endian::native == std::endian::little);
  // The kernel's helpers that find an attribute, at their negative offsets.
  constexpr auto kFindAttribute = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR);
  // The nested lookup expects the accumulator to hold the offset of the enclosing attribute, as
  // the previous lookup leaves it, and the wanted type in the index register.
  constexpr auto kFindNested = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR_NEST);
  // clang-format off
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kMessageTypeByte),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPCTNL_MSG_CT_DELETE, 14, 0),
      /* 2 */ BPF_STMT(BPF_LD | BPF_IMM, kAttributes),
      /* 3 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO),
      /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFindAttribute),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 11, 0),
      /* 6 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP),
      /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFindNested),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 8, 0),
      /* 9 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP_STATE),
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFindNested),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0),
      /* 12 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 13 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, kAttributeHeader),
      /* 14 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCtTcpTimeWait, 1, 0),
      /* 15 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCtTcpClose, 0, 1),
      /* 16 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      /* 17 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // clang-format on
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

nolt_shared::Result<std::unique_ptr<Conntrack>, std::string> Conntrack::open(bool events) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) return err("cannot open a conntrack socket: " + std::string(std::strerror(errno)));
  // The object owns the socket from here on, so a failure further down closes it through the
  // destructor.
  std::unique_ptr<Conntrack> c(new Conntrack(socket));
  c->buffer_.resize(kReceiveBuffer);
  // Opened here, so it counts the entries of this socket's namespace.
  c->count_fd_ = ::open(kCountPath, O_RDONLY | O_CLOEXEC);
  // If either count file cannot be opened, its descriptor stays negative and find() uses a dump;
  // opening still succeeds.
  c->buckets_fd_ = ::open(kBucketsPath, O_RDONLY | O_CLOEXEC);
  const unsigned groups = events ? NF_NETLINK_CONNTRACK_DESTROY : 0;
  if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0)
    return err("cannot bind the conntrack socket: " + std::string(std::strerror(errno)));
  if (events) {
    // 256 KiB times 8 is 2 MiB, to hold bursts of destroy events until the reader gets to them. A
    // refusal is ignored and leaves the default size.
    const int size = static_cast<int>(kReceiveBuffer * 8);
    ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // Without the filter every event still arrives and is sorted here.
    (void)keepOnlyEndingConntrackEvents(mnl_socket_get_fd(socket));
  }
  return c;
}

Conntrack::~Conntrack() {
  mnl_socket_close(socket_);
  if (count_fd_ >= 0) ::close(count_fd_);
  if (buckets_fd_ >= 0) ::close(buckets_fd_);
}

int Conntrack::fd() const { return mnl_socket_get_fd(socket_); }

// Compares estimated times. With 100 entries and 65536 buckets a dump costs 300,000 + 3,276,800
// ns, so up to 447 keys are queried one by one and 448 lead to a dump. An unreadable count also
// leads to a dump.
bool Conntrack::queryCheaperThanDump(std::size_t keys) const {
  const auto count = readCount(count_fd_);
  const auto buckets = readCount(buckets_fd_);
  if (!count || !buckets) return false;
  return keys * kQueryNs <= *count * kDumpedEntryNs + *buckets * kBucketNs;
}

// Fills buffer_ without taking mutex_, though the queries use that buffer too; the follower is
// given one Conntrack for events and another for queries.
nolt_shared::Result<std::vector<ConntrackEntry>, std::string> Conntrack::readEvents(int timeout_ms) {
  const ssize_t n = receiveDatagram(mnl_socket_get_fd(socket_), buffer_, timeout_ms);
  if (n < 0) return err(std::string(std::strerror(errno)));
  return parseConntrackDatagram({buffer_.data(), static_cast<std::size_t>(n)}).entries;
}

nolt_shared::Result<std::vector<ConntrackEntry>, int> Conntrack::request(std::uint16_t type, std::uint16_t flags,
                                                                         const FlowKey* key,
                                                                         std::optional<std::uint32_t> mark) {
  // Held until the last reply is read: another request in between would share buffer_ and could
  // take this one's answers off the socket.
  std::lock_guard lock(mutex_);
  alignas(nlmsghdr) char buf[kRequestBuffer] = {};
  const nlmsghdr* nlh = putRequest(buf, type, flags, sequence_++, key, mark);
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return err(errno);
  std::vector<ConntrackEntry> entries;
  for (int i = 0; i < kMaxReplyDatagrams; ++i) {
    const ssize_t n = receiveReply(mnl_socket_get_fd(socket_), buffer_, kReplyWaitMs);
    if (n < 0) return err(errno);
    ConntrackReplies r = parseConntrackDatagram({buffer_.data(), static_cast<std::size_t>(n)});
    // Entries beyond the limit are dropped, but reading goes on to the end of the dump, so its
    // remaining datagrams are not left for the next request.
    for (auto& e : r.entries)
      if (entries.size() < kMaxDumpEntries) entries.push_back(std::move(e));
    // Tested before `done`, because an error sets both and would otherwise pass for an empty
    // success.
    if (r.error != 0) return err(r.error);
    if (r.done) return entries;
  }
  return entries;
}

std::optional<ConntrackEntry> Conntrack::get(const FlowKey& key) {
  // The acknowledgement gives request() its end marker. A single entry comes without one, and the
  // loop would go on waiting for another datagram.
  auto r = request(IPCTNL_MSG_CT_GET, NLM_F_ACK, &key, std::nullopt);
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

nolt_shared::Result<std::vector<ConntrackEntry>, std::string> Conntrack::dump() {
  // A dump needs no acknowledgement, as the kernel closes it with a message of its own that sets
  // `done`.
  auto r = request(IPCTNL_MSG_CT_GET, NLM_F_DUMP, nullptr, std::nullopt);
  if (!r) return err("conntrack dump failed: " + std::string(std::strerror(r.error())));
  return std::move(*r);
}

nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> Conntrack::find(
    std::span<const FlowKey> keys) {
  if (keys.empty()) return std::vector<std::optional<ConntrackEntry>>{};
  // Takes no lock here: both ways lock mutex_ themselves, and it cannot be taken twice by one
  // thread.
  return queryCheaperThanDump(keys.size()) ? getEach(keys) : findInDump(keys);
}

nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> Conntrack::findInDump(
    std::span<const FlowKey> keys) {
  auto all = dump();
  if (!all) return err(all.error());
  std::unordered_map<FlowKey, std::size_t, FlowKeyHash> wanted;
  wanted.reserve(keys.size());
  // A repeated key keeps its first index, as emplace() does not overwrite. For the keys A, B, A
  // the map holds A at 0 and B at 1.
  for (std::size_t i = 0; i < keys.size(); ++i) wanted.emplace(keys[i], i);
  std::vector<std::optional<ConntrackEntry>> found(keys.size());
  // An entry does not say which end is this host, so it is looked up both as outbound and as
  // inbound.
  for (auto& e : *all)
    for (const bool inbound : {false, true})
      if (const auto it = wanted.find(e.keyAs(inbound)); it != wanted.end()) found[it->second] = e;
  // In the A, B, A example, slot 2 is still empty here and copies slot 0. A key without an entry
  // copies its own empty slot and stays empty.
  for (std::size_t i = 0; i < keys.size(); ++i)  // the same key twice
    if (!found[i]) found[i] = found[wanted[keys[i]]];
  return found;
}

nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> Conntrack::getEach(
    std::span<const FlowKey> keys) {
  // Covers all batches, so the sequence numbers of each are consecutive. get() and dump() must not
  // be called from here, as they take the same lock.
  std::lock_guard lock(mutex_);
  std::vector<std::optional<ConntrackEntry>> found(keys.size());
  alignas(nlmsghdr) std::array<char, kQueriesPerDatagram * kQueryBytes> buf;
  // Goes through the keys in batches and reads each batch's answers before sending the next: 40
  // keys go out as 16, 16 and 8.
  for (std::size_t at = 0; at < keys.size(); at += kQueriesPerDatagram) {
    const std::size_t n = std::min(kQueriesPerDatagram, keys.size() - at);
    const std::uint32_t first = sequence_;
    buf.fill(0);
    std::size_t length = 0;
    // No acknowledgement asked: each query gets one answer, its entry or an error.
    for (std::size_t i = 0; i < n; ++i) {
      const nlmsghdr* nlh =
          putRequest(buf.data() + length, IPCTNL_MSG_CT_GET, 0, sequence_++, &keys[at + i], std::nullopt);
      // Messages packed in one datagram must each start on a 4-byte boundary, so the length is
      // rounded up before the next one is placed.
      length += NLMSG_ALIGN(nlh->nlmsg_len);
    }
    if (mnl_socket_sendto(socket_, buf.data(), length) < 0)
      return err("conntrack query failed: " + std::string(std::strerror(errno)));
    std::array<bool, kQueriesPerDatagram> answered{};
    std::size_t answers = 0;
    // Answers of an earlier request that timed out may come first; bounded.
    for (int reads = 0; answers < n; ++reads) {
      if (reads >= kMaxReplyDatagrams) return err(std::string("conntrack query: too many stray answers"));
      const ssize_t got = receiveReply(mnl_socket_get_fd(socket_), buffer_, kReplyWaitMs);
      if (got < 0) return err("conntrack query failed: " + std::string(std::strerror(errno)));
      const ConntrackReplies r = parseConntrackDatagram({buffer_.data(), static_cast<std::size_t>(got)});
      // Turns a reply's sequence number into its place in the batch, or nothing when it is a stray
      // or a second answer, so that `answers` counts each query once.
      const auto take = [&](std::uint32_t sequence) -> std::optional<std::size_t> {
        // Unsigned arithmetic sorts out old replies: with `first` at 100, sequence 103 gives 3,
        // while 98 wraps to 4294967294 and fails the range test. It also holds when sequence_
        // itself wraps.
        const std::uint32_t i = sequence - first;
        if (i >= n || answered[i]) return std::nullopt;
        answered[i] = true;
        ++answers;
        return i;
      };
      // The entry must also give the same key back when seen from that key's side. One that does
      // not still counts as answered, but its slot stays empty.
      for (const auto& e : r.entries)
        if (const auto i = take(e.sequence); i && e.keyAs(keys[at + *i].inbound) == keys[at + *i]) found[at + *i] = e;
      // An error answers one key: the kernel has no entry of it it could find.
      if (r.done) (void)take(r.error_sequence);
    }
  }
  return found;
}

// Setting a mark replaces the whole value, so the current one is read first and the bits are
// added: 0x1 with 0x4 becomes 0x5.
bool Conntrack::addMark(const FlowKey& key, std::uint32_t bits) {
  const auto current = get(key);
  if (!current) return false;
  // Without the create flag this message only changes an existing entry. If the entry vanished
  // after get(), the kernel reports an error and the result is false.
  return request(IPCTNL_MSG_CT_NEW, NLM_F_ACK, &key, current->mark | bits).ok();
}

bool Conntrack::remove(const FlowKey& key) { return request(IPCTNL_MSG_CT_DELETE, NLM_F_ACK, &key, std::nullopt).ok(); }

ConntrackAccounting::ConntrackAccounting() {
  fd_ = ::open(kAcctPath, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  char c = 0;
  // The old setting must be read before the write below replaces it. When the read fails,
  // previous_ stays empty and the destructor restores nothing.
  if (::pread(fd_, &c, 1, 0) == 1) previous_ = c;
  // True only if the kernel took the write, whatever the setting was before.
  enabled_ = ::pwrite(fd_, "1", 1, 0) == 1;
}

ConntrackAccounting::~ConntrackAccounting() {
  if (fd_ < 0) return;
  // Writes back only a known value other than '1'; if accounting was already on, there is nothing
  // to undo.
  if (previous_ && *previous_ != '1') (void)!::pwrite(fd_, &*previous_, 1, 0);
  ::close(fd_);
}

}  // namespace nolt_extension
