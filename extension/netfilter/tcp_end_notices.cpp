/*
 * Turns the kernel's notices of destroyed sockets into ends of tracked flows. open() joins the
 * netlink groups, start() runs read() on a thread, and each datagram is parsed into sockets that
 * go to one of two sinks by protocol. endFlowOfSocket() matches such a TCP socket to its flow and
 * hands the final payload to the follower. The sinks and the buffer are used by the reader without
 * a lock, so they are set before the thread starts.
 */
#include "extension/netfilter/tcp_end_notices.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "extension/netfilter/conntrack_follower.h"
#include "extension/netfilter/filter_log.h"
#include "extension/netfilter/payload_counts.h"
#include "extension/netfilter/tracked_flows.h"
#include "platform/sockets/diag_replies.h"

namespace nolt_extension {
namespace {

using nolt_shared::err;

// When the last ACK of an accepted connection's handshake and its first data
// are taken in at once on two processors, the kernel makes a socket of each
// and destroys the one that came second, which carried nothing; the other
// goes on as the connection's.
bool lostTheRaceToBeAccepted(const DiagSocket& socket, const FlowKey& key, const SocketEndLookups& lookups) {
  if (!key.inbound || socket.state != kTcpClose || socket.bytes->acked != 0 || socket.bytes->received != 0)
    return false;
  if (!lookups.socket_of) return false;
  // The connection lives on only if a different socket, by its cookie, has exactly these ends and
  // is neither closed nor in TIME_WAIT. The ends are compared because the look-up may answer with
  // a socket that is not this connection's, such as a listener.
  const auto now = lookups.socket_of(key);
  return now && now->local == key.local && now->remote == key.remote && now->state != kTcpTimeWait &&
         now->state != kTcpClose && now->cookie != socket.cookie;
}

}  // namespace

std::vector<SocketEnd> parseSocketEndNotices(std::span<const std::uint8_t> datagram) {
  std::vector<SocketEnd> ends;
  (void)nolt_platform::readDiagReplies(datagram, std::nullopt, [&](const nolt_platform::DiagMessage& m) {
    DiagSocket s = diagSocketOf(m);
    s.local.address = unmappedAddress(s.local.address);
    s.remote.address = unmappedAddress(s.remote.address);
    ends.push_back({nolt_platform::diagProtocol(m).value_or(0), std::move(s)});
  });
  return ends;
}

std::vector<DiagSocket> parseTcpEndNotices(std::span<const std::uint8_t> datagram) {
  std::vector<DiagSocket> sockets;
  for (SocketEnd& end : parseSocketEndNotices(datagram))
    if (end.protocol != IPPROTO_UDP) sockets.push_back(std::move(end.socket));
  return sockets;
}

void endFlowOfSocket(const DiagSocket& socket, TrackedFlows& flows, ConntrackFollower& follower,
                     const SocketEndLookups& lookups) {
  // Without counts there is no final payload to report, so the flow is left as it is.
  if (!socket.bytes) return;
  // A notice does not say who opened the connection, so both directions are tried; the first
  // tracked flow found settles it.
  for (const bool inbound : {false, true}) {
    const FlowKey key{kProtoTcp, socket.local, socket.remote, inbound};
    const auto flow = flows.find(key);
    if (!flow) continue;
    if (!flows.inspect(flow, [](const TrackedFlow& f) { return f.state == FlowState::allowed; })) return;
    if (lostTheRaceToBeAccepted(socket, key, lookups)) return;
    // The notice comes moments after the socket's last packet, so tracking
    // has seen the peer's FIN by now if the socket took it in. A socket
    // destroyed waiting for that FIN (left to the kernel's time-wait) did not.
    const bool fins = lookups.both_fins_passed && lookups.both_fins_passed(key);
    const PayloadCounts p = tcpPayload(*socket.bytes, inbound, fins);
    follower.ended(flow, p.sent, p.received);
    return;
  }
}

nolt_shared::Result<std::unique_ptr<TcpEndNotices>, std::string> TcpEndNotices::open(bool tcp) {
  std::unique_ptr<Conntrack> tracking;
  if (tcp) {
    auto opened = Conntrack::open(false);
    if (!opened) return err(opened.error());
    tracking = std::move(*opened);
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return err("cannot open a socket-diagnostics socket: " + std::string(std::strerror(errno)));
  // Owns the descriptor from here on, so the error return after a failed bind closes it too.
  std::unique_ptr<TcpEndNotices> notices(new TcpEndNotices(fd, std::move(tracking)));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // nl_groups is a bit mask in which group n is bit n - 1. The UDP groups 2 and 4 give 2 | 8 = 10,
  // and adding the TCP groups 1 and 3 gives 15.
  address.nl_groups = (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
  if (tcp) address.nl_groups |= (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_TCP_DESTROY - 1));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return err("the kernel sends no notices of destroyed sockets: " + std::string(std::strerror(errno)));
  const int size = kTcpEndNoticeBufferBytes;
  // SO_RCVBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN; the plain option is
  // capped by that limit. A smaller buffer only loses notices sooner, so a failure here is not an
  // error.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  notices->buffer_.resize(nolt_platform::kDiagDatagramBytes);
  return notices;
}

TcpEndNotices::TcpEndNotices(int fd, std::unique_ptr<Conntrack> tracking) : fd_(fd), tracking_(std::move(tracking)) {}

TcpEndNotices::~TcpEndNotices() {
  // The reader still uses fd_, so it must be gone before the close. This waits until the reader
  // ends, so raise the stop before destroying the object.
  join();
  ::close(fd_);
}

void TcpEndNotices::start(const StopSignal& stop, Sink sink, Sink datagrams) {
  sink_ = std::move(sink);
  datagrams_ = std::move(datagrams);
  // Keeps a reference to the stop, not a copy.
  reader_ = std::thread([this, &stop] { read(stop); });
}

void TcpEndNotices::join() {
  if (reader_.joinable()) reader_.join();
}

void TcpEndNotices::read(const StopSignal& stop) {
  bool overrun_logged = false;
  const auto ended = runReader(fd_, stop, false, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      // Nothing to read after all, or interrupted: go back to the wait, where a stop is noticed as
      // well.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReaderStep::more;
      // Notices lost to a full buffer: those flows end by the follower's rounds.
      if (errno == ENOBUFS) {
        // Logged once per reader run, however often the buffer overflows.
        if (!std::exchange(overrun_logged, true))
          logFilter(nolt_platform::LogLevel::notice,
                    "Notices of closed TCP sockets were lost; their flows are ended by connection tracking");
        return ReaderStep::more;
      }
      return err(std::string(std::strerror(errno)));
    }
    // The chosen sink is bound by reference and tested first, so sockets of a kind with an empty
    // sink are dropped.
    for (const SocketEnd& end : parseSocketEndNotices({buffer_.data(), static_cast<std::size_t>(n)}))
      if (const Sink& to = end.protocol == IPPROTO_UDP ? datagrams_ : sink_) to(end.socket);
    return ReaderStep::more;
  });
  if (!ended)
    logFilter(nolt_platform::LogLevel::error, "Notices of closed TCP sockets failed: " + ended.error().message);
}

}  // namespace nolt_extension
