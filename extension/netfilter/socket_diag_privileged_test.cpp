/*
 * Checks socket diagnostics against real sockets in a network namespace made for each test. The
 * sockets and the SocketDiag are opened inside runIn, because a socket belongs to the namespace
 * its thread is in when it is created; afterwards their descriptors work from the test's own
 * thread. Flow keys are built from the ports the kernel chose, and the answers are compared with
 * what fstat, SO_COOKIE and the sockets themselves say. Where the namespace or the diagnostics
 * cannot be had, a test is skipped rather than failed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <vector>

#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/socket_diag.h"
#include "extension/netfilter/socket_owner_cache.h"

namespace nolt_extension {
namespace {

using nolt_shared::IpAddress;

// Closes its descriptor at the end of scope. Each descriptor belongs in one Fd only, since a copy
// would close the same number again; the vectors of Fd below are sized once and never grow. A
// descriptor closed by hand must be replaced by -1 first.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the port in host order. Port 0 in a bind lets the kernel pick a free one, which
// localPort() then reads back.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Meant for IPv4 sockets; the port comes back in host order, and as 0 when the name cannot be
// read, since the address starts zeroed.
std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// For a socket, fstat gives the same inode number that its /proc descriptor link shows as
// "socket:[N]", so it can be compared with both the diagnostics and the owner cache.
std::uint64_t inodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// The cookie the kernel gives the socket, as it names it to hooks too.
std::optional<std::uint64_t> cookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return std::nullopt;
  return cookie;
}

const IpAddress kLoopback = *IpAddress::parse("127.0.0.1");

// A TCP socket listening on a loopback port of its own.
int listenOnLoopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  ::listen(fd, backlog);
  return fd;
}

TEST(SocketDiagPrivileged, FindsTheSocketAndTheProcessOfEachFlow) {
  std::string why;
  auto netns = testing::NetnsPair::make("diag", why);
  if (!netns) GTEST_SKIP() << why;
  Fd listener, client, udp, connected_udp;
  std::unique_ptr<SocketDiag> diag;
  testing::NetnsPair::runIn(netns->client(), [&] {
    auto d = SocketDiag::open();
    if (!d) {
      why = d.error();
      return;
    }
    diag = std::move(*d);
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    ::listen(listener.fd, 4);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(localPort(listener.fd));
    ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(udp.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    // Connecting a UDP socket sends nothing. It only fixes the peer and makes the kernel assign a
    // local port, so it does not matter that the port belongs to a TCP listener.
    connected_udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::connect(connected_udp.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  if (!diag) GTEST_SKIP() << "the kernel refused socket diagnostics: " << why;

  const std::uint16_t server_port = localPort(listener.fd);
  struct Case {
    const char* name;
    FlowKey key;
    int expected_fd;
  };
  // Each key is written from the filtered side's view: protocol, local end, remote end, inbound.
  // Remote port 1 in the listener's case has no connection behind it, as with a first SYN, so the
  // look-up has to fall back to the listening socket. The plain UDP socket has no peer, so its
  // remote port 53 is arbitrary.
  const Case cases[] = {
      {"outbound TCP: the connecting socket",
       {kProtoTcp, {kLoopback, localPort(client.fd)}, {kLoopback, server_port}, false},
       client.fd},
      {"inbound TCP from a new peer: the listener",
       {kProtoTcp, {kLoopback, server_port}, {kLoopback, 1}, true},
       listener.fd},
      {"UDP bound to the local end", {kProtoUdp, {kLoopback, localPort(udp.fd)}, {kLoopback, 53}, false}, udp.fd},
      {"connected UDP",
       {kProtoUdp, {kLoopback, localPort(connected_udp.fd)}, {kLoopback, server_port}, false},
       connected_udp.fd},
  };
  SocketOwnerCache owners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = diag->find(c.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, inodeOf(c.expected_fd));
    EXPECT_EQ(found->cookie, cookieOf(c.expected_fd));
    EXPECT_EQ(found->uid, ::geteuid());
    // This process holds all four sockets, so the cache, reading /proc, must name the test itself.
    EXPECT_EQ(owners.ownerOf(found->inode, found->uid), ::getpid());
  }
  EXPECT_FALSE(diag->find({kProtoUdp, {kLoopback, 1}, {kLoopback, 2}, false}));
}

TEST(SocketDiagPrivileged, DestroyingATcpSocketCutsItsConnection) {
  std::string why;
  auto netns = testing::NetnsPair::make("destroy", why);
  if (!netns) GTEST_SKIP() << why;
  Fd listener, client;
  std::unique_ptr<SocketDiag> diag;
  testing::NetnsPair::runIn(netns->client(), [&] {
    if (auto d = SocketDiag::open()) diag = std::move(*d);
    // The connection is never accepted: the kernel completes the handshake for a listener with
    // room in its backlog, so the client is connected all the same.
    listener.fd = listenOnLoopback(4);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(localPort(listener.fd));
    ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  if (!diag) GTEST_SKIP() << "the kernel refused socket diagnostics";
  const FlowKey key{kProtoTcp, {kLoopback, localPort(client.fd)}, {kLoopback, localPort(listener.fd)}, false};
  ASSERT_TRUE(diag->destroyTcp(key));
  // Waits up to two seconds for the socket to become readable. The recv must then fail: 0 would
  // mean an orderly close by the peer, while a destroyed socket reports an error.
  pollfd p{client.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char byte;
  EXPECT_LT(::recv(client.fd, &byte, 1, 0), 0);
  EXPECT_FALSE(diag->find(key));
}

// A round asks for many flows' counts at once: one listing answers them as
// each flow's own look-up would, a dual-stack socket's IPv4 flow included,
// and a flow whose socket is gone, or that is not TCP, finds nothing.
TEST(SocketDiagPrivileged, ManyFlowsCountsFromOneListingAreEachFlowsOwn) {
  std::string why;
  auto netns = testing::NetnsPair::make("counts", why);
  if (!netns) GTEST_SKIP() << why;
  // Four more than kListTcpFromKeys, so that the whole set is answered from one listing; the
  // two-key request at the end takes the other path.
  constexpr std::size_t kFlows = kListTcpFromKeys + 4;
  Fd listener;
  std::vector<Fd> clients(kFlows), accepted(kFlows);
  std::unique_ptr<SocketDiag> diag;
  testing::NetnsPair::runIn(netns->client(), [&] {
    if (auto d = SocketDiag::open()) diag = std::move(*d);
    listener.fd = listenOnLoopback(static_cast<int>(kFlows));
    const std::uint16_t port = localPort(listener.fd);
    for (std::size_t i = 0; i < kFlows; ++i) {
      if (i == 0) {
        // Dual-stack: its ends read as IPv6-mapped ones.
        clients[i].fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
        ::connect(clients[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      } else {
        clients[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        ::connect(clients[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      // Accepting straight after each connect keeps accepted[i] the other end of clients[i], which
      // the cookie checks rely on.
      accepted[i].fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Every flow carries a different amount, i + 1 bytes: flow 0 carries 1 and flow 5 carries 6.
      // Counts given to the wrong flow would show.
      const std::vector<char> payload(i + 1, 'x');
      ::send(clients[i].fd, payload.data(), payload.size(), 0);
      // Reading the full payload before going on makes sure the accepted socket has received it
      // all when its counts are asked for.
      std::vector<char> got(payload.size());
      ::recv(accepted[i].fd, got.data(), got.size(), MSG_WAITALL);
    }
  });
  if (!diag) GTEST_SKIP() << "the kernel refused socket diagnostics";
  ASSERT_GE(listener.fd, 0);
  const std::uint16_t port = localPort(listener.fd);
  std::vector<FlowKey> keys;
  for (std::size_t i = 0; i < kFlows; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getpeername(accepted[i].fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    // The listener is IPv4, so even the dual-stack client appears here as an IPv4 peer and the
    // cast holds.
    const std::uint16_t clientPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    keys.push_back({kProtoTcp, {kLoopback, port}, {kLoopback, clientPort}, true});  // the server's side
  }
  // The dual-stack client's own end, named as its IPv4 packets show it.
  const FlowKey dualStack{kProtoTcp, {kLoopback, keys[0].remote.port}, {kLoopback, port}, false};
  keys.push_back(dualStack);
  keys.push_back({kProtoTcp, {kLoopback, port}, {kLoopback, 1}, true});  // no such socket
  // One that closed: its client end waits out its TIME_WAIT.
  Fd closing, closingPeer;
  testing::NetnsPair::runIn(netns->client(), [&] {
    closing.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    ::connect(closing.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    closingPeer.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  });
  // Made while the descriptor is open, since its port cannot be read after the close. The client
  // end shuts down before its peer closes, which makes it the side that goes into TIME_WAIT.
  const FlowKey closed{kProtoTcp, {kLoopback, localPort(closing.fd)}, {kLoopback, port}, false};
  ::shutdown(closing.fd, SHUT_RDWR);
  ::close(std::exchange(closingPeer.fd, -1));
  char byte = 0;
  pollfd p{closing.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(::recv(closing.fd, &byte, 1, 0), 0);
  ::close(std::exchange(closing.fd, -1));
  // Confirms the starting state, so that the listing checks below really meet a socket in
  // TIME_WAIT.
  ASSERT_EQ(diag->tcpCounts(closed)->state, kDiagTcpTimeWait);
  keys.push_back(closed);
  keys.push_back({kProtoUdp, {kLoopback, port}, {kLoopback, 53}, false});
  const auto listed = diag->tcpCounts(std::span<const FlowKey>(keys));
  // Answers stand in the order of the keys: first the kFlows server ends, then at kFlows the
  // dual-stack client, at +1 the missing socket, at +2 the closed one and at +3 the UDP flow.
  ASSERT_EQ(listed.size(), keys.size());
  for (std::size_t i = 0; i < kFlows; ++i) {
    SCOPED_TRACE(i);
    const auto own = diag->tcpCounts(keys[i]);
    ASSERT_TRUE(own);
    ASSERT_TRUE(listed[i]);
    EXPECT_EQ(listed[i]->cookie, cookieOf(accepted[i].fd));
    EXPECT_EQ(listed[i]->cookie, own->cookie);
    ASSERT_TRUE(listed[i]->bytes);
    EXPECT_EQ(listed[i]->bytes->received, i + 1);
  }
  ASSERT_TRUE(listed[kFlows]);
  EXPECT_EQ(listed[kFlows]->cookie, cookieOf(clients[0].fd));
  EXPECT_FALSE(listed[kFlows + 1]);
  ASSERT_TRUE(listed[kFlows + 2]);
  EXPECT_EQ(listed[kFlows + 2]->state, kDiagTcpTimeWait);
  EXPECT_FALSE(listed[kFlows + 3]);
  // Where its end comes otherwise, a closed flow need not be listed.
  const auto open = diag->tcpCounts(std::span<const FlowKey>(keys), false);
  EXPECT_TRUE(open[0]);
  EXPECT_FALSE(open[kFlows + 2]);
  // Too few to list: each is looked up alone, with the same answers.
  const auto few = diag->tcpCounts(std::span<const FlowKey>(keys).first(2));
  ASSERT_EQ(few.size(), 2u);
  EXPECT_TRUE(few[0] && few[1]);
}

}  // namespace
}  // namespace nolt_extension
