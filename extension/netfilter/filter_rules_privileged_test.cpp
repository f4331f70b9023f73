/*
 * Loads the generated rules into a real kernel, inside the network namespaces of a test pair, and
 * checks them through iptables-save or by sending datagrams. Rules are installed and removed
 * within runIn, because NetfilterRules runs its tools in the calling thread's namespace. Each test
 * skips when the namespaces cannot be made or the kernel refuses the rules, so a skip says nothing
 * about the rules' text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "extension/netfilter/constant_matches_testing.h"
#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/queue_reader_pool.h"
#include "extension/netfilter/reader_wake.h"
#include "extension/netfilter/test_sockets.h"

namespace nolt_extension {
namespace {

// Counts occurrences, not whole lines. A needle without a closing newline also matches longer
// chain names: "-j NOLT-FILTER" is found in "-j NOLT-FILTER-OUT" too, so the checks that must tell
// them apart end in a newline.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FilterRulesPrivileged, ReplacedAtStartRemovedAtStop) {
  std::string why;
  auto netns = testing::NetnsPair::make("rules", why);
  if (!netns) GTEST_SKIP() << why;
  const std::string& ns = netns->client();
  bool installed = false;
  std::string failure;
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [&] {
    NetfilterRules rules({7406});
    auto first = rules.install();
    auto second = rules.install();  // a restart: still one jump per chain
    installed = first && second;
    if (!first) failure = first.error();
  }));
  // A kernel without one of the needed matches or targets makes the load fail, which is a property
  // of the machine and so no test failure.
  if (!installed) GTEST_SKIP() << "the kernel refused the queue rules: " << failure;
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    SCOPED_TRACE(save);
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -j NOLT-FILTER"), 1);
    EXPECT_EQ(countLines(*saved, "-A INPUT -j NOLT-FILTER"), 1);
    // The DNS rules name queue 7407 and so do not add to this count.
    EXPECT_EQ(countLines(*saved, "--queue-num 7406 --queue-bypass"), 3);  // TCP, UDP and echo requests
  }
  // A later run with the kernel path replaces them, and its removal takes both forms.
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [&] { installed = NetfilterRules({7406, kAllowMarkBit}).install().ok(); }));
  ASSERT_TRUE(installed);
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    SCOPED_TRACE(save);
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -j NOLT-FILTER-OUT"), 1);
    // The newline keeps the new jump to NOLT-FILTER-OUT from counting as the old direct one.
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -j NOLT-FILTER\n"), 0);
    EXPECT_EQ(countLines(*saved, "-A INPUT -j NOLT-FILTER"), 1);
    // The single RETURN is the allow mark's rule in the outgoing chain; the common chain has none.
    EXPECT_EQ(countLines(*saved, "-j RETURN"), 1);
  }
  // The plain configuration removes the allow-mark form as well: removal goes by the chain names
  // found in the tables and never reads the allow mark.
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [] { NetfilterRules({7406}).remove(); }));
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->find("NOLT-FILTER"), std::string::npos) << *saved;
  }
}

// Without connection tracking the jumps carry matches: a restart still
// leaves one of each, and the removal takes them as the tables list them,
// leaving the machine's own rules in the same hooks.
TEST(FilterRulesPrivileged, TheUntrackedFormsMatchedJumpsAreReplacedAndRemovedAsListed) {
  std::string why;
  auto netns = testing::NetnsPair::make("matched", why);
  if (!netns) GTEST_SKIP() << why;
  const FilterRuleConfig config{7406, kAllowMarkBit, "/sys/fs/bpf"};
  const std::string& ns = netns->client();
  std::string failure;
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [&] {
    failure = testing::pinConstantMatches(config.matches_folder, 0);
    if (!failure.empty()) return;
    // The second round is the restart: its removal must find jumps that carry a mark match before
    // it loads the same rules again.
    for (int run = 0; run < 2 && failure.empty(); ++run)
      if (auto installed = NetfilterRules(config).install(); !installed) failure = installed.error();
  }));
  if (!failure.empty()) GTEST_SKIP() << "the kernel refused: " << failure;
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    SCOPED_TRACE(save);
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -m mark ! --mark 0x20000000/0x20000000 -j NOLT-RAW-OUT\n"), 1) << *saved;
    EXPECT_EQ(countLines(*saved, "-A INPUT -j NOLT-FILTER\n"), 1);
    // One jump in OUTPUT and one in INPUT, both in the filter table, since REJECT is valid only
    // there.
    EXPECT_EQ(countLines(*saved, "-m mark --mark 0x40000000/0x40000000 -j NOLT-FILTER-REJECT\n"), 2);
  }
  const std::string tools[] = {"iptables", "ip6tables"};
  for (const auto& tool : tools) {
    // Added after the install, so these rules share the raw OUTPUT and filter INPUT hooks with the
    // filter's jumps when the removal runs.
    ASSERT_TRUE(testing::NetnsPair::exec(ns, {tool, "-w", "-t", "raw", "-A", "OUTPUT", "-p", "udp", "-j", "ACCEPT"}));
    ASSERT_TRUE(testing::NetnsPair::exec(ns, {tool, "-w", "-A", "INPUT", "-p", "tcp", "-j", "ACCEPT"}));
  }
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [&] { NetfilterRules(config).remove(); }));
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    SCOPED_TRACE(save);
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    // The bare prefix also catches a chain left declared without any jump to it.
    EXPECT_EQ(saved->find("NOLT-"), std::string::npos) << *saved;
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -p udp -j ACCEPT\n"), 1) << *saved;
    EXPECT_EQ(countLines(*saved, "-A INPUT -p tcp -j ACCEPT\n"), 1) << *saved;
  }
}

// The kernel path's rules, with tests that find every user past its share:
// each datagram goes to the discard queue. Whether a daemon holds that queue
// or none does (stopped, killed), a sender's call succeeds and nothing
// arrives; a drop there would fail the call.
TEST(FilterRulesPrivileged, ADatagramPastItsUsersShareIsLostUnsaidWithOrWithoutTheDiscardQueuesReader) {
  std::string why;
  auto netns = testing::NetnsPair::make("discard", why);
  if (!netns) GTEST_SKIP() << why;
  constexpr std::uint16_t kPort = 9280;
  constexpr int kDatagrams = 50;
  const FilterRuleConfig config{7406, kAllowMarkBit, "/sys/fs/bpf"};
  auto server = testing::Socket(-1);
  testing::NetnsPair::runIn(netns->server(), [&] {
    // A socket stays in the namespace it was created in, so the test thread can read it later from
    // outside. It does not block, so that the recv below returns at once when nothing has come.
    server = testing::Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in a = testing::ipv4(testing::kServerAddress, kPort);
    ::bind(server.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  });
  std::string failure;
  std::unique_ptr<NfQueue> discard;
  ASSERT_TRUE(testing::NetnsPair::runIn(netns->client(), [&] {
    failure = testing::pinConstantMatches(config.matches_folder, 1);
    if (!failure.empty()) return;
    if (auto installed = NetfilterRules(config).install(); !installed) failure = installed.error();
  }));
  if (!failure.empty()) GTEST_SKIP() << "the kernel refused: " << failure;
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  DiscardReader reader;
  // The unheld case must come first: once the queue is opened, it stays held until the end of the
  // test.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the daemon holds the discard queue" : "nobody holds it");
    if (held) {
      testing::NetnsPair::runIn(netns->client(), [&] {
        // Opened in the client's namespace, because a netfilter queue belongs to the namespace
        // whose rules feed it.
        auto opened = NfQueue::open(config.discardQueue(), kNoCopyBytes, kDiscardQueueLength);
        if (opened) discard = std::move(*opened);
      });
      ASSERT_TRUE(discard);
      reader.start(*discard, *stop);
    }
    testing::Socket sender(-1);
    // A new sender for each round, created in the client's namespace so that its datagrams pass
    // the OUTPUT rules there.
    testing::NetnsPair::runIn(netns->client(),
                              [&] { sender = testing::startConnect(testing::kServerAddress, kPort, SOCK_DGRAM); });
    int failed = 0, lastError = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      // A packet dropped by an OUTPUT rule shows up as an error of this very call, so a success
      // for each datagram proves that none met a DROP.
      if (::send(sender.fd, "d", 1, 0) == 1) continue;
      ++failed;
      lastError = errno;
    }
    EXPECT_EQ(failed, 0) << std::strerror(lastError);
    // Leaves time for a datagram that slipped through to reach the server; without the wait the
    // recv could miss it and the test would pass wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char byte;
    EXPECT_EQ(::recv(server.fd, &byte, 1, 0), -1) << "a datagram past the share arrived";
  }
  // Raised before the join, so that the reader is told to end before the test waits for it.
  stop->raise();
  reader.join();
  testing::NetnsPair::runIn(netns->client(), [&] { NetfilterRules(config).remove(); });
}

}  // namespace
}  // namespace nolt_extension
