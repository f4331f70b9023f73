#include "extension/netfilter/nf_queue.h"

#include "extension/netfilter/netlink_messages.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace nolt_extension {
namespace {

using nolt_shared::err;

// Room for one request or verdict message.
constexpr std::size_t kMessageBuffer = 8192;
constexpr std::size_t kReceiveBuffer = kWholePacketCopyBytes + kMessageBuffer;
// Room for one verdict message (header, verdict attribute) in a batch.
constexpr std::size_t kVerdictMessageBytes = 64;
// The socket holds what the queue may: packets beyond its buffer would be
// dropped long before the queue is full.
constexpr int kSocketBufferBytes = 8 << 20;
// Datagrams read while waiting for the kernel's acknowledgement of a request.
constexpr int kMaxAckWaitDatagrams = 64;
constexpr int kAckWaitMs = 2000;

std::optional<std::uint32_t> attrU32(const nlattr* attr) {
  if (attr == nullptr || mnl_attr_get_payload_len(attr) < sizeof(std::uint32_t)) return std::nullopt;
  return ntohl(mnl_attr_get_u32(attr));
}

std::optional<std::uint32_t> conntrackId(const nlattr* ct) {
  if (ct == nullptr) return std::nullopt;
  std::optional<std::uint32_t> id;
  const int rc = mnl_attr_parse_nested(
      ct,
      [](const nlattr* a, void* data) -> int {
        if (mnl_attr_get_type(a) == CTA_ID && mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
          *static_cast<std::optional<std::uint32_t>*>(data) = ntohl(mnl_attr_get_u32(a));
        return MNL_CB_OK;
      },
      &id);
  return rc == MNL_CB_ERROR ? std::nullopt : id;
}

// Fills `p` from one packet message, reusing its payload's storage; false
// when the message cannot be read (then `p` holds nothing of use).
bool parsePacketMessage(const nlmsghdr* nlh, QueuedPacket& p) {
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0) return false;
  const nlattr* hdr_attr = attr[NFQA_PACKET_HDR];
  if (hdr_attr == nullptr || mnl_attr_get_payload_len(hdr_attr) < sizeof(nfqnl_msg_packet_hdr)) return false;
  nfqnl_msg_packet_hdr hdr;
  std::memcpy(&hdr, mnl_attr_get_payload(hdr_attr), sizeof hdr);
  p.packet_id = ntohl(hdr.packet_id);
  p.hook = hdr.hook;
  if (const nlattr* payload = attr[NFQA_PAYLOAD]) {
    const auto* data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload));
    p.payload.assign(data, data + mnl_attr_get_payload_len(payload));
  } else {
    p.payload.clear();
  }
  p.uid = attrU32(attr[NFQA_UID]);
  p.gid = attrU32(attr[NFQA_GID]);
  p.conntrack_id = conntrackId(attr[NFQA_CT]);
  p.interface = attrU32(attr[p.hook == kHookLocalIn ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV]).value_or(0);
  return true;
}

bool isPacketMessage(const nlmsghdr* nlh) {
  return (nlh->nlmsg_type >> 8) == NFNL_SUBSYS_QUEUE && (nlh->nlmsg_type & 0xFF) == NFQNL_MSG_PACKET;
}

}  // namespace

QueueBatch parseQueueDatagram(std::span<const std::uint8_t> datagram) {
  QueueBatch batch;
  parseQueueDatagramInto(datagram, batch);
  return batch;
}

void parseQueueDatagramInto(std::span<const std::uint8_t> datagram, QueueBatch& batch) {
  // The packets already there lend their payloads' storage: a reader that
  // reads one datagram after another allocates nothing once warm.
  std::size_t used = 0;
  batch.malformed = 0;
  forEachNetlinkMessage(datagram, [&](const nlmsghdr* nlh) {
    if (!isPacketMessage(nlh)) return;
    if (used == batch.packets.size()) batch.packets.emplace_back();
    if (parsePacketMessage(nlh, batch.packets[used])) ++used;
    else ++batch.malformed;
  });
  batch.packets.resize(used);
}

