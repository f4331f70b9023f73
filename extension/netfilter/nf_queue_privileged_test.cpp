/*
 * Runs the packet queue against a real kernel: a client and a server network namespace are paired,
 * the queue rules and the queue are set up on the client side, and TCP connects from there show
 * what each verdict does. QueueScene holds the pair, the listener and the queue for one test;
 * startConnect() begins a flow and nextPacket() fetches the packet it raised. The flow's fate is
 * then read from connectedWithin(). A test skips itself when the kernel refuses the setup.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/packet_headers.h"
#include "extension/netfilter/test_sockets.h"

namespace nolt_extension {
namespace {

constexpr std::uint16_t kQueue = 7406;
constexpr std::uint16_t kPort = 9000;
// With the 200 ms waits used below, an idle queue is given up on after about 4 s (20 x 200 ms).
constexpr int kMaxReceives = 20;

using testing::connectedWithin;
using testing::Socket;

void startConnect(Socket& s) { s = testing::startConnect(testing::kServerAddress, kPort); }

// An empty batch is a time-out and is waited through; a socket error ends the search at once. Just
// the first packet of a batch is returned and the others get no verdict, so this suits a test with
// one flow waiting.
std::optional<QueuedPacket> nextPacket(NfQueue& queue) {
  for (int i = 0; i < kMaxReceives; ++i) {
    auto batch = queue.receive(200);
    if (!batch) return std::nullopt;
    if (!batch->packets.empty()) return batch->packets.front();
  }
  return std::nullopt;
}

struct QueueScene {
  std::optional<testing::NetnsPair> netns;
  std::unique_ptr<NfQueue> queue;
  Socket listener;
  std::string why;

  // Returns false (with `why`) when the kernel refused a step.
  bool make(const std::string& tag) {
    netns = testing::NetnsPair::make(tag, why);
    if (!netns) return false;
    testing::NetnsPair::runIn(netns->server(), [&] { listener = testing::listenOn(testing::kServerAddress, kPort); });
    // The queue socket belongs to the namespace of the thread that opens it, so it is opened where
    // the connects will leave from.
    testing::NetnsPair::runIn(netns->client(), [&] {
      if (auto r = NetfilterRules({kQueue}).install(); !r) {
        why = "the kernel refused the queue rules: " + r.error();
        return;
      }
      auto q = NfQueue::open(kQueue, kHeadersCopyBytes);
      if (!q) why = "the kernel refused the packet queue: " + q.error();
      else queue = std::move(*q);
    });
    // Refused rules leave the queue null too, so this one check covers both refusals.
    return queue != nullptr;
  }
  // Closes the queue first, then removes the rules. Both happen while the namespaces still exist,
  // since members are destroyed after this body. After a failed make() there may be no pair, hence
  // the check.
  ~QueueScene() {
    queue.reset();
    if (netns) testing::NetnsPair::runIn(netns->client(), [] { NetfilterRules({kQueue}).remove(); });
  }
};

TEST(NfQueuePrivileged, HoldsANewFlowUntilItsVerdictAndNamesItsOwner) {
  QueueScene scene;
  if (!scene.make("queue")) GTEST_SKIP() << scene.why;

  Socket allowed;
  testing::NetnsPair::runIn(scene.netns->client(), [&] {
    ::setfsuid(4242);  // this thread only: the socket is owned by uid 4242
    startConnect(allowed);
  });
  const auto packet = nextPacket(*scene.queue);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->hook, kHookLocalOut);
  EXPECT_EQ(packet->uid, 4242u);
  EXPECT_EQ(packet->conntrack_id.has_value(), scene.queue->conntrackAttached());
  const auto headers = parsePacketHeaders(packet->payload);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->destination.to_string(), testing::kServerAddress);
  EXPECT_EQ(headers->destination_port, kPort);
  EXPECT_LE(packet->payload.size(), kHeadersCopyBytes);
  // Must come before the verdict: the SYN is still held here, so the connect cannot finish.
  EXPECT_FALSE(connectedWithin(allowed, 300)) << "the flow went out before its verdict";
  ASSERT_TRUE(scene.queue->verdict(packet->packet_id, Verdict::accept));
  EXPECT_TRUE(connectedWithin(allowed, 2000));

  Socket dropped;
  testing::NetnsPair::runIn(scene.netns->client(), [&] { startConnect(dropped); });
  const auto second = nextPacket(*scene.queue);
  ASSERT_TRUE(second);
  ASSERT_TRUE(scene.queue->verdict(second->packet_id, Verdict::drop));
  // The 500 ms end before the first SYN retransmit (after 1 s), so only the dropped SYN is judged.
  EXPECT_FALSE(connectedWithin(dropped, 500));
}

TEST(NfQueuePrivileged, VerdictsSentTogetherEachLandOnTheirOwnPacket) {
  // A reader gathers the verdicts of one datagram's packets and sends them in
  // one go: each must reach the packet it names, whatever the order.
  QueueScene scene;
  if (!scene.make("together")) GTEST_SKIP() << scene.why;
  constexpr int kFlows = 6;
  std::array<Socket, kFlows> sockets;
  std::map<std::uint16_t, int> byPort;
  testing::NetnsPair::runIn(scene.netns->client(), [&] {
    for (int i = 0; i < kFlows; ++i) {
      startConnect(sockets[i]);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(sockets[i].fd, reinterpret_cast<sockaddr*>(&local), &length);
      // The local port ties a queued packet back to its socket. It is turned to host order because
      // the parsed headers give ports that way.
      byPort[ntohs(local.sin_port)] = i;
    }
  });
  std::map<int, std::uint32_t> packetOf;
  // The SYNs may be spread over several datagrams, so this reads until each flow has a packet id.
  // The first id seen for a flow is kept.
  for (int i = 0; i < kMaxReceives && packetOf.size() < kFlows; ++i) {
    auto batch = scene.queue->receive(200);
    ASSERT_TRUE(batch);
    for (const auto& p : batch->packets)
      if (const auto h = parsePacketHeaders(p.payload); h && h->source_port && byPort.contains(*h->source_port))
        packetOf.emplace(byPort[*h->source_port], p.packet_id);
  }
  ASSERT_EQ(packetOf.size(), static_cast<std::size_t>(kFlows));
  // Every other flow dropped, the verdicts in the reverse of the packets' order.
  VerdictBatch verdicts(*scene.queue);
  // Six verdicts stay below VerdictBatch::kMaxGathered, so none leaves before flush(). Flows 5, 3
  // and 1 are dropped; 4, 2 and 0 are accepted.
  for (int i = kFlows - 1; i >= 0; --i) verdicts.add(packetOf[i], i % 2 == 0 ? Verdict::accept : Verdict::drop);
  ASSERT_TRUE(verdicts.flush());
  for (int i = 0; i < kFlows; ++i)
    EXPECT_EQ(connectedWithin(sockets[i], i % 2 == 0 ? 2000 : 300), i % 2 == 0) << "flow " << i;
}

TEST(NfQueuePrivileged, WithTheQueueGoneNewFlowsPass) {
  QueueScene scene;
  if (!scene.make("bypass")) GTEST_SKIP() << scene.why;
  scene.queue.reset();  // as when the daemon is killed: the rules stay, nobody reads
  Socket s;
  testing::NetnsPair::runIn(scene.netns->client(), [&] { startConnect(s); });
  EXPECT_TRUE(connectedWithin(s, 2000));
}

TEST(NfQueuePrivileged, AHeldConnectPassesOnItsRetransmitOnceTheQueueIsGone) {
  QueueScene scene;
  if (!scene.make("held")) GTEST_SKIP() << scene.why;
  Socket s;
  testing::NetnsPair::runIn(scene.netns->client(), [&] { startConnect(s); });
  ASSERT_TRUE(nextPacket(*scene.queue));  // held: no verdict is ever sent
  scene.queue.reset();                    // as when the daemon is killed
  EXPECT_TRUE(connectedWithin(s, 4000));  // the first SYN retransmit comes after 1 s
}

}  // namespace
}  // namespace nolt_extension
