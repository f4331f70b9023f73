#include "extension/netfilter/conntrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}

namespace nolt_extension {
namespace {

using nolt_shared::err;
using nolt_shared::IpAddress;

constexpr std::size_t kEventBuffer = 256 * 1024;
constexpr const char* kAcctPath = "/proc/sys/net/netfilter/nf_conntrack_acct";

struct CtDeleter {
  void operator()(nf_conntrack* ct) const { nfct_destroy(ct); }
};
using Ct = std::unique_ptr<nf_conntrack, CtDeleter>;

Endpoint endpointOf(const nf_conntrack* ct, bool v4, bool source) {
  Endpoint e;
  if (v4) {
    const std::uint32_t a = nfct_get_attr_u32(ct, source ? ATTR_ORIG_IPV4_SRC : ATTR_ORIG_IPV4_DST);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a, 4);
    e.address = IpAddress::v4(b);
  } else {
    const void* a = nfct_get_attr(ct, source ? ATTR_ORIG_IPV6_SRC : ATTR_ORIG_IPV6_DST);
    std::array<std::uint8_t, 16> b{};
    if (a != nullptr) std::memcpy(b.data(), a, 16);
    e.address = IpAddress::v6(b);
  }
  e.port = ntohs(nfct_get_attr_u16(ct, source ? ATTR_ORIG_PORT_SRC : ATTR_ORIG_PORT_DST));
  return e;
}

std::optional<ConntrackEntry> entryOf(const nf_conntrack* ct, ConntrackEntry::Event event) {
  if (!nfct_attr_is_set(ct, ATTR_ORIG_L3PROTO) || !nfct_attr_is_set(ct, ATTR_ORIG_L4PROTO)) return std::nullopt;
  const std::uint8_t l3 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
  if (l3 != AF_INET && l3 != AF_INET6) return std::nullopt;
  ConntrackEntry e;
  e.event = event;
  e.protocol = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
  e.orig_source = endpointOf(ct, l3 == AF_INET, true);
  e.orig_destination = endpointOf(ct, l3 == AF_INET, false);
  if (nfct_attr_is_set(ct, ATTR_TCP_STATE)) e.tcp_state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
  e.has_counters = nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0;
  e.orig_bytes = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
  e.reply_bytes = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
  e.mark = nfct_get_attr_u32(ct, ATTR_MARK);
  return e;
}

// The tuple of `key`'s entry, as the first packet's sender sees it.
Ct tupleOf(const FlowKey& key) {
  Ct ct(nfct_new());
  if (!ct) return ct;
  const Endpoint& src = key.inbound ? key.remote : key.local;
  const Endpoint& dst = key.inbound ? key.local : key.remote;
  if (src.address.is_v4()) {
    nfct_set_attr_u8(ct.get(), ATTR_L3PROTO, AF_INET);
    std::uint32_t s, d;
    std::memcpy(&s, src.address.bytes().data(), 4);
    std::memcpy(&d, dst.address.bytes().data(), 4);
    nfct_set_attr_u32(ct.get(), ATTR_IPV4_SRC, s);
    nfct_set_attr_u32(ct.get(), ATTR_IPV4_DST, d);
  } else {
    nfct_set_attr_u8(ct.get(), ATTR_L3PROTO, AF_INET6);
    nfct_set_attr(ct.get(), ATTR_IPV6_SRC, src.address.bytes().data());
    nfct_set_attr(ct.get(), ATTR_IPV6_DST, dst.address.bytes().data());
  }
  nfct_set_attr_u8(ct.get(), ATTR_L4PROTO, key.protocol);
  nfct_set_attr_u16(ct.get(), ATTR_PORT_SRC, htons(src.port));
  nfct_set_attr_u16(ct.get(), ATTR_PORT_DST, htons(dst.port));
  return ct;
}

struct Collect {
  std::vector<ConntrackEntry> entries;
};

int collect(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto* c = static_cast<Collect*>(data);
  if (c->entries.size() >= kMaxDumpEntries) return NFCT_CB_STOP;
  if (auto e = entryOf(ct, ConntrackEntry::Event::update)) c->entries.push_back(*e);
  return NFCT_CB_CONTINUE;
}

}  // namespace

FlowKey ConntrackEntry::keyAs(bool inbound) const {
  return inbound ? FlowKey{protocol, orig_destination, orig_source, true}
                 : FlowKey{protocol, orig_source, orig_destination, false};
}

bool ConntrackEntry::ended() const {
  if (event == Event::destroyed) return true;
  return protocol == kProtoTcp && tcp_state && (*tcp_state == kCtTcpTimeWait || *tcp_state == kCtTcpClose);
}