NfQueue::NfQueue(mnl_socket* socket, std::uint16_t queue_num)
    : socket_(socket), queue_num_(queue_num), buffer_(kReceiveBuffer) {}

NfQueue::~NfQueue() {
  // Closing unbinds the queue; with --queue-bypass its rules then let packets pass.
  mnl_socket_close(socket_);
}

nolt_shared::Result<std::unique_ptr<NfQueue>, std::string> NfQueue::open(std::uint16_t queue_num,
                                                                         std::uint32_t copy_bytes,
                                                                         std::uint32_t max_length) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) return err("cannot open a netfilter socket: " + std::string(std::strerror(errno)));
  std::unique_ptr<NfQueue> queue(new NfQueue(socket, queue_num));
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0)
    return err("cannot bind the netfilter socket: " + std::string(std::strerror(errno)));
  queue->portid_ = mnl_socket_get_portid(socket);
  const int on = 1;
  mnl_socket_setsockopt(socket, NETLINK_NO_ENOBUFS, const_cast<int*>(&on), sizeof on);
  // A blocking receive gives up after this, so waiting threads see a stop.
  const timeval wait{kReceiveIntoWaitMs / 1000, (kReceiveIntoWaitMs % 1000) * 1000};
  if (::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return err("cannot set the netfilter socket's receive timeout: " + std::string(std::strerror(errno)));
  // Best effort: without CAP_NET_ADMIN the default buffer stays.
  ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  if (auto r = queue->configure(copy_bytes, max_length); !r) return err(r.error());
  return queue;
}

nolt_shared::Result<void, std::string> NfQueue::configure(std::uint32_t copy_bytes, std::uint32_t max_length) {
  std::vector<char> bind(kMessageBuffer);
  nlmsghdr* nlh = nfq_nlmsg_put(bind.data(), NFQNL_MSG_CONFIG, queue_num_);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
  if (auto r = request(bind); !r) return err("cannot bind queue " + std::to_string(queue_num_) + ": " + r.error());

  // Kernels built without the conntrack glue refuse the conntrack flag; the
  // flow is then known by its addresses and ports alone.
  // Never fail-open: a full queue drops what it cannot hold (its senders try
  // again), or one user's flood would let every user's flows pass unjudged.
  const std::uint32_t base = NFQA_CFG_F_UID_GID;
  for (const std::uint32_t flags : {base | NFQA_CFG_F_CONNTRACK, base}) {
    std::vector<char> params(kMessageBuffer);
    nlh = nfq_nlmsg_put(params.data(), NFQNL_MSG_CONFIG, queue_num_);
    // A copy range of 0 would ask for whole packets.
    nfq_nlmsg_cfg_put_params(nlh, copy_bytes == kNoCopyBytes ? NFQNL_COPY_META : NFQNL_COPY_PACKET,
                             static_cast<int>(copy_bytes));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, max_length);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags | NFQA_CFG_F_FAIL_OPEN));
    auto r = request(params);
    if (r) {
      conntrack_attached_ = (flags & NFQA_CFG_F_CONNTRACK) != 0;
      return {};
    }
    if (r.error() != std::strerror(EOPNOTSUPP) || flags == base)
      return err("cannot configure queue " + std::to_string(queue_num_) + ": " + r.error());
  }
  return {};
}

nolt_shared::Result<void, std::string> NfQueue::request(std::vector<char>& message) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(message.data());
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = sequence_++;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return err(std::string(std::strerror(errno)));
  for (int i = 0; i < kMaxAckWaitDatagrams; ++i) {
    pollfd pfd{mnl_socket_get_fd(socket_), POLLIN, 0};
    if (::poll(&pfd, 1, kAckWaitMs) <= 0) return err(std::string("no answer from the kernel"));
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) return err(std::string(std::strerror(errno)));
    std::optional<int> answer;
    forEachNetlinkMessage({buffer_.data(), static_cast<std::size_t>(n)}, [&](const nlmsghdr* m) {
      if (m->nlmsg_type == NLMSG_ERROR && m->nlmsg_seq == nlh->nlmsg_seq &&
          mnl_nlmsg_get_payload_len(m) >= sizeof(nlmsgerr))
        answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m))->error;
    });
    if (answer) {
      if (*answer == 0) return {};
      return err(std::string(std::strerror(netlinkErrno(*answer))));
    }
    // Packets that arrived before the answer must not wait for a verdict
    // forever, nor pass unjudged: a blocked flow would get through a restart.
    // Their senders try again (a SYN after a second) and are judged then.
    for (const auto& p : parseQueueDatagram({buffer_.data(), static_cast<std::size_t>(n)}).packets)
      verdict(p.packet_id, Verdict::drop);
  }
  return err(std::string("no answer from the kernel"));
}

