#pragma once

// The kernel's notices of TCP and UDP sockets destroyed in the filter's
// network namespace (socket diagnostics' destroy groups), a TCP one's with
// the socket's final counts: where no kernel program posts a flow's end,
// they give a closed socket's payload, which can no longer be asked for,
// and end a datagram socket's flows when it closes. The socket
// lives in the namespace of the thread that opens it and needs
// CAP_NET_ADMIN there, as its connection-tracking socket does. Thread-safety: one reader thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/reader_wake.h"
#include "extension/attribution/socket_diag.h"
#include "shared/base/result.h"

namespace nolt_extension {

// What the kernel may keep of notices not read yet; past it notices are
// lost, and those flows' ends are found by the follower's rounds instead.
inline constexpr int kTcpEndNoticeBufferBytes = 4 << 20;

// A destroyed socket as its notice names it.
struct SocketEnd {
  std::uint8_t protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP; 0 when the notice does not say
  DiagSocket socket;
};

// The destroyed sockets one datagram of notices names, TCP ones with their
// counts, an IPv4-mapped end read as the IPv4 address it maps. Pure; every
// message and attribute is bounded by the datagram.
std::vector<SocketEnd> parseSocketEndNotices(std::span<const std::uint8_t> datagram);
// Those of them that are not datagram sockets.
std::vector<DiagSocket> parseTcpEndNotices(std::span<const std::uint8_t> datagram);

class ConntrackFollower;
class TrackedFlows;

// What the end of a destroyed socket's flow is read with.
struct SocketEndLookups {
  // Whether tracking saw both ends' FINs on the flow's ends: the socket's
  // received count then takes in the peer's.
  std::function<bool(const FlowKey&)> both_fins_passed;
  // The TCP socket of the flow's ends now, if any.
  std::function<std::optional<DiagSocket>(const FlowKey&)> socket_of;
};

// Ends the followed flow of a destroyed socket with the socket's final
// payload. A flow still waiting for its verdict, or dropped, is left to the
// follower, and so is an accepted connection whose notice is of a socket
// that never was its own (see the definition).
void endFlowOfSocket(const DiagSocket& socket, TrackedFlows& flows, ConntrackFollower& follower,
                     const SocketEndLookups& lookups);

class TcpEndNotices {
 public:
  using Sink = std::function<void(const DiagSocket&)>;

  // `tcp` false: datagram sockets' notices alone, and no connection
  // tracking socket, which could load tracking into the kernel.
  static nolt_shared::Result<std::unique_ptr<TcpEndNotices>, std::string> open(bool tcp = true);
  ~TcpEndNotices();
  TcpEndNotices(const TcpEndNotices&) = delete;
  TcpEndNotices& operator=(const TcpEndNotices&) = delete;

  // Starts the reader: `sink` gets each destroyed TCP socket and `datagrams`
  // each UDP one (either may be empty), on the reader's thread, until
  // `stop` is raised; the signal outlives join().
  void start(const StopSignal& stop, Sink sink, Sink datagrams);
  void join();
  // Connection tracking's queries for the reader alone: one shared with the
  // follower's rounds would hold each notice back while a round asks for
  // thousands of entries, past the round that ends the flow without it.
  // Opened with `tcp` only.
  Conntrack& tracking() { return *tracking_; }

 private:
  TcpEndNotices(int fd, std::unique_ptr<Conntrack> tracking);
  void read(const StopSignal& stop);

  int fd_;
  std::unique_ptr<Conntrack> tracking_;
  Sink sink_, datagrams_;
  std::vector<std::uint8_t> buffer_;
  std::thread reader_;
};

}  // namespace nolt_extension