std::vector<ConntrackEntry> parseConntrackDatagram(std::span<const std::uint8_t> datagram) {
  std::vector<ConntrackEntry> out;
  std::vector<std::uint8_t> aligned(datagram.begin(), datagram.end());
  int left = static_cast<int>(aligned.size());
  Ct ct(nfct_new());
  if (!ct) return out;
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(aligned.data()); mnl_nlmsg_ok(nlh, left);
       nlh = mnl_nlmsg_next(nlh, &left)) {
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK) continue;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) continue;
    const int type = nlh->nlmsg_type & 0xFF;
    ConntrackEntry::Event event = ConntrackEntry::Event::update;
    if (type == IPCTNL_MSG_CT_DELETE)
      event = ConntrackEntry::Event::destroyed;
    else if (type != IPCTNL_MSG_CT_NEW)
      continue;
    else if (nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL))
      event = ConntrackEntry::Event::created;
    Ct one(nfct_new());
    if (!one || nfct_nlmsg_parse(nlh, one.get()) < 0) continue;
    if (auto e = entryOf(one.get(), event)) out.push_back(*e);
  }
  return out;
}

nolt_shared::Result<std::unique_ptr<Conntrack>, std::string> Conntrack::open(bool events) {
  const unsigned groups = events ? (NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY) : 0;
  nfct_handle* h = nfct_open(CONNTRACK, groups);
  if (h == nullptr) return err("cannot open a conntrack socket: " + std::string(std::strerror(errno)));
  std::unique_ptr<Conntrack> c(new Conntrack(h));
  c->buffer_.resize(kEventBuffer);
  if (events) {
    ::fcntl(nfct_fd(h), F_SETFD, FD_CLOEXEC);
    const int size = static_cast<int>(kEventBuffer * 8);
    ::setsockopt(nfct_fd(h), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return c;
}

Conntrack::~Conntrack() { nfct_close(handle_); }

nolt_shared::Result<std::vector<ConntrackEntry>, std::string> Conntrack::readEvents(int timeout_ms) {
  pollfd p{nfct_fd(handle_), POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return err(std::string(std::strerror(errno)));
  if (ready <= 0) return std::vector<ConntrackEntry>{};
  const ssize_t n = ::recv(nfct_fd(handle_), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) return std::vector<ConntrackEntry>{};
    return err(std::string(std::strerror(errno)));
  }
  return parseConntrackDatagram({buffer_.data(), static_cast<std::size_t>(n)});
}

std::optional<ConntrackEntry> Conntrack::get(const FlowKey& key) {
  Ct ct = tupleOf(key);
  if (!ct) return std::nullopt;
  std::lock_guard lock(mutex_);
  Collect c;
  nfct_callback_register(handle_, NFCT_T_ALL, collect, &c);
  const int rc = nfct_query(handle_, NFCT_Q_GET, ct.get());
  nfct_callback_unregister(handle_);
  if (rc < 0 || c.entries.empty()) return std::nullopt;
  return c.entries.front();
}

nolt_shared::Result<std::vector<ConntrackEntry>, std::string> Conntrack::dump() {
  std::lock_guard lock(mutex_);
  Collect c;
  nfct_callback_register(handle_, NFCT_T_ALL, collect, &c);
  std::uint32_t family = AF_UNSPEC;
  const int rc = nfct_query(handle_, NFCT_Q_DUMP, &family);
  nfct_callback_unregister(handle_);
  if (rc < 0) return err("conntrack dump failed: " + std::string(std::strerror(errno)));
  return std::move(c.entries);
}

bool Conntrack::addMark(const FlowKey& key, std::uint32_t bits) {
  const auto current = get(key);
  if (!current) return false;
  Ct ct = tupleOf(key);
  if (!ct) return false;
  nfct_set_attr_u32(ct.get(), ATTR_MARK, current->mark | bits);
  std::lock_guard lock(mutex_);
  return nfct_query(handle_, NFCT_Q_UPDATE, ct.get()) == 0;
}

ConntrackAccounting::ConntrackAccounting() {
  fd_ = ::open(kAcctPath, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  char c = 0;
  if (::pread(fd_, &c, 1, 0) == 1) previous_ = c;
  enabled_ = ::pwrite(fd_, "1", 1, 0) == 1;
}

ConntrackAccounting::~ConntrackAccounting() {
  if (fd_ < 0) return;
  if (previous_ && *previous_ != '1') (void)!::pwrite(fd_, &*previous_, 1, 0);
  ::close(fd_);
}

}  // namespace nolt_extension
