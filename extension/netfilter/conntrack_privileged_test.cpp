/*
 * Drives real TCP flows over loopback inside a scratch network namespace and checks what Conntrack
 * says about them. The first test takes one flow through its whole life: counted bytes, lookup,
 * dump, mark, end, and the destroy event. The second asks for the same keys in three ways and
 * expects the same answers. Sockets and Conntrack handles are opened inside runIn(), so they
 * belong to that namespace and keep reaching it when used from outside later. Both tests skip when
 * the namespace or conntrack cannot be had.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/netns_fixture.h"

namespace nolt_extension {
namespace {

using nolt_shared::IpAddress;

constexpr std::size_t kSent = 200 * 1024;
constexpr int kMaxEventReads = 50;
// The kernel reaps expired entries in passes some seconds apart.
constexpr int kMaxDestroyReads = 150;  // of 200 ms

// Gives the port in host byte order, the form the flow keys take; followFlowsAndListen() turns it
// back with htons for the socket address.
std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// In the calling thread's namespace: makes conntrack follow new flows (it
// does only where some rule asks for it) and listens on loopback. Returns
// the listener and sets `at` to its address.
int followFlowsAndListen(const std::string& netns, int backlog, sockaddr_in& at) {
  // The rule has no target, so it changes no packet's fate; its state match is what makes the
  // kernel track flows here. It must stand before the first connect, or that flow's opening packet
  // goes by untracked.
  testing::NetnsPair::exec(netns, {"/usr/sbin/iptables", "-A", "OUTPUT", "-m", "conntrack", "--ctstate", "NEW"});
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, backlog);
  // The address was bound with port 0, so the kernel picked a free port; callers need the real one
  // to connect.
  at.sin_port = htons(localPort(listener));
  return listener;
}

TEST(ConntrackPrivileged, CountsBytesAndReportsTheEnd) {
  std::string why;
  auto netns = testing::NetnsPair::make("ct", why);
  if (!netns) GTEST_SKIP() << why;
  std::unique_ptr<Conntrack> events, queries;
  std::unique_ptr<ConntrackAccounting> acct;
  int listener = -1, client = -1, server = -1;
  FlowKey key;
  testing::NetnsPair::runIn(netns->client(), [&] {
    // Accounting comes before any flow: the kernel gives byte counters only to entries created
    // while it is on.
    acct = std::make_unique<ConntrackAccounting>();
    auto e = Conntrack::open(true);
    auto q = Conntrack::open(false);
    // Leaving early keeps `events` null, which the check after runIn() turns into a skip with this
    // reason.
    if (!e || !q) {
      why = e ? q.error() : e.error();
      return;
    }
    events = std::move(*e);
    queries = std::move(*q);
    sockaddr_in a{};
    listener = followFlowsAndListen(netns->client(), 4, a);
    // One thread can connect and then accept, because the kernel completes the handshake into the
    // listener's backlog by itself.
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(listener, nullptr, nullptr);
    const IpAddress lo = *IpAddress::parse("127.0.0.1");
    // The key is written from the client's side: its own port is local, the listener's remote, and
    // the last field says the flow is not inbound.
    key = FlowKey{kProtoTcp, {lo, localPort(client)}, {lo, localPort(listener)}, false};
  });
  if (!events) GTEST_SKIP() << "the kernel refused conntrack: " << why;
  ASSERT_TRUE(acct->enabled());

  const std::string block(kSent, 'x');
  std::size_t sent = 0;
  char sink[65536];
  while (sent < kSent) {
    // Neither call waits, since one thread plays both ends: a blocking send of 204800 bytes could
    // fill the socket buffers and wait for a reader that never runs. A refused send leaves `sent`
    // as it was, and the next pass tries again.
    const ssize_t n = ::send(client, block.data() + sent, kSent - sent, MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    while (::recv(server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  // Takes what the last send left behind; closing a socket with unread data would reset the
  // connection instead of ending it in order.
  while (::recv(server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }

  const auto entry = queries->get(key);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->has_counters);
  // At least, not exactly: the kernel counts whole packets, so headers come on top of the 204800
  // payload bytes.
  EXPECT_GE(entry->orig_bytes, kSent);
  EXPECT_EQ(entry->keyAs(false), key);
  const auto all = queries->dump();
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const ConntrackEntry& e) { return e.keyAs(false) == key; }));

  ASSERT_TRUE(queries->addMark(key, 0x10000000));
  // Compares this one bit, so other bits of the mark may hold anything.
  EXPECT_EQ(queries->get(key)->mark & 0x10000000, 0x10000000u);

  // A TIME_WAIT of a second, in this namespace only, so the entry's
  // destruction (the one event asked for) comes soon.
  testing::NetnsPair::runIn(netns->client(), [&] {
    // Opened inside the namespace because /proc/sys/net shows the opening thread's own settings,
    // and before the sockets close because the timeout is applied when the entry changes state. A
    // failure is let pass; the entry then just lives longer.
    const int fd = ::open("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_time_wait", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) (void)!::write(fd, "1", 1);
    if (fd >= 0) ::close(fd);
  });
  ::close(client);
  ::close(server);
  // The end is read by query first: no update event says it.
  bool over = false;
  // Up to 50 looks, 20 ms apart, give the close about a second. An entry already gone counts as
  // ended.
  for (int i = 0; i < kMaxEventReads && !over; ++i) {
    const auto now = queries->get(key);
    over = !now || now->ended();
    if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(over);
  bool destroyed = false;
  // 150 reads of 200 ms bound the wait at about 30 seconds.
  for (int i = 0; i < kMaxDestroyReads && !destroyed; ++i) {
    // The kernel reaps an expired entry when it is looked up, and otherwise
    // only at its next sweep, which a busy machine puts off for many seconds.
    (void)queries->get(key);
    auto batch = events->readEvents(200);
    ASSERT_TRUE(batch);
    for (const auto& e : *batch) {
      EXPECT_EQ(e.event, ConntrackEntry::Event::destroyed) << "only destroy events are asked for";
      // A batch may carry the end of other flows, so the key must match too; once seen, the result
      // stays true over later events.
      destroyed = destroyed || (e.keyAs(false) == key && e.ended());
    }
  }
  EXPECT_TRUE(destroyed);
  ::close(listener);
  // Destroyed in the namespace where it was made, not in the test's own.
  testing::NetnsPair::runIn(netns->client(), [&] { acct.reset(); });
}

TEST(ConntrackPrivileged, FindsEntriesByQueryAndByDumpAlike) {
  constexpr int kConnections = 18;  // more than one datagram of queries
  std::string why;
  auto netns = testing::NetnsPair::make("ctfind", why);
  if (!netns) GTEST_SKIP() << why;
  std::unique_ptr<Conntrack> queries;
  int listener = -1;
  std::vector<int> sockets;
  std::vector<FlowKey> keys;
  const IpAddress lo = *IpAddress::parse("127.0.0.1");
  testing::NetnsPair::runIn(netns->client(), [&] {
    auto q = Conntrack::open(false);
    if (!q) {
      why = q.error();
      return;
    }
    queries = std::move(*q);
    sockaddr_in a{};
    listener = followFlowsAndListen(netns->client(), kConnections, a);
    for (int i = 0; i < kConnections; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
      sockets.push_back(client);
      // The accepted end is kept as well: both ends stay open so the entries remain live through
      // all three lookups.
      sockets.push_back(::accept(listener, nullptr, nullptr));
      keys.push_back(FlowKey{kProtoTcp, {lo, localPort(client)}, {lo, localPort(listener)}, false});
    }
  });
  if (!queries) GTEST_SKIP() << "the kernel refused conntrack: " << why;
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kConnections));
  // This refers into `keys`, so it must not be used after the insert below, which may move the
  // elements. The three keys built from it are copies.
  const FlowKey& first = keys[0];
  const FlowKey inbound{kProtoTcp, first.remote, first.local, true};     // the server's view
  const FlowKey wrongSide{kProtoTcp, first.remote, first.local, false};  // its reply direction
  const FlowKey absent{kProtoTcp, {lo, 1}, first.remote, false};
  // Adds indices 18 to 21: the inbound view, the wrong side, a flow that does not exist, and a
  // duplicate of index 1.
  keys.insert(keys.end(), {inbound, wrongSide, absent, keys[1]});

  using Way = nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> (Conntrack::*)(
      std::span<const FlowKey>);
  // Member pointers of one signature let the same 22 keys and the same checks run over every way
  // of finding.
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"query", &Conntrack::getEach}, {"dump", &Conntrack::findInDump}, {"either", &Conntrack::find}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const auto found = ((*queries).*(w.way))(keys);
    ASSERT_TRUE(found) << found.error();
    // Answers come one per key and in the keys' order, with an empty optional for a flow not
    // found; the index checks below rest on that.
    ASSERT_EQ(found->size(), keys.size());
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE((*found)[i]) << i;
      EXPECT_EQ((*found)[i]->keyAs(false), keys[i]);
    }
    ASSERT_TRUE((*found)[kConnections]);
    EXPECT_EQ((*found)[kConnections]->keyAs(true), inbound);
    EXPECT_FALSE((*found)[kConnections + 1]) << "an entry is found from its first packet's side only";
    EXPECT_FALSE((*found)[kConnections + 2]);
    // A repeated key gets its own answer; it is neither merged with the first nor left empty.
    ASSERT_TRUE((*found)[kConnections + 3]);
    EXPECT_EQ((*found)[kConnections + 3]->keyAs(false), keys[1]);
  }
  for (const int fd : sockets) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace nolt_extension
