/*
 * Checks socket look-up, the cutting of a TCP connection and batched byte counts against the
 * running kernel. Each test makes its sockets and opens SocketDiag inside runIn(), because a
 * socket belongs to the network namespace it was created in and diagnostics list only that
 * namespace. The test bodies then go on using the descriptors and the diag object outside runIn().
 * Expected ports, inodes and cookies are read from the descriptors themselves, so no port is fixed
 * in advance. A test is skipped when the namespaces cannot be set up or diagnostics cannot be
 * opened.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "extension/netfilter/netns_fixture.h"
#include "extension/attribution/socket_diag.h"
#include "extension/attribution/socket_owner_cache.h"

namespace nolt_extension {
namespace {

using nolt_shared::IpAddress;

// Owns one descriptor, -1 meaning none. Do not copy it: both copies would close the same number,
// which is why the vectors of it below are sized once and never grown.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Port 0, when bound, makes the kernel pick a free port; localPort() then tells which.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Gives 0 when getsockname() fails, since the address starts zeroed.
std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// For a socket, fstat() reports the same inode number that socket diagnostics and the links in
// /proc/PID/fd carry.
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
    // The listener must be bound by now, as its port is read here. Nothing accepts: the kernel
    // completes the handshake into the listen queue, so connect() still succeeds.
    const sockaddr_in to = loopback(localPort(listener.fd));
    ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(udp.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    // Connecting a UDP socket sends nothing; it picks a local port and fixes the remote end, so no
    // UDP receiver is needed on that port.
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
  // A key is protocol, local end, remote end and whether the flow is inbound. No connection comes
  // from peer port 1, so only the listener can answer the second case; the bound UDP socket never
  // connected to port 53, so only its local end can match.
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
  // Shared by the cases: the first has to search /proc, and scanProcess() records the sockets of
  // each process it reads, so later cases can be answered from the table.
  SocketOwnerCache owners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = diag->find(c.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, inodeOf(c.expected_fd));
    EXPECT_EQ(found->cookie, cookieOf(c.expected_fd));
    EXPECT_EQ(found->uid, ::geteuid());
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
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    ::listen(listener.fd, 4);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(localPort(listener.fd));
    ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  if (!diag) GTEST_SKIP() << "the kernel refused socket diagnostics";
  const FlowKey key{kProtoTcp, {kLoopback, localPort(client.fd)}, {kLoopback, localPort(listener.fd)}, false};
  ASSERT_TRUE(diag->destroyTcp(key));
  // A destroyed socket has a pending error, which poll() reports whatever events were asked for.
  // The two-second limit keeps recv() from blocking if the connection was not cut.
  pollfd p{client.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char byte;
  // An orderly close would read as 0; only an aborted connection gives a negative result.
  EXPECT_LT(::recv(client.fd, &byte, 1, 0), 0);
  EXPECT_FALSE(diag->find(key));
}

// Past kTcpCountsListAt keys one listing answers them: it must find what a
// look-up of each finds (open, in TIME_WAIT, through a dual-stack socket) and
// nothing where that finds nothing, with the same counts.
TEST(SocketDiagPrivileged, ManyFlowsAskedAtOnceFindWhatEachLookUpFinds) {
  std::string why;
  auto netns = testing::NetnsPair::make("diaglist", why);
  if (!netns) GTEST_SKIP() << why;
  // 36 open connections, enough on their own to pass the listing threshold of 32.
  constexpr std::size_t kOpen = kTcpCountsListAt + 4;
  constexpr std::size_t kClosed = 4;
  Fd listener, dualStack;
  // The extra accepted slot is for the dual-stack socket's peer.
  std::vector<Fd> clients(kOpen + kClosed), accepted(kOpen + kClosed + 1);
  std::unique_ptr<SocketDiag> diag;
  std::uint16_t port = 0;
  testing::NetnsPair::runIn(netns->client(), [&] {
    if (auto d = SocketDiag::open()) diag = std::move(*d);
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    ::listen(listener.fd, 128);
    port = localPort(listener.fd);
    const sockaddr_in to = loopback(port);
    for (auto& c : clients) {
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    dualStack.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 mappedTo{};
    mappedTo.sin6_family = AF_INET6;
    mappedTo.sin6_port = htons(port);
    mappedTo.sin6_addr.s6_addr[10] = mappedTo.sin6_addr.s6_addr[11] = 0xFF;
    mappedTo.sin6_addr.s6_addr[12] = 127;
    mappedTo.sin6_addr.s6_addr[15] = 1;
    ::connect(dualStack.fd, reinterpret_cast<const sockaddr*>(&mappedTo), sizeof mappedTo);
  });
  if (!diag) GTEST_SKIP() << "the kernel refused socket diagnostics";
  // Each client's peer beside it.
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    // Peers are matched by port, not by accept order; one that matches no client is the dual-stack
    // socket's and goes to the last slot.
    std::size_t at = clients.size();
    for (std::size_t c = 0; c < clients.size(); ++c)
      if (localPort(clients[c].fd) == ntohs(peer.sin_port)) at = c;
    accepted[at].fd = fd;
  }
  const char payload[] = "some bytes";
  // Only every other client sends (11 bytes, the terminator included), so counts handed to a
  // neighbouring key would show up as a mismatch.
  for (std::size_t i = 0; i < kOpen; i += 2)
    ASSERT_EQ(::send(clients[i].fd, payload, sizeof payload, 0), static_cast<ssize_t>(sizeof payload));
  std::vector<FlowKey> keys;
  for (const auto& c : clients) keys.push_back({kProtoTcp, {kLoopback, localPort(c.fd)}, {kLoopback, port}, false});
  sockaddr_in6 dualEnd{};
  socklen_t len = sizeof dualEnd;
  ::getsockname(dualStack.fd, reinterpret_cast<sockaddr*>(&dualEnd), &len);
  keys.push_back({kProtoTcp, {kLoopback, ntohs(dualEnd.sin6_port)}, {kLoopback, port}, false});
  keys.push_back({kProtoTcp, {kLoopback, 1}, {kLoopback, 2}, false});  // never there
  // Reuses the ports of a live TCP connection: the protocol alone must keep this key from finding
  // it.
  keys.push_back({kProtoUdp, {kLoopback, localPort(clients[0].fd)}, {kLoopback, port}, false});
  // The clients close first: theirs wait in TIME_WAIT.
  for (std::size_t i = kOpen; i < clients.size(); ++i) {
    ::close(clients[i].fd);
    // Keeps the destructor from closing the number a second time, when it may already name another
    // descriptor.
    clients[i].fd = -1;
    ::close(accepted[i].fd);
    accepted[i].fd = -1;
  }
  // Lets the closes and acknowledgements settle, since the two readings below must agree count for
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto together = diag->tcpCountsOf(keys);
  ASSERT_EQ(together.size(), keys.size());
  std::size_t found = 0, waiting = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const auto alone = keys[i].protocol == kProtoTcp ? diag->tcpCounts(keys[i]) : std::nullopt;
    ASSERT_EQ(together[i].has_value(), alone.has_value());
    if (!alone) continue;
    ++found;
    // State 6 is TIME_WAIT.
    waiting += alone->state == 6;
    EXPECT_EQ(together[i]->state, alone->state);
    EXPECT_EQ(together[i]->inode, alone->inode);
    EXPECT_EQ(together[i]->cookie, alone->cookie);
    ASSERT_EQ(together[i]->bytes.has_value(), alone->bytes.has_value());
    if (alone->bytes) {
      EXPECT_EQ(together[i]->bytes->acked, alone->bytes->acked);
      EXPECT_EQ(together[i]->bytes->received, alone->bytes->received);
    }
  }
  // 36 + 4 + 1 = 41 of the 43 keys. Without these totals the loop would also pass if both ways
  // found nothing.
  EXPECT_EQ(found, kOpen + kClosed + 1) << "every client's and the dual-stack socket's";
  EXPECT_EQ(waiting, kClosed);
}

}  // namespace
}  // namespace nolt_extension