nolt_shared::Result<QueueBatch, std::string> NfQueue::receive(int timeout_ms) {
  const ssize_t n = receiveDatagram(mnl_socket_get_fd(socket_), buffer_, timeout_ms);
  if (n < 0) return err(std::string(std::strerror(errno)));
  return parseQueueDatagram({buffer_.data(), static_cast<std::size_t>(n)});
}

nolt_shared::Result<QueueBatch, std::string> NfQueue::receiveInto(std::span<std::uint8_t> buffer, bool wait) {
  QueueBatch batch;
  if (auto r = receiveInto(buffer, batch, wait); !r) return err(r.error());
  return batch;
}

nolt_shared::Result<void, std::string> NfQueue::receiveInto(std::span<std::uint8_t> buffer, QueueBatch& batch,
                                                            bool wait) {
  // A blocking receive, not poll: poll would wake every waiting thread.
  const ssize_t n = ::recv(mnl_socket_get_fd(socket_), buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
  if (n < 0) {
    batch.packets.clear();
    batch.malformed = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) return {};
    return err(std::string(std::strerror(errno)));
  }
  parseQueueDatagramInto({buffer.data(), static_cast<std::size_t>(n)}, batch);
  return {};
}

bool NfQueue::wakeReceivers(std::size_t count) {
  // A control message asked with an acknowledgement is answered, and nothing
  // else done: the answer is one datagram to this socket with no packet in it.
  alignas(nlmsghdr) char buf[NLMSG_HDRLEN];
  std::lock_guard lock(send_mutex_);
  bool sent = true;
  for (std::size_t i = 0; i < count; ++i) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = NLMSG_NOOP;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) sent = false;
  }
  return sent;
}

int NfQueue::fd() const { return mnl_socket_get_fd(socket_); }

bool NfQueue::verdict(std::uint32_t packet_id, Verdict v) { return verdicts({&packet_id, 1}, v); }

bool NfQueue::verdicts(std::span<const std::uint32_t> packet_ids, Verdict v) {
  return sendVerdicts(packet_ids.size(), [&](std::size_t i) { return PacketVerdict{packet_ids[i], v}; });
}

bool NfQueue::verdicts(std::span<const PacketVerdict> given) {
  return sendVerdicts(given.size(), [&](std::size_t i) { return given[i]; });
}

template <typename Of>
bool NfQueue::sendVerdicts(std::size_t count, Of of) {
  // One datagram carries many verdict messages; the kernel reads them in turn.
  alignas(nlmsghdr) char buf[kMessageBuffer];
  std::lock_guard lock(send_mutex_);
  bool sent = true;
  std::size_t used = 0;
  const auto flush = [&] {
    if (used > 0 && mnl_socket_sendto(socket_, buf, used) < 0) sent = false;
    used = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const PacketVerdict v = of(i);
    if (kMessageBuffer - used < kVerdictMessageBytes) flush();
    nlmsghdr* nlh = nfq_nlmsg_put(buf + used, NFQNL_MSG_VERDICT, queue_num_);
    if (v.verdict == Verdict::drop && reject_mark_ != 0) {
      nfq_nlmsg_verdict_put(nlh, static_cast<int>(v.packet_id), NF_REPEAT);
      nfq_nlmsg_verdict_put_mark(nlh, reject_mark_);
    } else {
      nfq_nlmsg_verdict_put(nlh, static_cast<int>(v.packet_id), v.verdict == Verdict::accept ? NF_ACCEPT : NF_DROP);
    }
    used += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  flush();
  return sent;
}

}  // namespace nolt_extension
