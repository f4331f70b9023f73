/*
 * Tests the socket listing against the running kernel with loopback sockets, against hand-built
 * netlink datagrams, and against a temporary directory shaped like a proc root. The live test
 * picks out its own sockets by port and inode, because the machine's other sockets appear in the
 * same lists. It is skipped when the first listing fails; the other two need no netlink access.
 */
#include "platform/sockets/socket_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <climits>

namespace nolt_platform {
namespace {

// Closes `fd` at the end of the scope, so the sockets stay open, and therefore listed, for the
// whole test. Pass it by reference: a copy would close the same descriptor again.
struct TestSocket {
  int fd = -1;
  std::uint16_t port = 0;
  ~TestSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// The port is left 0 so that the kernel picks a free one and parallel runs do not collide;
// getsockname() then tells which it was.
void bindLoopback(TestSocket& s, int type) {
  s.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  ASSERT_GE(s.fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  s.port = ntohs(a.sin_port);
}

// For a socket, st_ino is the inode number that socket diagnostics also report. A failed fstat()
// gives 0.
std::uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Returns the first match as a pointer into `list`, valid only while the list lives unchanged, or
// null when no socket has the port.
const ListedSocket* findPort(const std::vector<ListedSocket>& list, std::uint16_t port) {
  for (const auto& s : list)
    if (s.localPort == port) return &s;
  return nullptr;
}

TEST(SocketList, ListsTheTestsListenerBoundUdpAndConnectedSocket) {
  TestSocket listener, udp, client;
  bindLoopback(listener, SOCK_STREAM);
  // Nothing calls accept(): the kernel completes the handshake into the backlog, so the connect()
  // and send() below succeed with a listener alone.
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  bindLoopback(udp, SOCK_DGRAM);
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener.port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const char bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(::send(client.fd, bytes, sizeof bytes, 0), 5);

  auto listening = listSockets(SocketProtocol::tcp, kTcpListenMask, false);
  // Only the first listing may skip the test. Once diagnostics have answered, a failure of a later
  // listing is a real one.
  if (!listening) GTEST_SKIP() << "socket diagnostics refused: " << listening.error();
  const auto* l = findPort(*listening, listener.port);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->localAddress, "127.0.0.1");
  EXPECT_EQ(l->state, 10);
  EXPECT_FALSE(l->hasRemote());
  EXPECT_EQ(l->inode, inodeOf(listener.fd));

  auto udpList = listSockets(SocketProtocol::udp, kAllStatesMask, false);
  ASSERT_TRUE(udpList.ok());
  const auto* u = findPort(*udpList, udp.port);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->hasRemote());

  // The connected client: its local port is ephemeral; find it by remote end.
  auto live = listSockets(SocketProtocol::tcp, kAllStatesMask & ~kTcpListenMask, true);
  ASSERT_TRUE(live.ok());
  const ListedSocket* c = nullptr;
  // Another socket could be connected to the same port number, so the inode settles which one is
  // the client.
  for (const auto& s : *live)
    if (s.remotePort == listener.port && s.inode == inodeOf(client.fd)) c = &s;
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->hasRemote());
  // Five bytes were sent and the handshake adds one, so the count is at most 6; it may be lower
  // because the acknowledgement need not have arrived yet.
  ASSERT_TRUE(c->bytesAcked.has_value());
  // The handshake counts one byte as acknowledged.
  EXPECT_LE(*c->bytesAcked, 6u);
  EXPECT_TRUE(c->bytesReceived.has_value());

  const auto owners = socketOwners();
  ASSERT_TRUE(owners.contains(l->inode));
  EXPECT_EQ(owners.at(l->inode), static_cast<std::uint32_t>(::getpid()));
}

TEST(SocketList, DatagramParserStopsAtBadLengthsAndReportsErrors) {
  // A header claiming more bytes than the datagram holds ends the walk.
  std::vector<std::uint8_t> truncated(16, 0);
  // The length is the header's first field, so this byte makes it 255 on a little-endian machine,
  // against the 16 bytes present.
  truncated[0] = 0xFF;
  auto r = parseSocketDatagram(truncated);
  EXPECT_TRUE(r.sockets.empty());
  EXPECT_FALSE(r.done);

  // An error message reports the kernel's errno.
  std::vector<std::uint8_t> error(sizeof(nlmsghdr) + sizeof(nlmsgerr), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(error.size());
  h.nlmsg_type = NLMSG_ERROR;
  std::memcpy(error.data(), &h, sizeof h);
  const int code = -EPERM;
  // An nlmsgerr begins with its code, so the code goes right behind the header. The loop below
  // overwrites the same four bytes and leaves the header as it is.
  std::memcpy(error.data() + sizeof h, &code, sizeof code);
  r = parseSocketDatagram(error);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.error, EPERM);

  // Codes no errno has (one that cannot even be negated) read as a protocol error.
  for (const int odd : {INT_MIN, -5000, 7}) {
    SCOPED_TRACE(odd);
    std::memcpy(error.data() + sizeof h, &odd, sizeof odd);
    r = parseSocketDatagram(error);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.error, EPROTO);
  }
}

TEST(SocketList, OwnersOfAFixtureProcRoot) {
  char dir[] = "/tmp/nolt_sockets_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  for (const char* pid : {"12", "7", "self"})
    ::mkdir((root + "/" + pid).c_str(), 0755), ::mkdir((root + "/" + pid + "/fd").c_str(), 0755);
  ::symlink("socket:[4242]", (root + "/12/fd/3").c_str());
  ::symlink("socket:[4242]", (root + "/7/fd/5").c_str());
  ::symlink("socket:[99]", (root + "/self/fd/1").c_str());
  ::symlink("pipe:[100]", (root + "/12/fd/4").c_str());
  ::symlink("socket:[12x]", (root + "/12/fd/6").c_str());
  // Only 4242 remains: 99 sits under "self", which is no pid, 100 is a pipe, and "12x" is no
  // number. Both 12 and 7 hold 4242, and the lower pid wins.
  const auto owners = socketOwners(root);
  EXPECT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners.at(4242), 7u);
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace nolt_platform
