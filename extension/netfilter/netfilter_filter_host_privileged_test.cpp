#include "extension/netfilter/netfilter_filter_host.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "extension/attribution/linux_flow_attribution.h"
#include "extension/kernel_filter/cgroup_testing.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/dns_message_builder.h"
#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/scripted_provider.h"
#include "extension/netfilter/test_sockets.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

using nolt_platform::FilterReport;
using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlowRef;
using testing::connectedWithin;
using testing::kServerAddress;
using testing::NetnsPair;
using testing::Socket;

constexpr int kWaitStepMs = 20;
constexpr int kMaxWaitSteps = 500;  // 10 s

using testing::ScriptedProvider;
using TestProvider = ScriptedProvider;

template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < kMaxWaitSteps; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
  }
  return condition();
}

class FilterScene : public ::testing::Test {
 protected:
  virtual std::size_t maxFlows() const { return kMaxTrackedFlows; }
  virtual std::size_t decisionThreads() const { return kDecisionThreads; }
  virtual std::chrono::milliseconds statisticsInterval() const { return std::chrono::milliseconds(500); }
  // The cgroup whose programs' flows the kernel may decide; empty: none.
  virtual std::string kernelCgroup(std::string& /*why*/) { return {}; }
  void SetUp() override {
    std::string why;
    netns_ = NetnsPair::make("host", why);
    if (!netns_) GTEST_SKIP() << why;
    NetfilterHostConfig config;
    config.netns_path = "/run/netns/" + netns_->client();
    config.statistics_interval = statisticsInterval();
    config.max_flows = maxFlows();
    config.decision_threads = decisionThreads();
    config.kernel_cgroup = kernelCgroup(why);
    if (!why.empty()) GTEST_SKIP() << why;
    config_ = config;
    host_ = makeHost(config);
    auto started = host_->start(provider_);
    if (!started) GTEST_SKIP() << "the kernel refused the filter: " << started.error();
  }
  void TearDown() override {
    if (host_) host_->stop();
  }
  template <typename F>
  auto inClient(F fn) {
    decltype(fn()) result{};
    NetnsPair::runIn(netns_->client(), [&] { result = fn(); });
    return result;
  }
  template <typename F>
  auto inServer(F fn) {
    decltype(fn()) result{};
    NetnsPair::runIn(netns_->server(), [&] { result = fn(); });
    return result;
  }
  // The host goes and a new one starts that shows each socket a flow's
  // look-up finds to `hook` first (on other queue numbers: the kernel lets
  // the old ones go lazily).
  void restartWith(std::function<void(DiagSocket&)> hook) {
    host_->stop();
    host_.reset();
    config_.queue = static_cast<std::uint16_t>(config_.queue + 10);
    socket_found_ = std::move(hook);
    host_ = makeHost(config_);
    const auto started = host_->start(provider_);
    ASSERT_TRUE(started) << started.error();
  }
  // Servers to cut a flow to: one on IPv4 at `port`, and one on the
  // server's link-local address fe80::1:2 (nolt1; the client's is fe80::1:1
  // on nolt0) at `linkLocalPort` when the namespaces take those addresses.
  struct CutCase {
    std::string server;
    std::uint16_t port;
  };
  std::vector<CutCase> cutCases(std::uint16_t port, std::uint16_t linkLocalPort) {
    const bool linkLocal =
        NetnsPair::exec(netns_->client(), {"ip", "addr", "add", "fe80::1:1/64", "dev", "nolt0", "nodad"}) &&
        NetnsPair::exec(netns_->server(), {"ip", "addr", "add", "fe80::1:2/64", "dev", "nolt1", "nodad"});
    if (!linkLocal) {
      std::fprintf(stderr, "no link-local address could be added: that case is skipped\n");
      return {{kServerAddress, port}};
    }
    return {{kServerAddress, port}, {"fe80::1:2", linkLocalPort}};
  }
  // Asks a DNS responder in the server's namespace one question from the
  // filtered side; the responder answers `answer` with the query's id.
  // Returns false when no answer arrived.
  bool askResponder(std::vector<std::uint8_t> answer) {
    auto responder = inServer([] {
      Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = testing::ipv4(kServerAddress, 53);
      ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      return s;
    });
    std::thread answering([&] {
      std::uint8_t buf[512];
      pollfd p{responder.fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(responder.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 2) return;
      answer[0] = buf[0];
      answer[1] = buf[1];
      ::sendto(responder.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    auto resolver = inClient([] { return testing::startConnect(kServerAddress, 53, SOCK_DGRAM); });
    const auto query = testing::DnsMessage(false).question("svc.test").bytes();
    const bool sent = ::send(resolver.fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size());
    pollfd p{resolver.fd, POLLIN, 0};
    const bool answered = sent && ::poll(&p, 1, 3000) == 1;
    answering.join();
    return answered;
  }
  // The last report of `flow` (any event), if any.
  std::optional<FilterReport> lastReportOf(const SocketFlowRef& flow) {
    std::lock_guard lock(provider_.mutex);
    std::optional<FilterReport> last;
    for (const auto& r : provider_.reports)
      if (r.flow == flow) last = r;
    return last;
  }
  // Whether the flow's last report comes to `out` and `in` in time (and is a
  // statistics report, when asked); otherwise says what it came to.
  ::testing::AssertionResult lastReportReaches(const SocketFlowRef& flow, std::uint64_t out, std::uint64_t in,
                                               bool statistics = false) {
    if (eventually([&] {
          const auto r = lastReportOf(flow);
          return r && (!statistics || r->event == nolt_platform::ReportEvent::statistics) && r->bytesOutbound == out &&
                 r->bytesInbound == in;
        }))
      return ::testing::AssertionSuccess();
    const FilterReport last = lastReportOf(flow).value_or(FilterReport{});
    return ::testing::AssertionFailure() << "reported " << last.bytesOutbound << " and " << last.bytesInbound;
  }
  std::string clientRules(const char* tool = "iptables-save") {
    return NetnsPair::exec(netns_->client(), {tool}).value_or("");
  }

  std::optional<NetnsPair> netns_;
  TestProvider provider_;
  NetfilterHostConfig config_;
  std::unique_ptr<NetfilterFilterHost> host_;
  // For a restarted host: sees each socket a flow's look-up finds first.
  std::function<void(DiagSocket&)> socket_found_;

  // As the daemon builds it: attributed from the kernel's records, socket
  // diagnostics and /proc.
  std::unique_ptr<NetfilterFilterHost> makeHost(const NetfilterHostConfig& config) {
    return std::make_unique<NetfilterFilterHost>(config,
                                                 std::make_unique<LinuxFlowAttribution>("/proc", socket_found_));
  }
};

bool blocks(std::uint16_t port, const SocketFlowRef& f) {
  return f->remoteEndpoint && f->remoteEndpoint->port == std::to_string(port);
}

// Holds a decision until released (10 s at most).
struct DecisionGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};

bool isEcho(const SocketFlowRef& f) { return f->socketProtocol == 1 || f->socketProtocol == 58; }

// Lets this namespace's users open ping sockets: a setting of the test's own
// namespace only.
bool allowPingSockets() {
  const int fd = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const char range[] = "0 2147483647";
  const bool ok = ::write(fd, range, sizeof range - 1) == static_cast<ssize_t>(sizeof range - 1);
  ::close(fd);
  return ok;
}

// Sends one echo request from a new ping socket to `address` (IPv4, or IPv6
// when it holds a colon); returns whether the reply came within `ms`, or
// nothing when the kernel gives no ping socket.
std::optional<bool> pingAnswered(const char* address, int ms) {
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
  if (s.fd < 0) return std::nullopt;
  const std::uint8_t request[] = {static_cast<std::uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0, 0, 0, 1, 'n', 'o', 'l', 't'};
  sockaddr_storage to{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    *a = testing::ipv4(address, 0);
    length = sizeof *a;
  }
  if (::sendto(s.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), length) < 0) return std::nullopt;
  pollfd p{s.fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST_F(FilterScene, ABlockedConnectFailsAndIsJudgedOnce) {
  const auto listener = inServer([] { return testing::listenOn(kServerAddress, 9101); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9101, f) ? FlowVerdict::drop() : FlowVerdict::allowWithReports(); });
  const auto client = inClient([] { return testing::startConnect(kServerAddress, 9101); });
  EXPECT_FALSE(connectedWithin(client, 2500));  // spans the first SYN retransmit
  EXPECT_EQ(provider_.flowsTo(9101).size(), 1u);
}

TEST_F(FilterScene, AnAllowedFlowIsAttributedAndReportsItsBytesWhenClosed) {
  constexpr std::size_t kSent = 1 << 20;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9102); });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9102); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  Socket server(::accept(listener.fd, nullptr, nullptr));
  const std::string block(64 * 1024, 'x');
  std::size_t sent = 0;
  char sink[65536];
  for (int i = 0; i < 100000 && sent < kSent; ++i) {
    pollfd p{client.fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    const ssize_t n = ::send(client.fd, block.data(), std::min(block.size(), kSent - sent), MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    while (::recv(server.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ASSERT_EQ(sent, kSent);
  for (int i = 0; i < 100 && ::recv(server.fd, sink, sizeof sink, MSG_DONTWAIT) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client = Socket();
  server = Socket();

  const auto flows = provider_.flowsTo(9102);
  ASSERT_EQ(flows.size(), 1u);
  const SocketFlowRef flow = flows.front();
  EXPECT_EQ(flow->direction, nolt_platform::TrafficDirection::outbound);
  EXPECT_EQ(flow->socketProtocol, 6);
  EXPECT_EQ(flow->remoteEndpoint->address, kServerAddress);
  ASSERT_TRUE(flow->sourceProcessAuditToken);
  const auto token = nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(flow->sourceAppAuditToken);
  ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
  EXPECT_GE(provider_.closedReportOf(flow)->bytesOutbound, kSent);
}

TEST_F(FilterScene, ALiveFlowGetsPeriodicStatistics) {
  constexpr std::size_t kSent = 20000;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9111); });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9111); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  Socket server(::accept(listener.fd, nullptr, nullptr));
  const std::string data(kSent, 'x');
  ASSERT_EQ(::send(client.fd, data.data(), data.size(), 0), static_cast<ssize_t>(kSent));
  ASSERT_EQ(provider_.flowsTo(9111).size(), 1u);
  const SocketFlowRef flow = provider_.flowsTo(9111).front();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(provider_.mutex);
    for (const auto& r : provider_.reports)
      if (r.flow == flow && r.event == nolt_platform::ReportEvent::statistics && r.bytesOutbound >= kSent) return true;
    return false;
  }));
  EXPECT_FALSE(provider_.closedReportOf(flow));  // still open
}

// Where no kernel program counts, a flow still reports what its program
// carried, as the peer counted it: not connection tracking's IP bytes with
// their headers, bare acknowledgements and resent segments.
class TrackedPayloadScene : public FilterScene {
 protected:
  // Sends all of `data` on a blocking socket; false when it could not.
  static bool sendAll(int fd, std::string_view data) {
    std::size_t sent = 0;
    for (int i = 0; i < 100000 && sent < data.size(); ++i) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == data.size();
  }
  // Reads until `wanted` bytes came, or the end when `wanted` is 0 (then the
  // socket's end is read too); returns what came.
  static std::size_t readUpTo(int fd, std::size_t wanted) {
    std::size_t got = 0;
    char buf[65536];
    for (int i = 0; i < 100000 && (wanted == 0 || got < wanted); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // A server that reads each connection's request of `request` bytes,
  // answers `answer` bytes and closes first, until `done`.
  static std::thread answerEach(const Socket& listener, const std::atomic<bool>& done, std::size_t request,
                                std::size_t answer) {
    return std::thread([&listener, &done, request, answer] {
      while (!done) {
        pollfd l{listener.fd, POLLIN, 0};
        if (::poll(&l, 1, 50) != 1) continue;
        Socket s(::accept(listener.fd, nullptr, nullptr));
        if (readUpTo(s.fd, request) == request) (void)sendAll(s.fd, std::string(answer, 'a'));
      }
    });
  }
  // Every one of `flows` is reported closed with `sent` and `received`.
  void expectEachClosedWith(const std::vector<SocketFlowRef>& flows, std::uint64_t sent, std::uint64_t received) {
    EXPECT_TRUE(eventually([&] {
      return std::all_of(flows.begin(), flows.end(), [&](const auto& f) { return provider_.closedReportOf(f); });
    }));
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> counts;
    for (const auto& f : flows)
      if (const auto r = provider_.closedReportOf(f)) ++counts[{r->bytesOutbound, r->bytesInbound}];
    std::ostringstream seen;
    for (const auto& [bytes, n] : counts) seen << n << " reported " << bytes.first << " sent, " << bytes.second << "; ";
    EXPECT_EQ((counts[{sent, received}]), flows.size()) << seen.str();
  }
};

TEST_F(TrackedPayloadScene, ATcpFlowReportsThePayloadItsPeerCountedAndEndsWithinASecond) {
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  struct Case {
    const char* name;
    std::uint16_t port;
    std::size_t request, answer;
    bool server_closes_first;
    bool lossy;  // a tenth of the packets lost on the way, for resends
  };
  const Case cases[] = {
      {"a short request, the server closing first", 9301, 89, 300, true, false},
      {"a short request, the client closing first", 9302, 89, 300, false, false},
      {"a ten MiB download", 9303, 20, 10u << 20, true, false},
      {"a one MiB upload with resent segments", 9304, 1u << 20, 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every tenth packet the server's side gets is lost, or with no such
    // match, a tenth of the client's at random.
    const std::vector<std::string> every_tenth{
        "iptables", "-A",        "INPUT",  "-p",  "tcp",     "--dport", std::to_string(c.port),
        "-m",       "statistic", "--mode", "nth", "--every", "10",      "--packet",
        "5",        "-j",        "DROP"};
    const bool nth = c.lossy && NetnsPair::exec(netns_->server(), every_tenth).has_value();
    const bool netem =
        c.lossy && !nth &&
        NetnsPair::exec(netns_->client(), {"tc", "qdisc", "add", "dev", "nolt0", "root", "netem", "loss", "10%"})
            .has_value();
    if (c.lossy && !nth && !netem) {
      std::cout << "[  SKIPPED ] " << c.name << ": neither a statistic match nor netem to lose packets with\n";
      continue;
    }
    auto listener = inServer([&] { return testing::listenOn(kServerAddress, c.port); });
    std::atomic<std::size_t> server_got{0}, server_sent{0};
    std::thread server([&] {
      pollfd l{listener.fd, POLLIN, 0};
      if (::poll(&l, 1, 5000) != 1) return;
      Socket s(::accept(listener.fd, nullptr, nullptr));
      server_got = readUpTo(s.fd, c.request);
      if (sendAll(s.fd, std::string(c.answer, 'a'))) server_sent = c.answer;
      // Closing later, the server's FIN comes after the client's socket went.
      if (!c.server_closes_first) {
        readUpTo(s.fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    auto client = inClient([&] {
      Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = testing::ipv4(kServerAddress, c.port);
      if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Socket();
      return s;
    });
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client.fd, std::string(c.request, 'r')));
    const std::size_t client_got = readUpTo(client.fd, c.server_closes_first ? 0 : c.answer);
    tcp_info info{};
    socklen_t length = sizeof info;
    ::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    client = Socket();
    const auto closed_at = std::chrono::steady_clock::now();
    server.join();
    if (netem) (void)NetnsPair::exec(netns_->client(), {"tc", "qdisc", "del", "dev", "nolt0", "root"});
    ASSERT_EQ(server_got.load(), c.request);
    ASSERT_EQ(client_got, c.answer);
    if (c.lossy) {
      EXPECT_GT(info.tcpi_total_retrans, 0u) << "no segment was resent";
    }

    const auto flows = provider_.flowsTo(c.port);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flows[0]).has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(1)) << "its end within a second";
    const FilterReport closed = *provider_.closedReportOf(flows[0]);
    EXPECT_EQ(closed.bytesOutbound, server_got.load());
    EXPECT_EQ(closed.bytesInbound, server_sent.load());
  }
}

// Tracking may destroy an entry of a connection's ends while it lives: the
// entry in TIME_WAIT of the last connection from the same ends, which the
// new one's first packet replaces (its destruction may be read after the
// new flow's verdict), or the connection's own entry in a flush. The flow
// still ends with its socket, with all its payload.
TEST_F(TrackedPayloadScene, ATcpFlowOutlivesTheDestructionOfATrackingEntryOfItsEnds) {
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  std::unique_ptr<Conntrack> tracking;  // the filtered side's
  NetnsPair::runIn(netns_->client(), [&] {
    if (auto opened = Conntrack::open(false)) tracking = std::move(*opened);
  });
  ASSERT_TRUE(tracking);
  constexpr std::size_t kRequest = 89, kAnswer = 300;
  struct Case {
    const char* name;
    std::uint16_t port;
    int connections;  // from one client port, each after the last closed
    bool flush;       // the connection's own entry deleted half way
  };
  const Case cases[] = {
      {"a flush half way through", 9305, 1, true},
      {"connections from the ends of the last, in TIME_WAIT", 9306, 40, false},
  };
  constexpr std::uint16_t kClientPort = 41305;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = inServer([&] { return testing::listenOn(kServerAddress, c.port); });
    std::atomic<bool> done{false};
    // It closes first: tracking keeps the ends in TIME_WAIT.
    std::thread server = answerEach(listener, done, kRequest, kAnswer);
    const FlowKey key{kProtoTcp,
                      {*nolt_shared::IpAddress::parse(testing::kClientAddress), kClientPort},
                      {*nolt_shared::IpAddress::parse(kServerAddress), c.port},
                      false};
    int exchanged = 0;
    for (int i = 0; i < c.connections; ++i) {
      auto client = inClient([&] {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in from = testing::ipv4(testing::kClientAddress, kClientPort);
        const sockaddr_in to = testing::ipv4(kServerAddress, c.port);
        if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
          return Socket();
        return s;
      });
      if (client.fd < 0) continue;
      const std::string request(kRequest, 'r');
      if (c.flush) {
        ASSERT_TRUE(sendAll(client.fd, request.substr(0, 40)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(tracking->remove(key)) << "no entry to delete";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(sendAll(client.fd, request.substr(40)));
      } else {
        ASSERT_TRUE(sendAll(client.fd, request));
      }
      if (readUpTo(client.fd, 0) == kAnswer) ++exchanged;
      client = Socket();
      // The next comes once this one's end is told, as a client's does that
      // reuses its port some moments later.
      const auto flows = provider_.flowsTo(c.port);
      ASSERT_FALSE(flows.empty());
      ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flows.back()).has_value(); }));
    }
    done = true;
    server.join();
    ASSERT_EQ(exchanged, c.connections);
    const auto flows = provider_.flowsTo(c.port);
    ASSERT_EQ(flows.size(), static_cast<std::size_t>(c.connections));
    expectEachClosedWith(flows, kRequest, kAnswer);
  }
}

TEST_F(TrackedPayloadScene, ADatagramFlowReportsItsDatagramsPayload) {
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  auto peer = inServer([] {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = testing::ipv4(kServerAddress, 9310);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int size = 4 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return s;
  });
  struct Case {
    const char* name;
    std::size_t datagrams, size, answer;
  };
  const Case cases[] = {{"a DNS-like query and its answer", 1, 49, 120}, {"a stream", 500, 1200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = inClient([] { return testing::startConnect(kServerAddress, 9310, SOCK_DGRAM); });
    const std::string datagram(c.size, 'd');
    std::size_t counted = 0;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    char buf[2048];
    for (std::size_t i = 0; i < c.datagrams; ++i) {
      ASSERT_EQ(::send(client.fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(c.size));
      // Paced by the peer's reading, so none is lost for want of room.
      pollfd p{peer.fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      const ssize_t n = ::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n > 0) counted += static_cast<std::size_t>(n);
    }
    ASSERT_GT(counted, 0u);
    std::size_t answered = 0;
    if (c.answer > 0) {
      const std::string answer(c.answer, 'a');
      ASSERT_EQ(::sendto(peer.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length),
                static_cast<ssize_t>(c.answer));
      pollfd q{client.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&q, 1, 3000), 1);
      ASSERT_EQ(::recv(client.fd, buf, sizeof buf, 0), static_cast<ssize_t>(c.answer));
      answered = c.answer;
    }
    const auto flows = provider_.flowsTo(9310);
    ASSERT_FALSE(flows.empty());
    const SocketFlowRef flow = flows.back();
    EXPECT_TRUE(lastReportReaches(flow, counted, answered))
        << "the peer counted " << counted << " and answered " << answered;
  }
}

// A live flow's statistics are its socket's counts so far, read at each round.
TEST_F(TrackedPayloadScene, ALiveTcpFlowsStatisticsCountItsPayload) {
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  constexpr std::size_t kSent = 20000;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9330); });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9330); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  Socket server(::accept(listener.fd, nullptr, nullptr));
  ASSERT_TRUE(sendAll(client.fd, std::string(kSent, 'x')));
  ASSERT_EQ(readUpTo(server.fd, kSent), kSent);
  ASSERT_TRUE(sendAll(server.fd, "answer"));
  ASSERT_EQ(readUpTo(client.fd, 6), 6u);
  ASSERT_EQ(provider_.flowsTo(9330).size(), 1u);
  const SocketFlowRef flow = provider_.flowsTo(9330).front();
  EXPECT_TRUE(lastReportReaches(flow, kSent, 6, true));
  EXPECT_FALSE(provider_.closedReportOf(flow));  // still open
}

// Notices of closed sockets come by the thousand while the follower's rounds
// ask tracking for as many entries: each flow still ends with its payload.
TEST_F(TrackedPayloadScene, ManyShortFlowsAtOnceEachReportTheirPayload) {
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  constexpr int kThreads = 8, kEach = 100;
  constexpr std::size_t kRequest = 88, kAnswer = 300;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9320); });
  std::atomic<bool> done{false};
  std::thread server = answerEach(listener, done, kRequest, kAnswer);
  std::atomic<int> exchanged{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&] {
      NetnsPair::runIn(netns_->client(), [&] {
        for (int i = 0; i < kEach; ++i) {
          Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const sockaddr_in a = testing::ipv4(kServerAddress, 9320);
          if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) continue;
          if (sendAll(s.fd, std::string(kRequest, 'r')) && readUpTo(s.fd, 0) == kAnswer) ++exchanged;
        }
      });
    });
  for (auto& c : clients) c.join();
  done = true;
  server.join();
  ASSERT_EQ(exchanged.load(), kThreads * kEach);
  const auto flows = provider_.flowsTo(9320);
  ASSERT_EQ(flows.size(), static_cast<std::size_t>(kThreads * kEach));
  expectEachClosedWith(flows, kRequest, kAnswer);
}

TEST_F(FilterScene, APausedFlowWaitsForItsResumeWhileOthersPass) {
  auto slow = inServer([] { return testing::listenOn(kServerAddress, 9103); });
  auto fast = inServer([] { return testing::listenOn(kServerAddress, 9104); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9103, f) ? FlowVerdict::pause() : FlowVerdict::allowWithReports(); });
  auto held = inClient([] { return testing::startConnect(kServerAddress, 9103); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9103).size() == 1; }));
  auto other = inClient([] { return testing::startConnect(kServerAddress, 9104); });
  EXPECT_TRUE(connectedWithin(other, 2000));
  EXPECT_FALSE(connectedWithin(held, 300));
  host_->resumeFlow(provider_.flowsTo(9103).front(), FlowVerdict::allowWithReports());
  EXPECT_TRUE(connectedWithin(held, 3000));
  EXPECT_EQ(provider_.flowsTo(9103).size(), 1u);

  auto denied = inClient([] { return testing::startConnect(kServerAddress, 9103); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9103).size() == 2; }));
  host_->resumeFlow(provider_.flowsTo(9103).back(), FlowVerdict::drop());
  EXPECT_FALSE(connectedWithin(denied, 1500));
}

TEST_F(FilterScene, ASlowDecisionHoldsOnlyItsOwnFlow) {
  auto slow = inServer([] { return testing::listenOn(kServerAddress, 9113); });
  auto fast = inServer([] { return testing::listenOn(kServerAddress, 9114); });
  // Shared with the deciding thread, which may still wait when the test ends.
  auto gate = std::make_shared<DecisionGate>();
  provider_.setVerdicts([gate](const SocketFlowRef& f) {
    if (blocks(9113, f)) gate->wait();
    return FlowVerdict::allowWithReports();
  });
  auto held = inClient([] { return testing::startConnect(kServerAddress, 9113); });
  const bool judging = eventually([&] { return provider_.flowsTo(9113).size() == 1; });
  if (judging) {
    // Several in a row: each must find a reader, not only the first.
    for (int i = 0; i < 3; ++i) {
      auto other = inClient([] { return testing::startConnect(kServerAddress, 9114); });
      EXPECT_TRUE(connectedWithin(other, 2000)) << "connect " << i;
    }
    EXPECT_FALSE(connectedWithin(held, 100));
  }
  gate->release();
  ASSERT_TRUE(judging);
  EXPECT_TRUE(connectedWithin(held, 3000));
}

// What the provider does after an allow with reports must not delay the
// connect: it hears of the flow only once the kernel let the handshake on.
TEST_F(FilterScene, TheProviderHearsOfAnAllowedFlowOnlyAfterItsVerdictIsOut) {
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9121); });
  provider_.setVerdicts([](const SocketFlowRef& f) {
    if (blocks(9122, f)) return FlowVerdict::drop();
    return blocks(9123, f) ? FlowVerdict::allow() : FlowVerdict::allowWithReports();
  });
  // 1: the handshake had completed when the provider heard; 0: it had not.
  auto handshakeDone = std::make_shared<std::atomic<int>>(-1);
  provider_.setOnApplied([handshakeDone, fd = listener.fd](const SocketFlowRef& f) {
    if (!blocks(9121, f)) return;
    pollfd p{fd, POLLIN, 0};
    handshakeDone->store(::poll(&p, 1, 3000) == 1 ? 1 : 0);
  });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9121); });
  ASSERT_TRUE(connectedWithin(client, 5000));
  ASSERT_TRUE(eventually([&] { return handshakeDone->load() != -1; }));
  EXPECT_EQ(handshakeDone->load(), 1);

  // Nothing listens on 9123: the refusal comes once its verdict let it pass,
  // and the blocked connect's wait leaves time for a callback that should not come.
  auto unreported = inClient([] { return testing::startConnect(kServerAddress, 9123); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9123).size() == 1; }));
  auto blocked = inClient([] { return testing::startConnect(kServerAddress, 9122); });
  EXPECT_FALSE(connectedWithin(blocked, 1000));
  EXPECT_EQ(provider_.flowsTo(9122).size(), 1u);
  std::lock_guard lock(provider_.mutex);
  ASSERT_EQ(provider_.applied.size(), 1u) << "only the flow allowed with reports";
  EXPECT_TRUE(blocks(9121, provider_.applied.front()));
}

// Connects to `address` (IPv4, or IPv6 with the zone's device `device`) in
// the calling thread's namespace, without waiting.
Socket startConnectTo(const std::string& address, std::uint16_t port, const char* device) {
  if (address.find(':') == std::string::npos) return testing::startConnect(address.c_str(), port);
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
  a.sin6_scope_id = ::if_nametoindex(device);
  ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return s;
}

Socket listenOnDevice(const std::string& address, std::uint16_t port, const char* device) {
  if (address.find(':') == std::string::npos) return testing::listenOn(address.c_str(), port);
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
  a.sin6_scope_id = ::if_nametoindex(device);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 16) != 0) return Socket(-1);
  return s;
}

TEST_F(FilterScene, DroppingALiveFlowCutsIt) {
  // A socket to a link-local address is bound to its device: found, and so
  // reset, only by a request that names it.
  for (const CutCase& c : cutCases(9105, 9125)) {
    SCOPED_TRACE(c.server);
    auto listener = inServer([&] { return listenOnDevice(c.server, c.port, "nolt1"); });
    ASSERT_GE(listener.fd, 0);
    auto client = inClient([&] { return startConnectTo(c.server, c.port, "nolt0"); });
    ASSERT_TRUE(connectedWithin(client, 3000));
    ASSERT_EQ(provider_.flowsTo(c.port).size(), 1u);
    host_->dropFlow(provider_.flowsTo(c.port).front());
    pollfd p{client.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char byte;
    EXPECT_LT(::recv(client.fd, &byte, 1, 0), 0);
  }
}

// A socket its program closes while the host looks it up may be found
// orphaned, without an inode, as the hook makes these read: that is a
// program's socket gone, judged as an unknown program's, never taken for a
// socket of the kernel's own, which no block covers.
TEST_F(FilterScene, ASocketFoundClosingIsNoSocketOfTheKernels) {
  restartWith([](DiagSocket& s) {
    if (s.remote.port == 9126) s.inode = 0;
  });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9126); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9126).size() == 1; }));
  const SocketFlowRef flow = provider_.flowsTo(9126).front();
  EXPECT_FALSE(flow->sourceProcessAuditToken);
  EXPECT_TRUE(flow->ownerUnknown);
}

TEST_F(FilterScene, AUdpSenderIsFound) {
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9106, SOCK_DGRAM); });
  ASSERT_EQ(::send(client.fd, "hi", 2, 0), 2);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9106).size() == 1; }));
  const auto flow = provider_.flowsTo(9106).front();
  EXPECT_EQ(flow->socketProtocol, 17);
  ASSERT_TRUE(flow->sourceProcessAuditToken);
  EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken)->pid,
            static_cast<std::uint32_t>(::getpid()));
}

TEST_F(FilterScene, AFlowToAResolvedAddressCarriesTheName) {
  ASSERT_TRUE(askResponder(testing::DnsMessage().question("svc.test").a("svc.test", {198, 18, 0, 2}, 60).bytes()));
  ASSERT_TRUE(eventually([&] { return host_->counters().dns_answers >= 1; }));

  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9107); });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9107); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  ASSERT_EQ(provider_.flowsTo(9107).size(), 1u);
  EXPECT_EQ(provider_.flowsTo(9107).front()->remoteHostname, "svc.test");
}

TEST_F(FilterScene, AnAnswerOverLoopbackNamesTheFlowsOfTheUserWhoAsked) {
  // A local resolver answers over loopback, where the kernel names no
  // receiving socket with the packet: its user is looked up.
  const bool answered = inClient([] {
    Socket responder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = testing::ipv4("127.0.0.53", 53);
    if (::bind(responder.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    auto resolver = testing::startConnect("127.0.0.53", 53, SOCK_DGRAM);
    const auto query = testing::DnsMessage(false).question("loop.test").bytes();
    if (::send(resolver.fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return false;
    std::uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    pollfd p{responder.fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1 ||
        ::recvfrom(responder.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 2)
      return false;
    auto answer = testing::DnsMessage().question("loop.test").a("loop.test", {127, 0, 0, 1}, 60).bytes();
    answer[0] = buf[0];
    answer[1] = buf[1];
    ::sendto(responder.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    pollfd r{resolver.fd, POLLIN, 0};
    return ::poll(&r, 1, 3000) == 1;
  });
  ASSERT_TRUE(answered);
  ASSERT_TRUE(eventually([&] { return host_->counters().dns_answers >= 1; }));
  auto listener = inClient([] { return testing::listenOn("127.0.0.1", 9114); });
  auto client = inClient([] { return testing::startConnect("127.0.0.1", 9114); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  ASSERT_FALSE(provider_.flowsTo(9114).empty());
  EXPECT_EQ(provider_.flowsTo(9114).front()->remoteHostname, "loop.test");
}

TEST_F(FilterScene, AMalformedDnsAnswerIsSkippedAndCounted) {
  ASSERT_TRUE(askResponder({0, 0, 0x81, 0x80, 0, 1, 0, 5}));  // five answers promised, none there
  EXPECT_TRUE(eventually([&] { return host_->counters().dns_malformed >= 1; }));
  EXPECT_EQ(host_->counters().dns_answers, 0u);
}

// Also a peer's next connection from the same port while the filtered
// side still keeps the first in TIME_WAIT (it closed first, as a server
// answering and closing does): a busy server's clients come back on their
// ports within that minute.
TEST_F(FilterScene, AnInboundFlowBelongsToTheListener) {
  // The filtered side listens; the other namespace connects in.
  auto listener = inClient([] { return testing::listenOn(testing::kClientAddress, 9108); });
  constexpr std::uint16_t kPeerPort = 41108;
  const auto connectFromPeerPort = [&] {
    return inServer([&] {
      Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in from = testing::ipv4(kServerAddress, kPeerPort);
      EXPECT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      const sockaddr_in to = testing::ipv4(testing::kClientAddress, 9108);
      ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      return s;
    });
  };
  const auto inboundFlows = [&] {
    std::lock_guard lock(provider_.mutex);
    std::vector<SocketFlowRef> inbound;
    for (const auto& f : provider_.flows)
      if (f->direction == nolt_platform::TrafficDirection::inbound) inbound.push_back(f);
    return inbound;
  };
  for (const char* which : {"the first connection", "the next from the same port, the first in TIME_WAIT"}) {
    SCOPED_TRACE(which);
    const std::size_t before = inboundFlows().size();
    Socket peer = connectFromPeerPort();
    ASSERT_TRUE(connectedWithin(peer, 3000));
    Socket accepted(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    ASSERT_TRUE(eventually([&] { return inboundFlows().size() > before; }));
    const SocketFlowRef inbound = inboundFlows().back();
    EXPECT_EQ(inbound->remoteEndpoint->address, kServerAddress);
    ASSERT_TRUE(inbound->sourceProcessAuditToken);
    EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*inbound->sourceProcessAuditToken)->pid,
              static_cast<std::uint32_t>(::getpid()));
    // The filtered side closes first and so keeps the connection in TIME_WAIT.
    accepted = Socket();
    char buf[16];
    pollfd p{peer.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    ASSERT_EQ(::read(peer.fd, buf, sizeof buf), 0);
    peer = Socket();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Without the kernel's programs a datagram socket's flows end when it
// closes, long before they would go quiet, with the payload both ways: a
// server's peer on its unconnected socket, a connected client's flow and an
// unconnected client's, root's and another user's (the kernel's notice of
// the close names no owner).
TEST_F(FilterScene, ADatagramSocketsFlowsEndWhenItCloses) {
  struct Case {
    const char* name;
    bool serves;     // the filtered side answers a peer, else it asks
    bool connected;  // a client's socket is connected
    std::uint16_t port;
    std::uint32_t owner;  // the filtered side's socket's
  };
  const Case cases[] = {{"a server's peer", true, false, 9282, 0},
                        {"a connected client", false, true, 9283, 0},
                        {"an unconnected client", false, false, 9284, 0},
                        {"a user's server's peer", true, false, 9285, 4243},
                        {"a user's connected client", false, true, 9286, 4243},
                        {"a user's unconnected client", false, false, 9287, 4243}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* filteredAt = c.serves ? testing::kClientAddress : kServerAddress;
    const sockaddr_in at = testing::ipv4(filteredAt, c.port);
    // The side that binds the port answers; the other asks.
    const auto bound = [&] {
      Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      return s;
    };
    const auto asking = [&] {
      Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (c.connected) {
        EXPECT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      }
      return s;
    };
    Socket filtered = inClient([&] {
      ::setfsuid(c.owner);  // this thread only
      Socket s = c.serves ? bound() : asking();
      ::setfsuid(0);
      return s;
    });
    Socket other = c.serves ? inServer(asking) : inServer(bound);
    Socket& asker = c.serves ? other : filtered;
    Socket& answerer = c.serves ? filtered : other;
    std::size_t sent = 0, received = 0;  // by the filtered side
    for (int q = 0; q < 4; ++q) {
      const std::string query(100 + q, 'q');
      ASSERT_EQ(::sendto(asker.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at),
                static_cast<ssize_t>(query.size()));
      char buf[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      pollfd p{answerer.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 3000), 1);
      const ssize_t n = ::recvfrom(answerer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
      ASSERT_GT(n, 0);
      const std::size_t answer = static_cast<std::size_t>(n) * 2;
      const std::string reply(answer, 'a');
      ASSERT_EQ(::sendto(answerer.fd, reply.data(), answer, 0, reinterpret_cast<const sockaddr*>(&from), length),
                static_cast<ssize_t>(answer));
      pollfd back{asker.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&back, 1, 3000), 1);
      ASSERT_EQ(::recv(asker.fd, buf, sizeof buf, 0), static_cast<ssize_t>(answer));
      sent += c.serves ? answer : query.size();
      received += c.serves ? query.size() : answer;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getsockname(other.fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    SocketFlowRef flow;
    ASSERT_TRUE(eventually([&] {
      for (const auto& f : provider_.flowsTo(ntohs(peer.sin_port)))
        if (f->socketProtocol == IPPROTO_UDP) flow = f;
      return flow != nullptr;
    }));
    EXPECT_EQ(flow->direction,
              c.serves ? nolt_platform::TrafficDirection::inbound : nolt_platform::TrafficDirection::outbound);
    // Its peer's socket stays open: only the filtered side's close ends it.
    filtered = Socket();
    std::optional<FilterReport> last;
    EXPECT_TRUE(eventually([&] {
      last = lastReportOf(flow);
      return last && last->event == nolt_platform::ReportEvent::flowClosed;
    })) << "no end within 10 s of the close";
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytesOutbound, sent);
    EXPECT_EQ(last->bytesInbound, received);
  }
}

// Another user's socket on a server's port (both bound with SO_REUSEADDR,
// the other to every address) closing ends none of the server's flows; the
// server's own close does.
TEST_F(FilterScene, AnotherSocketOnADatagramServersPortEndsNoneOfItsFlows) {
  const sockaddr_in at = testing::ipv4(testing::kClientAddress, 9288);
  const sockaddr_in every = testing::ipv4("0.0.0.0", 9288);
  const auto bound = [](const sockaddr_in& a, std::uint32_t owner) {
    ::setfsuid(owner);  // this thread only
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    const int on = 1;
    EXPECT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return s;
  };
  Socket server = inClient([&] { return bound(at, 4243); });
  Socket other = inClient([&] { return bound(every, 4244); });
  Socket peer = inServer([] { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  ASSERT_EQ(::sendto(peer.fd, "ask", 3, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at), 3);
  char buf[64];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  pollfd p{server.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the datagram went to the other socket";
  ASSERT_EQ(::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length), 3);
  ASSERT_EQ(::sendto(server.fd, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), length), 6);
  SocketFlowRef flow;
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : provider_.flowsTo(ntohs(from.sin_port)))
      if (f->socketProtocol == IPPROTO_UDP) flow = f;
    return flow != nullptr;
  }));
  other = Socket();
  // Past the rounds that would end it (one a second, statistics every 500 ms here).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto afterOther = lastReportOf(flow);
  ASSERT_TRUE(afterOther);
  EXPECT_NE(afterOther->event, nolt_platform::ReportEvent::flowClosed) << "ended by another socket's close";
  server = Socket();
  EXPECT_TRUE(eventually([&] {
    const auto last = lastReportOf(flow);
    return last && last->event == nolt_platform::ReportEvent::flowClosed;
  })) << "no end within 10 s of its own close";
}

TEST_F(FilterScene, Ipv6FlowsAreJudgedToo) {
  auto listener = inClient([] {
    Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9109);
    a.sin6_addr = in6addr_loopback;
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s.fd, 4);
    return s;
  });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9109, f) ? FlowVerdict::drop() : FlowVerdict::allowWithReports(); });
  auto client = inClient([] {
    Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9109);
    a.sin6_addr = in6addr_loopback;
    ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  });
  EXPECT_FALSE(connectedWithin(client, 1500));
  const auto flows = provider_.flowsTo(9109);
  ASSERT_GE(flows.size(), 1u);
  EXPECT_EQ(flows.front()->remoteEndpoint->address, "::1");
  ASSERT_TRUE(flows.front()->sourceProcessAuditToken);
}

TEST_F(FilterScene, AFlowStillHeldAtStopIsLetThrough) {
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9110); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9110, f) ? FlowVerdict::pause() : FlowVerdict::allowWithReports(); });
  auto held = inClient([] { return testing::startConnect(kServerAddress, 9110); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9110).size() == 1; }));
  host_->stop();  // the provider resumed nothing: a closing queue must not swallow the flow
  EXPECT_TRUE(connectedWithin(held, 2000));
}

TEST_F(FilterScene, TurningTheFilterOffRemovesTheQueueRules) {
  EXPECT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  ASSERT_TRUE(host_->setRulesEnabled(false));
  EXPECT_EQ(clientRules().find("NFQUEUE"), std::string::npos);
  EXPECT_EQ(clientRules("ip6tables-save").find("NFQUEUE"), std::string::npos);
  ASSERT_TRUE(host_->setRulesEnabled(true));
  EXPECT_NE(clientRules().find("NFQUEUE"), std::string::npos);
  host_->stop();
  EXPECT_EQ(clientRules().find("NOLT-FILTER"), std::string::npos);
}

// Runs `connects` connects one after another from a child process of its own
// in the client's namespace; returns the child, which exits 0 when every one
// was established within `timeoutMs`.
pid_t connectingProgram(const std::string& netns, std::uint16_t port, int connects, int timeoutMs) {
  pid_t child = -1;
  NetnsPair::runIn(netns, [&] {
    child = ::fork();
    if (child != 0) return;
    for (int i = 0; i < connects; ++i)
      if (!connectedWithin(testing::startConnect(kServerAddress, port), timeoutMs)) ::_exit(1);
    ::_exit(0);
  });
  return child;
}

// Every program's every connect is judged and let through, however many
// connect at once: none may wait past its resends for a busy filter.
TEST_F(FilterScene, ManyProgramsConnectingAtOnceAllGetThrough) {
  constexpr int kPrograms = 8;
  constexpr int kConnectsEach = 50;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9112); });
  ::listen(listener.fd, 4096);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) Socket(::accept(listener.fd, nullptr, nullptr));
    }
  });
  std::vector<pid_t> programs;
  for (int i = 0; i < kPrograms; ++i)
    programs.push_back(connectingProgram(netns_->client(), 9112, kConnectsEach, 3000));
  int failed = 0;
  for (const pid_t p : programs) {
    int status = -1;
    ::waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  done = true;
  acceptor.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(provider_.flowsTo(9112).size(), static_cast<std::size_t>(kPrograms * kConnectsEach));
}

TEST_F(FilterScene, AnEchoRequestIsJudgedLikeADatagram) {
  if (!inClient([] { return allowPingSockets(); }) || !inServer([] { return allowPingSockets(); }))
    GTEST_SKIP() << "the kernel refused the namespace's ping_group_range";
  std::atomic<bool> blocked{true};
  provider_.setVerdicts([&](const SocketFlowRef& f) {
    return isEcho(f) && blocked ? FlowVerdict::drop() : FlowVerdict::allowWithReports();
  });
  const auto echoFlows = [&] {
    std::lock_guard lock(provider_.mutex);
    std::vector<SocketFlowRef> out;
    for (const auto& f : provider_.flows)
      if (isEcho(f)) out.push_back(f);
    return out;
  };
  for (const char* address : {kServerAddress, "::1"}) {
    SCOPED_TRACE(address);
    const std::size_t before = echoFlows().size();
    blocked = true;
    const auto dropped = inClient([&] { return pingAnswered(address, 1500); });
    if (!dropped) GTEST_SKIP() << "no ping socket for " << address;
    EXPECT_FALSE(*dropped) << "a blocked program's echo request got its reply";
    const auto flows = echoFlows();
    ASSERT_EQ(flows.size(), before + 1);
    EXPECT_EQ(flows.back()->remoteEndpoint->address, std::string(address));
    EXPECT_EQ(flows.back()->remoteEndpoint->port, "0");
    ASSERT_TRUE(flows.back()->sourceProcessAuditToken) << "the ping socket's program was not found";
    EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flows.back()->sourceProcessAuditToken)->pid,
              static_cast<std::uint32_t>(::getpid()));
    blocked = false;
    EXPECT_EQ(inClient([&] { return pingAnswered(address, 3000); }), std::optional<bool>(true));
  }
  // A request coming in is the kernel's to answer: it passes unjudged.
  const std::size_t before = echoFlows().size();
  blocked = true;
  EXPECT_EQ(inServer([] { return pingAnswered(testing::kClientAddress, 3000); }), std::optional<bool>(true));
  EXPECT_EQ(echoFlows().size(), before);
}

// The host with the kernel path on, for programs in a cgroup of the test's
// own: its connecting programs join it, nothing else does. Where no cgroup v2
// hierarchy is mounted, one is mounted in a mount namespace of this test
// process's own.
class KernelFilterScene : public FilterScene {
 protected:
  std::string kernelCgroup(std::string& why) override {
    std::string root = testing::cgroupV2Mount();
    if (root.empty()) {
      char scratch[] = "/tmp/nolt-host-cgroup-XXXXXX";
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mkdtemp(scratch) == nullptr || ::mount("cgroup2", scratch, "cgroup2", 0, nullptr) != 0) {
        why = "no cgroup v2 hierarchy could be mounted";
        return {};
      }
      root = mounted_ = scratch;
    }
    cgroup_ = root + "/nolt-host-test-" + std::to_string(::getpid());
    if (::mkdir(cgroup_.c_str(), 0755) != 0) {
      why = "no cgroup could be made under " + root;
      cgroup_.clear();
    }
    return cgroup_;
  }
  void SetUp() override {
    FilterScene::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!host_->counters().kernel_verdicts)
      GTEST_SKIP() << "the kernel refused the filter program: " << host_->counters().kernel_refusal;
  }
  void TearDown() override {
    finish();
    FilterScene::TearDown();
    host_.reset();
    // The programs' links went with the host; the cgroup is empty once its children are reaped.
    if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    if (!mounted_.empty()) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
      ::rmdir(mounted_.c_str());
    }
  }

  // The test binary as the policy decides it outright.
  static nolt_platform::OutrightVerdict self(nolt_platform::OutrightVerdict::Kind kind) {
    const auto stamp = KernelVerdicts::executableAt("/proc/self/exe");
    return {
        "/proc/self/exe", {stamp->device, stamp->inode, stamp->changeSeconds, stamp->changeNanoseconds}, kind, false};
  }

  // Forks a program in the cgroup and the client's namespace that runs
  // `work` and exits; returns its pid.
  pid_t forkInCgroup(const std::function<void()>& work) {
    const std::string procs = cgroup_ + "/cgroup.procs";
    pid_t child = -1;
    NetnsPair::runIn(netns_->client(), [&] {
      child = ::fork();
      if (child != 0) return;
      const int p = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (p < 0 || ::write(p, "0", 1) != 1) ::_exit(3);
      work();
      ::_exit(0);
    });
    return child;
  }

  // A program in the cgroup and the client's namespace listens on `port`; a
  // peer in the server's namespace connects in, sends kInboundSent bytes,
  // reads the kInboundAnswer bytes answered and closes. Returns the inbound
  // flow the provider was handed, or null when the exchange failed.
  static constexpr std::size_t kInboundSent = 5000;
  static constexpr std::size_t kInboundAnswer = 2;
  SocketFlowRef inboundExchange(std::uint16_t port) {
    // The listener is a program in the cgroup; the peer connects in from the server's namespace.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    const pid_t child = forkInCgroup([&] {
      Socket listener = testing::listenOn(testing::kClientAddress, port);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      pollfd l{listener.fd, POLLIN, 0};
      if (::poll(&l, 1, 5000) != 1) ::_exit(4);
      Socket accepted(::accept(listener.fd, nullptr, nullptr));
      std::size_t got = 0;
      char buf[8192];
      for (int i = 0; i < 100 && got < kInboundSent; ++i) {
        pollfd r{accepted.fd, POLLIN, 0};
        if (::poll(&r, 1, 100) == 1) {
          const ssize_t n = ::recv(accepted.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      }
      if (::send(accepted.fd, "ok", kInboundAnswer, 0) != static_cast<ssize_t>(kInboundAnswer)) ::_exit(5);
      pollfd r{accepted.fd, POLLIN, 0};
      if (::poll(&r, 1, 3000) == 1) (void)::recv(accepted.fd, buf, sizeof buf, 0);  // the peer's end
    });
    ::close(ready[1]);
    char byte;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening) return nullptr;
    auto peer = inServer([port] { return testing::startConnect(testing::kClientAddress, port); });
    const std::string data(kInboundSent, 'i');
    char buf[16];
    pollfd r{peer.fd, POLLIN, 0};
    const bool answered = connectedWithin(peer, 3000) &&
                          ::send(peer.fd, data.data(), data.size(), 0) == static_cast<ssize_t>(kInboundSent) &&
                          ::poll(&r, 1, 3000) == 1 &&
                          ::recv(peer.fd, buf, sizeof buf, 0) == static_cast<ssize_t>(kInboundAnswer);
    peer = Socket();
    ::waitpid(child, nullptr, 0);
    if (!answered) return nullptr;
    SocketFlowRef inbound;
    std::lock_guard lock(provider_.mutex);
    for (const auto& f : provider_.flows)
      if (f->direction == nolt_platform::TrafficDirection::inbound) inbound = f;
    return inbound;
  }

  // What one connecting program in the cgroup saw.
  struct Connected {
    pid_t pid = -1;
    int error = -1;  // of the connect: 0 connected
    int go = -1;     // the test's end of its go-ahead
  };

  // A program in the cgroup and the client's namespace connects to the
  // server's `port` (TCP) and reports; once let go (`send()`, `finish()`) it
  // sends `bytes`, waits for the peer to close and exits. It stays alive
  // until then, so the host can still read who it is.
  Connected connectFromCgroup(std::uint16_t port, std::size_t bytes = 0) {
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    if (::pipe2(go, O_CLOEXEC) != 0) return {};
    // Made before the fork: a child of a threaded process may not allocate
    // (another thread may have held the allocator's lock when it forked).
    const std::string data(bytes, 'k');
    const pid_t child = forkInCgroup([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = testing::ipv4(kServerAddress, port);
      Connected seen;
      seen.error = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
      if (::write(report[1], &seen, sizeof seen) != sizeof seen) ::_exit(4);
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) < 0) ::_exit(5);
      std::size_t sent = 0;
      for (int i = 0; seen.error == 0 && i < 10000 && sent < bytes; ++i) {
        const ssize_t n = ::send(fd, data.data() + sent, bytes - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      pollfd wait{fd, POLLIN, 0};
      char sink[4096];
      for (int i = 0; i < 100 && ::poll(&wait, 1, 100) >= 0; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;  // closed, or cut
      }
    });
    ::close(report[1]);
    ::close(go[0]);
    Connected seen;
    if (::read(report[0], &seen, sizeof seen) != sizeof seen) seen.error = -2;
    ::close(report[0]);
    seen.pid = child;
    seen.go = go[1];
    children_.push_back(seen);
    return seen;
  }
  static void send(const Connected& c) { (void)!::write(c.go, "g", 1); }

  // A program in the cgroup and the client's namespace whose datagram socket
  // is connected to the server's `port`, sending one datagram every 10 ms
  // until finish() (10 s at most).
  Connected streamDatagramsFromCgroup(std::uint16_t port) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return {};
    const pid_t child = forkInCgroup([&] {
      ::close(go[1]);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = testing::ipv4(kServerAddress, port);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
      pollfd stop{go[0], POLLIN, 0};
      for (int i = 0; i < 1000 && ::poll(&stop, 1, 10) == 0; ++i) (void)::send(fd, "d", 1, 0);
    });
    ::close(go[0]);
    Connected seen;
    seen.pid = child;
    seen.error = child > 0 ? 0 : -1;
    seen.go = go[1];
    children_.push_back(seen);
    return seen;
  }

  // The host goes, as a stopped daemon does, and a new one starts on the same
  // cgroup (on other queue numbers: the kernel lets the old ones go lazily).
  bool restartHost() {
    host_->stop();
    host_.reset();
    config_.queue = static_cast<std::uint16_t>(config_.queue + 10);
    host_ = makeHost(config_);
    const auto started = host_->start(provider_);
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(host_->counters().kernel_verdicts) << host_->counters().kernel_refusal;
    return started && host_->counters().kernel_verdicts;
  }
  // Each child holds the go-aheads of those before it: all are let go first.
  void finish() {
    for (const Connected& c : children_) ::close(c.go);
    for (const Connected& c : children_) ::waitpid(c.pid, nullptr, 0);
    children_.clear();
  }

  // How many new TCP flows the queue rule sent to the queue in the client's namespace.
  std::uint64_t queuedTcpPackets() {
    const auto counted = NetnsPair::exec(netns_->client(), {"iptables-save", "-c"}).value_or("");
    std::istringstream lines(counted);
    std::string line;
    while (std::getline(lines, line)) {
      // Tracked, or the raw table's rule for a connection's first packet.
      const bool queues =
          line.find("-p tcp -m conntrack --ctstate NEW -j NFQUEUE") != std::string::npos ||
          (line.find("-A NOLT-RAW-OUT -p tcp") != std::string::npos && line.find("NFQUEUE") != std::string::npos);
      if (!queues) continue;
      unsigned long long packets = 0, octets = 0;
      if (std::sscanf(line.c_str(), "[%llu:%llu]", &packets, &octets) == 2) return packets;
    }
    return 0;
  }

  // Whether the rules need no connection tracking (the kernel took every program).
  bool untracked() { return clientRules().find("NOLT-RAW-OUT") != std::string::npos; }
  // How many connections the client's namespace tracks (0 while nothing there asks for tracking).
  std::size_t trackedInClient() {
    std::size_t count = 0;
    NetnsPair::runIn(netns_->client(), [&] {
      std::ifstream in("/proc/sys/net/netfilter/nf_conntrack_count");
      in >> count;
    });
    return count;
  }

  std::string cgroup_;
  std::string mounted_;
  std::vector<Connected> children_;
};

// Accepts connections on the server's `port` and reads each to its end.
struct DrainingServer {
  Socket listener;
  std::atomic<bool> done{false};
  std::thread thread;
  std::atomic<std::size_t> received{0};
  void start() {
    thread = std::thread([this] {
      while (!done) {
        pollfd p{listener.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        Socket c(::accept(listener.fd, nullptr, nullptr));
        char buf[65536];
        for (int i = 0; i < 400 && !done; ++i) {
          pollfd r{c.fd, POLLIN, 0};
          if (::poll(&r, 1, 5) != 1) continue;
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          received += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~DrainingServer() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

// Answers each connection on the server's `port` with `answer` bytes once
// it read a request, reads on to the client's end and closes only a while
// after: the client closes first and waits in FIN_WAIT2 for the server's FIN.
struct AnsweringServer {
  Socket listener;
  std::atomic<std::size_t> answer{0};
  std::atomic<bool> done{false};
  std::thread thread;
  std::atomic<std::size_t> received{0}, sent{0};
  void start() {
    thread = std::thread([this] {
      while (!done) {
        pollfd p{listener.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        Socket c(::accept(listener.fd, nullptr, nullptr));
        const std::string data(answer.load(), 'a');
        char buf[65536];
        bool answered = false;
        for (int i = 0; i < 2000 && !done; ++i) {
          pollfd r{c.fd, POLLIN, 0};
          if (::poll(&r, 1, 5) != 1) continue;
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          received += static_cast<std::size_t>(n);
          for (std::size_t at = 0; !answered && at < data.size();) {
            const ssize_t m = ::send(c.fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (m <= 0) break;
            at += static_cast<std::size_t>(m);
            sent += static_cast<std::size_t>(m);
          }
          answered = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~AnsweringServer() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_F(KernelFilterScene, AnAllowedProgramPassesWithoutTheQueueAndIsReportedLikeAQueuedFlow) {
  constexpr std::size_t kSent = 200000;
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9201); });
  server.start();
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  const std::uint64_t queuedBefore = queuedTcpPackets();
  const Connected seen = connectFromCgroup(9201, kSent);
  ASSERT_EQ(seen.error, 0);
  send(seen);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9201).size() == 1; }));
  finish();
  EXPECT_EQ(queuedTcpPackets(), queuedBefore);  // its first packet never reached the queue
  const SocketFlowRef flow = provider_.flowsTo(9201).front();
  ASSERT_TRUE(flow->sourceProcessAuditToken);
  EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken)->pid,
            static_cast<std::uint32_t>(seen.pid));
  EXPECT_EQ(flow->remoteEndpoint->address, kServerAddress);
  EXPECT_EQ(flow->socketProtocol, 6);
  // Followed under its whole key: the end and the byte counts come from connection tracking.
  ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
  EXPECT_GE(provider_.closedReportOf(flow)->bytesOutbound, kSent);
  EXPECT_EQ(host_->counters().kernel_allowed, 1u);
}

TEST_F(KernelFilterScene, FlowsQueuedWhileTheFilterStartsAreJudged) {
  // A run killed mid-way leaves its queue rule; the next run's queue takes
  // what it sends from the moment it opens, while the kernel program still loads.
  constexpr std::uint16_t kPort = 9124;
  constexpr int kMaxConnects = 2000;
  host_->stop();
  ASSERT_TRUE(NetnsPair::exec(netns_->client(),
                              {"iptables", "-I", "OUTPUT", "-p", "tcp", "--syn", "--dport", std::to_string(kPort), "-j",
                               "NFQUEUE", "--queue-num", std::to_string(config_.queue)}));
  auto listener = inServer([] { return testing::listenOn(kServerAddress, kPort); });
  ::listen(listener.fd, 4096);
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(kPort, f) ? FlowVerdict::drop() : FlowVerdict::allowWithReports(); });
  std::atomic<bool> sending{true};
  std::vector<Socket> sockets;
  sockets.reserve(kMaxConnects);
  std::thread sender([&] {
    NetnsPair::runIn(netns_->client(), [&] {
      while (sending && sockets.size() < kMaxConnects) {
        sockets.push_back(testing::startConnect(kServerAddress, kPort));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  });
  host_ = makeHost(config_);
  const auto started = host_->start(provider_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sending = false;
  sender.join();
  ASSERT_TRUE(started) << started.error();
  ASSERT_FALSE(sockets.empty());
  // A SYN dropped before the queue opened comes again after a second; each is judged then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int connected = 0;
  for (const Socket& s : sockets) connected += connectedWithin(s, 0) ? 1 : 0;
  EXPECT_EQ(connected, 0) << "of " << sockets.size() << " connects to a blocked port";
  EXPECT_FALSE(provider_.flowsTo(kPort).empty());
}

TEST_F(KernelFilterScene, ABlockedProgramsConnectFailsAtOnceAndTheProviderIsTold) {
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9202); });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::block)});
  const Connected seen = connectFromCgroup(9202);
  EXPECT_EQ(seen.error, EPERM);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9202).size() == 1; }));
  const SocketFlowRef flow = provider_.flowsTo(9202).front();
  ASSERT_TRUE(flow->sourceProcessAuditToken);
  EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken)->pid,
            static_cast<std::uint32_t>(seen.pid));
  EXPECT_EQ(host_->counters().kernel_blocked, 1u);
  // The provider would report it (its policy allows it by now): refused all
  // the same, it ends at once rather than stay open for ever. The report
  // follows the flow's judgement, which the test may see first.
  std::optional<FilterReport> closed;
  ASSERT_TRUE(eventually([&] { return (closed = provider_.closedReportOf(flow)).has_value(); }));
  EXPECT_EQ(closed->bytesOutbound + closed->bytesInbound, 0u);
}

TEST_F(KernelFilterScene, EachDecidedFlowIsNamedForItsConnectorAsItIsNow) {
  // Flows of one connector come one after another and are named alike, but
  // never for what the connector was before: a process that changed user
  // since its last flow, and another process of the same image, never get
  // the token made for the flow before theirs.
  constexpr std::uint16_t kPort = 9208;
  constexpr uid_t kNobody = 65534;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, kPort); });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  int report[2], go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t changer = forkInCgroup([&] {
    ::close(go[1]);
    const sockaddr_in to = testing::ipv4(kServerAddress, kPort);
    char byte;
    int failed = 0;
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) failed = 1;
    if (::write(report[1], &failed, sizeof failed) != sizeof failed) ::_exit(4);
    // Once the first flow is named, the same instance connects as another user.
    if (::read(go[0], &byte, 1) != 1) ::_exit(5);
    if (failed == 0 && ::setresuid(kNobody, kNobody, kNobody) != 0) failed = 2;
    const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (failed == 0 && ::connect(second, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) failed = 3;
    if (::write(report[1], &failed, sizeof failed) != sizeof failed) ::_exit(4);
    // Alive until the test has read who it is.
    (void)!::read(go[0], &byte, 1);
  });
  ASSERT_GT(changer, 0);
  ::close(report[1]);
  ::close(go[0]);
  const auto stepOf = [&] {
    int failed = -1;
    return ::read(report[0], &failed, sizeof failed) == sizeof failed ? failed : -1;
  };
  const int firstStep = stepOf();
  const bool firstSeen = eventually([&] { return provider_.flowsTo(kPort).size() == 1; });
  (void)!::write(go[1], "g", 1);
  const int secondStep = stepOf();
  ::close(report[0]);
  const Connected other = connectFromCgroup(kPort);
  const bool seen = eventually([&] { return provider_.flowsTo(kPort).size() == 3; });
  const auto flows = provider_.flowsTo(kPort);
  // A byte, not the pipe's end: the other connector holds a copy of it.
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::waitpid(changer, nullptr, 0);
  finish();
  ASSERT_EQ(firstStep, 0);
  ASSERT_TRUE(firstSeen);
  ASSERT_EQ(secondStep, 0) << "the connector's own step failed";
  ASSERT_EQ(other.error, 0);
  ASSERT_TRUE(seen) << provider_.flowsTo(kPort).size() << " flows";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named;  // (pid, euid), as the flows came
  std::set<std::uint64_t> changerStarts;
  for (const SocketFlowRef& flow : flows) {
    ASSERT_TRUE(flow->sourceProcessAuditToken);
    const auto token = nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken);
    ASSERT_TRUE(token);
    named.emplace_back(token->pid, token->euid);
    if (token->pid == static_cast<std::uint32_t>(changer)) changerStarts.insert(token->startTime);
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{static_cast<std::uint32_t>(changer), 0u},
                                                                      {static_cast<std::uint32_t>(changer), kNobody},
                                                                      {static_cast<std::uint32_t>(other.pid), 0u}};
  EXPECT_EQ(named, expected);
  EXPECT_EQ(changerStarts.size(), 1u) << "one instance, whatever its user";
  EXPECT_EQ(host_->counters().kernel_allowed, 3u);
}

TEST_F(KernelFilterScene, PolicyChangesAndTheOnOffSettingTakeEffectAtTheNextConnect) {
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9203); });
  server.start();
  // The queue's own verdict: drop, so a flow that reached it cannot connect.
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::drop(); });
  using Kind = nolt_platform::OutrightVerdict::Kind;
  host_->setOutrightVerdicts({self(Kind::block)});
  EXPECT_EQ(connectFromCgroup(9203).error, EPERM);
  // A kernel-allowed flow the provider drops is cut at once.
  host_->setOutrightVerdicts({self(Kind::allow)});
  const Connected cut = connectFromCgroup(9203, 1 << 20);
  EXPECT_EQ(cut.error, 0);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9203).size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the verdict is applied after the provider's answer
  send(cut);
  finish();
  EXPECT_LT(server.received.load(), std::size_t{1} << 20);
  // A queue entry only (an ask-first program): the queue judges, and drops.
  host_->setOutrightVerdicts({self(Kind::queue)});
  const std::uint64_t queuedBefore = queuedTcpPackets();
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  EXPECT_EQ(connectFromCgroup(9203).error, 0);
  EXPECT_GT(queuedTcpPackets(), queuedBefore);
  // Off: nothing blocks, in the kernel either.
  host_->setOutrightVerdicts({self(Kind::block)});
  ASSERT_TRUE(host_->setRulesEnabled(false));
  EXPECT_EQ(connectFromCgroup(9203).error, 0);
  ASSERT_TRUE(host_->setRulesEnabled(true));
  EXPECT_EQ(connectFromCgroup(9203).error, EPERM);
  finish();
}

// A flow the kernel allowed and the policy drops later is cut: its socket is
// reset. The kernel names no packet's device for it, so one to a link-local
// address (bound to its device, found only by it) needs the kernel's word.
TEST_F(KernelFilterScene, DroppingAKernelAllowedFlowCutsIt) {
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  const auto cases = cutCases(9241, 9242);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.server);
    auto listener = inServer([&] { return listenOnDevice(c.server, c.port, "nolt1"); });
    ASSERT_GE(listener.fd, 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // Exits 0 once its connected socket was reset, 2 when nothing came.
    const pid_t child = forkInCgroup([&] {
      Socket s = startConnectTo(c.server, c.port, "nolt0");
      pollfd out{s.fd, POLLOUT, 0};
      int error = -1;
      socklen_t length = sizeof error;
      if (::poll(&out, 1, 3000) != 1 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        ::_exit(1);
      if (::write(report[1], "c", 1) != 1) ::_exit(1);
      pollfd in{s.fd, POLLIN, 0};
      char byte;
      ::_exit(::poll(&in, 1, 5000) == 1 && ::recv(s.fd, &byte, 1, 0) < 0 ? 0 : 2);
    });
    ::close(report[1]);
    pollfd connected{report[0], POLLIN, 0};
    char word = 0;
    EXPECT_TRUE(::poll(&connected, 1, 3000) == 1 && ::read(report[0], &word, 1) == 1) << "never connected";
    ::close(report[0]);
    EXPECT_TRUE(eventually([&] { return provider_.flowsTo(c.port).size() == 1; }));
    if (provider_.flowsTo(c.port).size() == 1) host_->dropFlow(provider_.flowsTo(c.port).front());
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(host_->counters().kernel_allowed, cases.size()) << "each decided in the kernel";
}

TEST_F(KernelFilterScene, APausedKernelFlowSendsNothingUntilResumed) {
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9204); });
  server.start();
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::pause(); });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  const Connected seen = connectFromCgroup(9204, 50000);
  EXPECT_EQ(seen.error, 0);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9204).size() == 1; }));
  // The hold follows the provider's answer; what the program sent before it went out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send(seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.received.load(), 0u);
  host_->resumeFlow(provider_.flowsTo(9204).front(), FlowVerdict::allowWithReports());
  EXPECT_TRUE(eventually([&] { return server.received.load() >= 50000; }));
  finish();
}

TEST_F(KernelFilterScene, AQueuedFlowIsJudgedForTheInstanceThatConnectedAndTheOtherHolders) {
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9205); });
  host_->setOutrightVerdicts({});  // nothing decided in the kernel: every flow reaches the queue
  const std::string procs = cgroup_ + "/cgroup.procs";
  struct Case {
    const char* name;
    bool inherited;  // its parent made the socket, forked it and holds it still
  };
  std::size_t judged = 0;
  for (const Case c : {Case{"its own socket", false}, Case{"a socket its parent made", true}}) {
    SCOPED_TRACE(c.name);
    struct Said {
      pid_t connector = 0;
      pid_t holder = 0;
    };
    int report[2], go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t worker = -1;
    NetnsPair::runIn(netns_->client(), [&] {
      worker = ::fork();
      if (worker != 0) return;
      ::close(go[1]);
      const int p = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (p < 0 || ::write(p, "0", 1) != 1) ::_exit(3);
      char byte;
      Said said;
      int fd = -1;
      if (c.inherited) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        said.holder = ::getpid();
        if (const pid_t child = ::fork(); child != 0) {
          (void)!::read(go[0], &byte, 1);
          ::waitpid(child, nullptr, 0);
          ::_exit(0);
        }
      }
      if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in to = testing::ipv4(kServerAddress, 9205);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
      said.connector = ::getpid();
      if (::write(report[1], &said, sizeof said) != sizeof said) ::_exit(5);
      (void)!::read(go[0], &byte, 1);  // alive while the host's answer is checked
      ::_exit(0);
    });
    ::close(report[1]);
    ::close(go[0]);
    Said said;
    const bool reported = ::read(report[0], &said, sizeof said) == static_cast<ssize_t>(sizeof said);
    ::close(report[0]);
    ++judged;
    const bool seen = reported && eventually([&] { return provider_.flowsTo(9205).size() == judged; });
    const nolt_platform::ProcessTable table;
    const auto connector = table.tokenOf(said.connector);
    const auto holder = c.inherited ? table.tokenOf(said.holder) : std::nullopt;
    ::close(go[1]);
    ::waitpid(worker, nullptr, 0);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(connector);
    const SocketFlowRef flow = provider_.flowsTo(9205).back();
    ASSERT_TRUE(flow->sourceProcessAuditToken);
    EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flow->sourceProcessAuditToken), connector)
        << "the connecting instance, as /proc names it";
    std::vector<std::optional<nolt_shared::AuditToken>> others;
    for (const auto& bytes : flow->otherHolderAuditTokens) others.push_back(nolt_shared::AuditToken::fromBytes(bytes));
    if (c.inherited) {
      ASSERT_TRUE(holder);
      EXPECT_EQ(others, std::vector<std::optional<nolt_shared::AuditToken>>{holder});
    } else {
      EXPECT_TRUE(others.empty());
    }
  }
  EXPECT_EQ(host_->counters().kernel_allowed + host_->counters().kernel_blocked, 0u);
}

// How many datagrams reach `fd` within `ms`.
// The bytes of up to `reads` datagrams read from `fd`, each waited for up to
// `waitMs`.
std::size_t bytesRead(int fd, std::size_t reads, int waitMs) {
  std::size_t got = 0;
  char buf[2048];
  for (std::size_t i = 0; i < reads; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t datagramsWithin(const Socket& fd, int ms) {
  std::size_t count = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char byte;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    pollfd p{fd.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left) + 1) == 1 && ::recv(fd.fd, &byte, 1, MSG_DONTWAIT) == 1) ++count;
  }
  return count;
}

// A long-lived connected datagram socket (a tunnel's) keeps the allow mark a
// run before gave it and sends without asking a hook again. After a restart
// its program is allowed, but not outright: the daemon judges its flow for
// the program that sends, and the socket goes on once allowed, or stays cut.
TEST_F(KernelFilterScene, AConnectedDatagramSocketOfAnEarlierRunGoesOnOnceTheNewRunJudgesItAllowed) {
  using Kind = nolt_platform::OutrightVerdict::Kind;
  struct Case {
    const char* name;
    std::uint16_t port;
    FlowVerdict verdict;
    bool arrives;
  };
  const Case cases[] = {
      {"allowed", 9205, FlowVerdict::allowWithReports(), true},
      {"dropped", 9206, FlowVerdict::drop(), false},
      {"paused, then allowed", 9207, FlowVerdict::pause(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = inServer([&] {
      Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = testing::ipv4(kServerAddress, c.port);
      ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      return s;
    });
    provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
    host_->setOutrightVerdicts({self(Kind::allow)});
    const Connected sender = streamDatagramsFromCgroup(c.port);
    ASSERT_EQ(sender.error, 0);
    ASSERT_GT(datagramsWithin(server, 300), 0u) << "allowed outright before the restart";
    ASSERT_TRUE(eventually([&] { return provider_.flowsTo(c.port).size() == 1; }));

    const FlowVerdict verdict = c.verdict;
    provider_.setVerdicts([verdict](const SocketFlowRef&) { return verdict; });
    ASSERT_TRUE(restartHost());
    // Allowed, but not outright: ask-first, a rule with a host scope, or a
    // program this run has not learnt yet.
    host_->setOutrightVerdicts({});
    ASSERT_TRUE(eventually([&] { return provider_.flowsTo(c.port).size() == 2; })) << "judged after the restart";
    const SocketFlowRef judged = provider_.flowsTo(c.port).back();
    ASSERT_TRUE(judged->sourceProcessAuditToken);
    EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*judged->sourceProcessAuditToken)->pid,
              static_cast<std::uint32_t>(sender.pid));
    EXPECT_EQ(judged->socketProtocol, 17);
    (void)datagramsWithin(server, 200);
    if (c.verdict.kind == FlowVerdict::Kind::pause) {
      EXPECT_EQ(datagramsWithin(server, 300), 0u) << "nothing while paused";
      host_->resumeFlow(judged, FlowVerdict::allowWithReports());
      (void)datagramsWithin(server, 200);
    }
    const std::size_t arrived = datagramsWithin(server, 500);
    if (c.arrives) EXPECT_GT(arrived, 10u);
    else EXPECT_EQ(arrived, 0u);
    EXPECT_EQ(provider_.flowsTo(c.port).size(), 2u) << "judged once";
    finish();
  }
}

TEST_F(KernelFilterScene, NoConnectionTrackingRunsForTheFiltersSake) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9210); });
  server.start();
  using Kind = nolt_platform::OutrightVerdict::Kind;
  host_->setOutrightVerdicts({self(Kind::allow)});
  const Connected allowed = connectFromCgroup(9210, 4096);
  ASSERT_EQ(allowed.error, 0);
  send(allowed);
  host_->setOutrightVerdicts({});  // judged in the queue
  const Connected queued = connectFromCgroup(9210, 4096);
  ASSERT_EQ(queued.error, 0);
  send(queued);
  EXPECT_TRUE(askResponder(testing::DnsMessage().question("svc.test").a("svc.test", {198, 18, 0, 2}, 60).bytes()));
  finish();
  EXPECT_TRUE(eventually([&] { return server.received.load() == 8192; }));
  EXPECT_EQ(clientRules().find("conntrack"), std::string::npos);
  EXPECT_EQ(trackedInClient(), 0u);
}

// The machine's own firewall tracks connections (input dropped unless part
// of a known connection, as ufw and firewalld set it up) and translates an
// address (a transparent proxy's redirect): both keep working beside the filter.
TEST_F(KernelFilterScene, AHostFirewallThatTracksConnectionsAndItsNatKeepWorking) {
  const std::string ns = netns_->client();
  const std::vector<std::vector<std::string>> firewall = {
      {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
      {"iptables", "-P", "INPUT", "DROP"},
      {"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", kServerAddress, "--dport", "9231", "-j", "DNAT",
       "--to-destination", std::string(kServerAddress) + ":9232"},
  };
  for (const auto& rule : firewall) ASSERT_TRUE(NetnsPair::exec(ns, rule)) << rule[1];
  DrainingServer direct, translated;
  direct.listener = inServer([] { return testing::listenOn(kServerAddress, 9230); });
  translated.listener = inServer([] { return testing::listenOn(kServerAddress, 9232); });
  direct.start();
  translated.start();
  using Kind = nolt_platform::OutrightVerdict::Kind;
  struct Case {
    const char* name;
    std::vector<nolt_platform::OutrightVerdict> verdicts;
  };
  const Case cases[] = {{"allowed outright", {self(Kind::allow)}}, {"judged in the queue", {}}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->setOutrightVerdicts(c.verdicts);
    for (const std::uint16_t port : {std::uint16_t{9230}, std::uint16_t{9231}}) {
      const Connected seen = connectFromCgroup(port, 1000);
      ASSERT_EQ(seen.error, 0) << port;
      send(seen);
    }
    sent += 1000;
    finish();
    EXPECT_TRUE(eventually([&] { return direct.received.load() == sent && translated.received.load() == sent; }));
  }
  // A block still holds, and the host's tracking runs as it always did.
  host_->setOutrightVerdicts({self(Kind::block)});
  EXPECT_EQ(connectFromCgroup(9230).error, EPERM);
  finish();
  EXPECT_GT(trackedInClient(), 0u);
}

// What a flow's reports say it carried is what its peer counted: the
// program's payload, not the packets'. TCP from the socket's own counts at
// its end; datagrams from the rules' and the programs' counts.
TEST_F(KernelFilterScene, ReportedBytesAreThePayloadThePeerCounted) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  using Kind = nolt_platform::OutrightVerdict::Kind;
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9240); });
  server.start();
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  struct Case {
    const char* name;
    bool outright;
    std::size_t bytes;
  };
  const Case cases[] = {{"a short request, outright", true, 89},
                        {"ten MiB, outright", true, 10u << 20},
                        {"a short request, queued", false, 89},
                        {"ten MiB, queued", false, 10u << 20}};
  const auto decide = [&](bool outright) {
    host_->setOutrightVerdicts(outright ? std::vector{self(Kind::allow)}
                                        : std::vector<nolt_platform::OutrightVerdict>{});
  };
  std::size_t flows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decide(c.outright);
    const std::size_t before = server.received.load();
    const Connected seen = connectFromCgroup(9240, c.bytes);
    ASSERT_EQ(seen.error, 0);
    send(seen);
    ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9240).size() == flows + 1; }));
    ++flows;
    const SocketFlowRef flow = provider_.flowsTo(9240).back();
    finish();
    ASSERT_TRUE(eventually([&] { return server.received.load() - before == c.bytes; }));
    const auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(1)) << "its end within a second";
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesOutbound, c.bytes);
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesInbound, 0u);
  }

  // Downloads: the client sends its request, reads the whole answer and
  // closes first, so its socket ends in FIN_WAIT2 before the server's FIN.
  AnsweringServer answering;
  answering.listener = inServer([] { return testing::listenOn(kServerAddress, 9243); });
  // `bytes`: the answer's.
  const Case downloads[] = {{"a short answer, outright", true, 86},
                            {"a ten MiB download, outright", true, 10u << 20},
                            {"a short answer, queued", false, 86},
                            {"a ten MiB download, queued", false, 10u << 20}};
  constexpr std::size_t kRequest = 89;
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.name);
    decide(d.outright);
    answering.answer = d.bytes;
    if (!answering.thread.joinable()) answering.start();
    const std::size_t sentBefore = answering.sent.load(), receivedBefore = answering.received.load();
    const std::size_t known = provider_.flowsTo(9243).size();
    const pid_t client = forkInCgroup([&] {
      Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in to = testing::ipv4(kServerAddress, 9243);
      if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      char request[kRequest];  // no allocation in a forked child
      std::memset(request, 'r', sizeof request);
      if (::send(s.fd, request, sizeof request, 0) != static_cast<ssize_t>(kRequest)) ::_exit(4);
      char buf[65536];
      std::size_t got = 0;
      for (int i = 0; i < 20000 && got < d.bytes; ++i) {
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) ::_exit(5);
        got += static_cast<std::size_t>(n);
      }
    });
    int status = -1;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9243).size() == known + 1; }));
    const SocketFlowRef flow = provider_.flowsTo(9243).back();
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
    EXPECT_EQ(answering.received.load() - receivedBefore, kRequest);
    // The client can read the last bytes before the server's send returns.
    EXPECT_TRUE(eventually([&] { return answering.sent.load() - sentBefore == d.bytes; }))
        << answering.sent.load() - sentBefore;
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesOutbound, kRequest);
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesInbound, d.bytes);
  }

  {
    SCOPED_TRACE("an inbound connection");
    const SocketFlowRef inbound = inboundExchange(9242);
    ASSERT_TRUE(inbound);
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(inbound).has_value(); }));
    EXPECT_EQ(provider_.closedReportOf(inbound)->bytesInbound, kInboundSent);
    EXPECT_EQ(provider_.closedReportOf(inbound)->bytesOutbound, kInboundAnswer);
  }

  // Datagrams: a query and its answer through the queue, then a stream
  // from a program allowed outright.
  auto peer = inServer([] {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = testing::ipv4(kServerAddress, 9241);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return s;
  });
  host_->setOutrightVerdicts({});
  auto asking = inClient([] { return testing::startConnect(kServerAddress, 9241, SOCK_DGRAM); });
  const std::string query(49, 'q'), answer(120, 'a');
  ASSERT_EQ(::send(asking.fd, query.data(), query.size(), 0), 49);
  char buf[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  pollfd p{peer.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ASSERT_EQ(::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length), 49);
  ASSERT_EQ(::sendto(peer.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length), 120);
  pollfd q{asking.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 3000), 1);
  ASSERT_EQ(::recv(asking.fd, buf, sizeof buf, 0), 120);
  ASSERT_EQ(provider_.flowsTo(9241).size(), 1u);
  const SocketFlowRef asked = provider_.flowsTo(9241).front();
  EXPECT_TRUE(eventually([&] {
    const auto r = lastReportOf(asked);
    return r && r->bytesOutbound == 49 && r->bytesInbound == 120;
  })) << "reported "
      << lastReportOf(asked).value_or(FilterReport{}).bytesOutbound;

  host_->setOutrightVerdicts({self(Kind::allow)});
  const Connected stream = streamDatagramsFromCgroup(9241);
  ASSERT_EQ(stream.error, 0);
  std::size_t counted = 0;
  for (int i = 0; i < 100; ++i) {
    pollfd r{peer.fd, POLLIN, 0};
    if (::poll(&r, 1, 1000) != 1) break;
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
    if (n > 0) counted += static_cast<std::size_t>(n);
  }
  finish();
  const auto released = std::chrono::steady_clock::now();
  while (::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++counted;
  ASSERT_EQ(provider_.flowsTo(9241).size(), 2u);
  const SocketFlowRef streamed = provider_.flowsTo(9241).back();
  // Its socket is gone with its program: the flow ends then, not once quiet.
  ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(streamed).has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(1)) << "its end within a second";
  EXPECT_EQ(provider_.closedReportOf(streamed)->bytesOutbound, counted);
  EXPECT_EQ(provider_.closedReportOf(streamed)->bytesInbound, 0u);
}

// A decided TCP flow ends with the payload either way, whatever became of
// the connection: reset by the peer, refused, never answered, sent through a
// link that loses segments (each resent one counted once), or closed with
// what it wrote still on its way. It ends when its program closes it, or
// within a second of its connection's end while the program still holds the
// socket: reset, timed out, or disconnected to connect again. A later connection from
// the same port to the same peer is a flow of its own, which the old
// socket's close does not end.
TEST_F(KernelFilterScene, ADecidedFlowEndsWithItsPayloadAlsoWhenResetRefusedUnansweredOrLossy) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  constexpr std::size_t kRequest = 89, kAnswer = 86;
  // 9260: answers a request, then resets the connection. 9261: nobody
  // listens. 9262: its SYNs are dropped. 9263: a tenth of what it gets is
  // lost. 9264 and 9265: read to its end.
  Socket resetting = inServer([] { return testing::listenOn(kServerAddress, 9260); });
  Socket lossyDrain = inServer([] { return testing::listenOn(kServerAddress, 9263); });
  Socket draining = inServer([] { return testing::listenOn(kServerAddress, 9264); });
  Socket otherDrain = inServer([] { return testing::listenOn(kServerAddress, 9265); });
  ASSERT_TRUE(
      NetnsPair::exec(netns_->server(), {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9262", "-j", "DROP"})
          .has_value());
  const bool lossy =
      NetnsPair::exec(netns_->server(), {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9263", "-m", "statistic",
                                         "--mode", "nth", "--every", "10", "--packet", "5", "-j", "DROP"})
          .has_value();
  std::atomic<std::size_t> drained[3] = {0, 0, 0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      pollfd p[4] = {
          {resetting.fd, POLLIN, 0}, {lossyDrain.fd, POLLIN, 0}, {draining.fd, POLLIN, 0}, {otherDrain.fd, POLLIN, 0}};
      if (::poll(p, 4, 50) < 1) continue;
      if (p[0].revents & POLLIN) {
        Socket c(::accept(resetting.fd, nullptr, nullptr));
        char buf[512];
        std::size_t got = 0;
        for (int j = 0; j < 100 && got < kRequest; ++j) {
          pollfd r{c.fd, POLLIN, 0};
          if (::poll(&r, 1, 50) != 1) continue;
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        const std::string answer(kAnswer, 'a');
        (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // acknowledged by now
        const linger reset{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      for (int d = 0; d < 3; ++d) {
        if (!(p[1 + d].revents & POLLIN)) continue;
        Socket c(::accept(p[1 + d].fd, nullptr, nullptr));
        char buf[65536];
        for (int j = 0; j < 2000; ++j) {
          pollfd r{c.fd, POLLIN, 0};
          if (::poll(&r, 1, 50) != 1) continue;
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          drained[d] += static_cast<std::size_t>(n);
        }
      }
    }
  });
  // What a case does once its connection ended and before its program exits.
  enum class Then {
    exit,
    // Reset and still held, another socket connects from its port to the
    // same peer and sends `second`; the first is closed while that one is open.
    reuse,
    // Disconnected (connect() to AF_UNSPEC), it connects again and sends `second`.
    reconnect,
    // Nothing it sent acknowledged, it times out and is still held.
    timeOut,
  };
  struct Case {
    const char* name;
    std::uint16_t port;
    std::size_t send;  // bytes sent once connected
    std::size_t sent, received;
    bool closeAtOnce = false;  // after its last write, with data still unacknowledged
    Then then = Then::exit;
    std::size_t second = 0, secondReceived = 0;
    // Its data segments are lost until it exited: none was acknowledged.
    bool unacknowledged = false;
  };
  const Case cases[] = {
      {"reset by the peer after its answer", 9260, kRequest, kRequest, kAnswer},
      {"refused", 9261, 0, 0, 0},
      {"closed while its SYN is unanswered", 9262, 0, 0, 0},
      {"a one MiB upload losing a tenth of its segments", 9263, 1u << 20, 1u << 20, 0},
      {"ten MiB written and closed at once", 9264, 10u << 20, 10u << 20, 0, true},
      {"8 KiB written and closed at once, none of it acknowledged", 9265, 8u << 10, 8u << 10, 0, true, Then::exit, 0, 0,
       true},
      {"reset by the peer and held, its port taken by another", 9260, kRequest, kRequest, kAnswer, false, Then::reuse,
       2 * kRequest, kAnswer},
      {"disconnected and connected again", 9265, 1000, 1000, 0, false, Then::reconnect, 2000, 0},
      {"timed out, nothing it sent acknowledged, and held", 9260, kRequest, 0, 0, false, Then::timeOut, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.port == 9263 && !lossy) {
      std::cout << "[  SKIPPED ] " << c.name << ": no statistic match to lose packets with\n";
      continue;
    }
    // The handshake's segments are shorter.
    const std::vector<std::string> losing{
        "INPUT", "-p", "tcp", "--dport", std::to_string(c.port), "-m", "length", "--length", "61:65535", "-j", "DROP"};
    const auto losingRule = [&](const char* change) {
      std::vector<std::string> argv{"iptables", change};
      argv.insert(argv.end(), losing.begin(), losing.end());
      return NetnsPair::exec(netns_->server(), argv).has_value();
    };
    if (c.unacknowledged && !losingRule("-A")) {
      std::cout << "[  SKIPPED ] " << c.name << ": no length match to lose the data segments with\n";
      continue;
    }
    const std::size_t known = provider_.flowsTo(c.port).size();
    const std::string data(std::max(c.send, c.second), 'k');  // before the fork: no allocation in the child
    int ended[2];
    ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
    const pid_t client = forkInCgroup([&] {
      // 0 once connected, else what the connect failed with (-1: no answer).
      const auto connectTo = [&](int fd, int waitMs) {
        const sockaddr_in to = testing::ipv4(kServerAddress, c.port);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, waitMs) != 1) return -1;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        return error;
      };
      const auto sendAll = [&](int fd, std::size_t size) {
        pollfd w{fd, POLLOUT, 0};
        std::size_t sent = 0;
        for (int i = 0; i < 20000 && sent < size; ++i) {
          const ssize_t n = ::send(fd, data.data() + sent, size - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<std::size_t>(n);
          else if (n < 0 && errno != EAGAIN) ::_exit(7);
          else ::poll(&w, 1, 50);
        }
        if (sent != size) ::_exit(9);
      };
      // Reads to the reset, or to the server's end of a drained upload.
      const auto readToEnd = [&](int fd, bool shutFirst) {
        char buf[512];
        std::size_t got = 0;
        for (int i = 0; i < 200; ++i) {
          pollfd r{fd, POLLIN, 0};
          if (shutFirst && i == 0) ::shutdown(fd, SHUT_WR);
          if (::poll(&r, 1, 50) != 1) continue;
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) got += static_cast<std::size_t>(n);
          else break;
        }
        return got;
      };
      const auto tell = [&] {
        const char one = 1;
        if (::write(ended[1], &one, 1) != 1) ::_exit(10);
      };
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const unsigned patienceMs = 500;
      if (c.then == Then::timeOut) ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &patienceMs, sizeof patienceMs);
      // Unanswered: closed while it still waits.
      const int error = connectTo(fd, c.port == 9262 ? 300 : 3000);
      if (error == -1) ::_exit(0);
      if (error != 0) ::_exit(error == ECONNREFUSED ? 0 : 6);
      sockaddr_in local{};
      socklen_t localLength = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
      sendAll(fd, c.send);
      if (c.closeAtOnce) ::_exit(0);
      if (c.then == Then::reconnect) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // acknowledged by now
        const sockaddr none{AF_UNSPEC, {}};
        if (::connect(fd, &none, sizeof none) != 0) ::_exit(11);
        tell();
        if (connectTo(fd, 3000) != 0) ::_exit(12);
        sendAll(fd, c.second);
        // Held well past the first flow's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ::_exit(0);
      }
      if (c.then == Then::timeOut) {
        pollfd r{fd, POLLIN, 0};
        char byte = 0;
        int failed = 0;
        for (int i = 0; i < 100 && failed == 0; ++i) {
          const ssize_t n = ::recv(fd, &byte, 1, 0);
          if (n < 0 && errno == EAGAIN) ::poll(&r, 1, 50);
          else failed = n < 0 ? errno : -1;
        }
        if (failed != ETIMEDOUT) ::_exit(16);
        tell();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ::_exit(0);
      }
      const std::size_t got = readToEnd(fd, c.port == 9263);
      if (got != c.received) ::_exit(8);
      if (c.then != Then::reuse) ::_exit(0);
      tell();
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(again, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ::_exit(13);
      if (connectTo(again, 3000) != 0) ::_exit(14);
      sendAll(again, c.second);
      ::close(fd);
      ::_exit(readToEnd(again, false) == c.secondReceived ? 0 : 15);
    });
    ::close(ended[1]);
    if (c.then != Then::exit) {
      // Its connection ended with its program holding the socket on.
      pollfd told{ended[0], POLLIN, 0};
      char byte = 0;
      ASSERT_TRUE(::poll(&told, 1, 5000) == 1 && ::read(ended[0], &byte, 1) == 1);
      const auto endedAt = std::chrono::steady_clock::now();
      ASSERT_TRUE(eventually([&] { return provider_.flowsTo(c.port).size() > known; }));
      const SocketFlowRef first = provider_.flowsTo(c.port)[known];
      ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(first).has_value(); }));
      EXPECT_LT(std::chrono::steady_clock::now() - endedAt, std::chrono::seconds(1)) << "its end within a second";
      int status = -1;
      EXPECT_EQ(::waitpid(client, &status, WNOHANG), 0) << "ended while its program still held the socket";
      EXPECT_EQ(provider_.closedReportOf(first)->bytesOutbound, c.sent);
      EXPECT_EQ(provider_.closedReportOf(first)->bytesInbound, c.received);
    }
    ::close(ended[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    const auto closedAt = std::chrono::steady_clock::now();
    // The kernel resends them after the close.
    if (c.unacknowledged) {
      EXPECT_TRUE(losingRule("-D"));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const bool second = c.then == Then::reuse || c.then == Then::reconnect;
    ASSERT_TRUE(eventually([&] { return provider_.flowsTo(c.port).size() == known + (second ? 2 : 1); }));
    const SocketFlowRef flow = provider_.flowsTo(c.port).back();
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(1)) << "its end within a second";
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesOutbound, second ? c.second : c.sent);
    EXPECT_EQ(provider_.closedReportOf(flow)->bytesInbound, second ? c.secondReceived : c.received);
    if (c.unacknowledged && c.then == Then::exit) {
      // What it wrote was still on its way as it closed: all of it came.
      EXPECT_TRUE(eventually([&] { return drained[2].load() == c.send; })) << drained[2].load();
    }
  }
  // What the server read of the uploads once their last segments came.
  EXPECT_TRUE(eventually([&] { return drained[1].load() == 10u << 20; })) << drained[1].load();
  done = true;
  server.join();
  if (lossy) {
    EXPECT_EQ(drained[0].load(), 1u << 20);
  }
}

// A datagram that a full receive buffer drops never reached the program,
// nor one still queued when it closes its socket: the flow of a reader that
// fell behind counts what it read, as one that kept up counts all that came.
TEST_F(KernelFilterScene, DatagramsAFullReceiveBufferDroppedAreNotCountedAsReceived) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  if (!KernelVerdicts::seesReceiveBuffers())
    GTEST_SKIP() << "the kernel lets no program see a socket's receive buffer (before 6.2)";
  provider_.setVerdicts([](const SocketFlowRef&) { return FlowVerdict::allowWithReports(); });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  constexpr std::size_t kDatagrams = 500, kSize = 1200, kAll = kDatagrams * kSize;
  struct Case {
    const char* name;
    std::uint16_t port;
    int buffer;            // the reader's receive buffer
    bool reads_meanwhile;  // or only once every datagram was sent
    std::size_t reads;     // datagrams read before it closes, or all that came
  };
  const Case cases[] = {{"a reader that fell behind", 9260, 64 << 10, false, 2 * kDatagrams},
                        {"a reader that kept up", 9261, 8 << 20, true, 2 * kDatagrams},
                        {"a reader that closes with datagrams unread", 9262, 64 << 10, false, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = inServer([&] {
      Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = testing::ipv4(kServerAddress, c.port);
      if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Socket();
      return s;
    });
    ASSERT_GE(peer.fd, 0);
    int ready[2], sent[2], result[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t reader = forkInCgroup([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = testing::ipv4(kServerAddress, c.port);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &c.buffer, sizeof c.buffer) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || ::send(fd, "hello", 5, 0) != 5 ||
          ::write(ready[1], "r", 1) != 1)
        ::_exit(3);
      char byte;
      if (!c.reads_meanwhile && ::read(sent[0], &byte, 1) != 1) ::_exit(4);
      const std::size_t got = bytesRead(fd, c.reads, 500);
      if (::write(result[1], &got, sizeof got) != sizeof got) ::_exit(5);
    });
    ASSERT_GT(reader, 0);
    for (const int end : {ready[1], sent[0], result[1]}) ::close(end);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    char buf[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    pollfd p{peer.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    ASSERT_EQ(::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length), 5);
    const std::string datagram(kSize, 'd');
    for (std::size_t i = 0; i < kDatagrams; ++i)
      ASSERT_EQ(::sendto(peer.fd, datagram.data(), kSize, 0, reinterpret_cast<sockaddr*>(&from), length),
                static_cast<ssize_t>(kSize));
    ASSERT_EQ(::write(sent[1], "s", 1), 1);
    std::size_t got = 0;
    ASSERT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    for (const int end : {ready[0], sent[1], result[0]}) ::close(end);
    int status = -1;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.reads_meanwhile) {
      ASSERT_EQ(got, kAll);
    } else {
      ASSERT_LT(got, kAll / 2) << "the receive buffer never filled";
    }

    const auto flows = provider_.flowsTo(c.port);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flows[0]).has_value(); }));
    const FilterReport closed = *provider_.closedReportOf(flows[0]);
    EXPECT_EQ(closed.bytesOutbound, 5u);
    EXPECT_NEAR(static_cast<double>(closed.bytesInbound), static_cast<double>(got), 0.01 * static_cast<double>(got))
        << "the reader read " << got << " of " << kAll;
  }
}

// A server whose sender is faster than it reads: what its full receive
// buffer dropped never reached it. While its socket is open its flow counts
// what it read once it has read what waited; closed, what it never read is
// not counted either. Its first datagram meets the queue, the burst after
// the judgement passes the rules.
TEST_F(KernelFilterScene, AnInboundDatagramFlowCountsWhatItsSlowServerRead) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  if (!KernelVerdicts::seesReceiveBuffers())
    GTEST_SKIP() << "the kernel lets no program see a socket's receive buffer (before 6.2)";
  // The first judgement waits while asked to: the datagrams after it wait in the queue.
  std::mutex judging;
  std::condition_variable judged;
  bool waiting = false;
  provider_.setVerdicts([&](const SocketFlowRef&) {
    std::unique_lock lock(judging);
    judged.wait_for(lock, std::chrono::seconds(5), [&] { return !waiting; });
    return FlowVerdict::allowWithReports();
  });
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  constexpr std::size_t kDatagrams = 3000, kQueued = 200, kSize = 1000, kAll = kDatagrams * kSize;
  struct Case {
    const char* name;
    std::uint16_t port;
    int buffer;         // the server's receive buffer
    std::size_t reads;  // datagrams read once all were sent: at most
    bool closes;        // then closes, or stays open
    bool queued;        // the first datagrams wait in the queue until the first is judged
  };
  const Case cases[] = {
      {"a server that read what waited", 9264, 32 << 10, kDatagrams, false, false},
      {"a server that closes with datagrams unread", 9265, 32 << 10, 3, true, false},
      {"a server whose buffer holds them all", 9266, 16 << 20, kDatagrams, false, false},
      {"a server whose first datagrams the queue let through", 9267, 32 << 10, kDatagrams, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(judging);
      waiting = c.queued;
    }
    int ready[2], sent[2], result[2], finish[2];
    for (int* ends : {ready, sent, result, finish}) ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t server = forkInCgroup([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in at = testing::ipv4(testing::kClientAddress, c.port);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &c.buffer, sizeof c.buffer) != 0 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(3);
      char byte;
      if (::read(sent[0], &byte, 1) != 1) ::_exit(4);
      const std::size_t got = bytesRead(fd, c.reads, 300);
      if (c.closes) ::close(fd);
      if (::write(result[1], &got, sizeof got) != sizeof got) ::_exit(5);
      // Open until the test has its report.
      if (::read(finish[0], &byte, 1) < 0) ::_exit(6);
    });
    ASSERT_GT(server, 0);
    for (const int end : {ready[1], sent[0], result[1], finish[0]}) ::close(end);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto sender = inServer([&] { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
    const sockaddr_in to = testing::ipv4(testing::kClientAddress, c.port);
    const std::string datagram(kSize, 'u');
    const auto send = [&] {
      return ::sendto(sender.fd, datagram.data(), kSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(kSize);
    };
    // The case's flow: the one inbound datagram flow from the sender's port,
    // judged at its first datagram.
    ASSERT_TRUE(send());
    if (c.queued) {
      for (std::size_t i = 1; i < kQueued; ++i) ASSERT_TRUE(send());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      {
        std::lock_guard lock(judging);
        waiting = false;
      }
      judged.notify_all();
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(::getsockname(sender.fd, reinterpret_cast<sockaddr*>(&from), &length), 0);
    SocketFlowRef inbound;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(provider_.mutex);
      for (const auto& f : provider_.flows)
        if (f->direction == nolt_platform::TrafficDirection::inbound && f->socketProtocol == IPPROTO_UDP &&
            f->remoteEndpoint && f->remoteEndpoint->port == std::to_string(ntohs(from.sin_port)))
          inbound = f;
      // Its verdict out: the rules let its next datagrams pass.
      return inbound != nullptr &&
             std::find(provider_.applied.begin(), provider_.applied.end(), inbound) != provider_.applied.end();
    }));
    for (std::size_t i = c.queued ? kQueued : 1; i < kDatagrams; ++i) ASSERT_TRUE(send());
    ASSERT_EQ(::write(sent[1], "s", 1), 1);
    std::size_t got = 0;
    ASSERT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    const auto near = [&](const FilterReport& r) {
      return r.bytesOutbound == 0 && std::abs(static_cast<double>(r.bytesInbound) - static_cast<double>(got)) <=
                                         0.01 * static_cast<double>(got);
    };
    // A flow its server only received on ends once quiet: its counts come
    // with the next statistics meanwhile.
    EXPECT_TRUE(eventually([&] {
      const auto r = lastReportOf(inbound);
      return r && near(*r);
    })) << "the server read "
        << got << " of " << kAll << ", its flow counts " << lastReportOf(inbound).value_or(FilterReport{}).bytesInbound;
    ASSERT_EQ(::write(finish[1], "f", 1), 1);
    for (const int end : {ready[0], sent[1], result[0], finish[1]}) ::close(end);
    int status = -1;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.buffer < (1 << 20)) {
      EXPECT_LT(got, kAll / 2) << "the receive buffer never filled";
    }
  }
}

// Statistics rounds far apart: a flow that ends before the next one was
// ended by the kernel's notice, not found over by a round.
class QuietKernelFilterScene : public KernelFilterScene {
 protected:
  // A datagram flow's counts are told within a second; the rest is a busy machine's slack.
  static constexpr auto kOpenFlowShownWithin = std::chrono::seconds(4);
  std::chrono::milliseconds statisticsInterval() const override { return std::chrono::seconds(60); }

  // A server in the cgroup answers peers of the other namespace from one
  // unconnected socket at `port`, then closes it.
  void serveDatagramPeers(bool outright, std::uint16_t port) {
    host_->setOutrightVerdicts(outright ? std::vector{self(nolt_platform::OutrightVerdict::Kind::allow)}
                                        : std::vector<nolt_platform::OutrightVerdict>{});
    constexpr int kPeers = 3, kQueries = 5;
    struct Counted {
      std::uint16_t port = 0;
      std::size_t read = 0, wrote = 0;
    };
    int ready[2], closing[2], result[2], finish[2];
    for (int* ends : {ready, closing, result, finish}) ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t server = forkInCgroup([&] {
      // The test's ends closed: a test that fails early lets it go.
      for (const int end : {ready[0], closing[1], result[0], finish[1]}) ::close(end);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in at = testing::ipv4(testing::kClientAddress, port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(3);
      Counted peers[kPeers];
      char buf[2048];
      for (int i = 0; i < 2000; ++i) {
        pollfd p[2] = {{fd, POLLIN, 0}, {closing[0], POLLIN, 0}};
        if (::poll(p, 2, 10) < 0 || p[1].revents) break;
        if (!p[0].revents) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        Counted* peer = nullptr;
        for (Counted& c : peers)
          if (c.port == ntohs(from.sin_port) || (!peer && c.port == 0)) peer = &c;
        const ssize_t m = ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        if (!peer) continue;
        peer->port = ntohs(from.sin_port);
        peer->read += static_cast<std::size_t>(n);
        if (m > 0) peer->wrote += static_cast<std::size_t>(m);
      }
      ::close(fd);
      if (::write(result[1], peers, sizeof peers) != sizeof peers) ::_exit(4);
      char byte;
      if (::read(finish[0], &byte, 1) < 0) ::_exit(5);
    });
    ASSERT_GT(server, 0);
    for (const int end : {ready[1], closing[0], result[1], finish[0]}) ::close(end);
    struct Reaped {
      pid_t pid;
      std::array<int, 4> ends;
      ~Reaped() {
        for (const int end : ends) ::close(end);
        ::waitpid(pid, nullptr, 0);
      }
    } reaped{server, {ready[0], closing[1], result[0], finish[1]}};
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const sockaddr_in to = testing::ipv4(testing::kClientAddress, port);
    std::map<std::string, std::size_t> answered;  // by the peer's port
    for (int i = 0; i < kPeers; ++i) {
      auto peer = inServer([] { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
      const std::string query(100 + 10 * i, 'q');
      std::size_t got = 0;
      for (int q = 0; q < kQueries; ++q) {
        ASSERT_EQ(::sendto(peer.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(query.size()));
        pollfd p{peer.fd, POLLIN, 0};
        char buf[2048];
        if (::poll(&p, 1, 2000) == 1)
          got += static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(peer.fd, buf, sizeof buf, 0)));
      }
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ASSERT_EQ(::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&from), &length), 0);
      answered[std::to_string(ntohs(from.sin_port))] = got;
      ASSERT_EQ(got, query.size() * kQueries) << "peer " << i << " went unanswered";
    }
    const auto flowsTo = [&](const std::string& port) {
      std::vector<SocketFlowRef> found;
      std::lock_guard lock(provider_.mutex);
      for (const auto& f : provider_.flows)
        if (f->socketProtocol == IPPROTO_UDP && f->remoteEndpoint && f->remoteEndpoint->port == port)
          found.push_back(f);
      return found;
    };
    // While the server's socket is open, each peer's flow tells what it
    // carried within a second or so, long before the next statistics round.
    for (const auto& [port, got] : answered) {
      SCOPED_TRACE("the open flow of the peer at port " + port);
      const auto shown = [&, &port = port, &got = got] {
        const auto flows = flowsTo(port);
        const auto last = flows.size() == 1 ? lastReportOf(flows.front()) : std::nullopt;
        return last && last->event == nolt_platform::ReportEvent::statistics && last->bytesInbound == got &&
               last->bytesOutbound == got;
      };
      const auto deadline = std::chrono::steady_clock::now() + kOpenFlowShownWithin;
      while (!shown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
      EXPECT_TRUE(shown());
    }
    ASSERT_EQ(::write(closing[1], "c", 1), 1);
    Counted peers[kPeers];
    ASSERT_EQ(::read(result[0], peers, sizeof peers), static_cast<ssize_t>(sizeof peers));

    for (const Counted& c : peers) {
      const std::string port = std::to_string(c.port);
      SCOPED_TRACE("the peer at port " + port);
      ASSERT_TRUE(answered.contains(port));
      EXPECT_EQ(c.wrote, answered[port]);
      // Ended with the socket, well before the next statistics round.
      std::optional<FilterReport> last;
      EXPECT_TRUE(eventually([&] {
        const auto flows = flowsTo(port);
        last = flows.size() == 1 ? lastReportOf(flows.front()) : std::nullopt;
        return last && last->event == nolt_platform::ReportEvent::flowClosed;
      })) << flowsTo(port).size()
          << " flows";
      const auto flows = flowsTo(port);
      ASSERT_EQ(flows.size(), 1u) << "the answers made a flow of their own";
      EXPECT_EQ(flows.front()->direction, nolt_platform::TrafficDirection::inbound);
      ASSERT_TRUE(flows.front()->sourceProcessAuditToken);
      EXPECT_EQ(nolt_shared::AuditToken::fromBytes(*flows.front()->sourceProcessAuditToken)->pid,
                static_cast<std::uint32_t>(server));
      ASSERT_TRUE(last);
      EXPECT_EQ(last->bytesInbound, c.read);
      EXPECT_EQ(last->bytesOutbound, c.wrote);
    }
    ASSERT_EQ(::write(finish[1], "f", 1), 1);
  }
};

// A datagram server answers many peers from one unconnected socket: each
// peer is one inbound flow of the server's, carrying the queries and the
// answers, never a second flow for the answers, and each ends when the
// server closes its socket.
TEST_F(QuietKernelFilterScene, ADatagramServersPeersAreEachOneFlowEndedWithItsSocket) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  struct Case {
    const char* name;
    bool outright;  // its answers carry the allow mark, and the kernel posts their flow
    std::uint16_t port;
  };
  const Case cases[] = {{"a server allowed outright", true, 9272}, {"a server judged through the queue", false, 9273}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveDatagramPeers(c.outright, c.port);
    if (HasFatalFailure()) return;
  }
}

// Without connection tracking a live TCP flow's statistics still say what
// it carried so far: its socket's own counts.
TEST_F(KernelFilterScene, ALiveFlowsStatisticsCountItsPayloadWithoutTracking) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  constexpr std::size_t kSent = 20000;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9250); });
  auto client = inClient([] { return testing::startConnect(kServerAddress, 9250); });
  ASSERT_TRUE(connectedWithin(client, 3000));
  Socket server(::accept(listener.fd, nullptr, nullptr));
  const std::string data(kSent, 'x');
  ASSERT_EQ(::send(client.fd, data.data(), data.size(), 0), static_cast<ssize_t>(kSent));
  ASSERT_EQ(::send(server.fd, "answer", 6, 0), 6);
  ASSERT_EQ(provider_.flowsTo(9250).size(), 1u);
  const SocketFlowRef flow = provider_.flowsTo(9250).front();
  EXPECT_TRUE(lastReportReaches(flow, kSent, 6, true));
  EXPECT_FALSE(provider_.closedReportOf(flow));  // still open
}

// While nobody wants reports the kernel still posts TCP ends: a decided flow
// the program closed is let go at its end with the payload it carried, not
// guessed at a round that finds its socket closed (or a minute later once
// its TIME_WAIT is gone), so an application that registers later is told of
// open flows alone. Its answer still comes in and is counted.
TEST_F(KernelFilterScene, WhileNobodyWantsReportsAClosedFlowIsLetGoAtItsEndWithItsCounts) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  host_->setReporting(false);
  DrainingServer server;
  server.listener = inServer([] { return testing::listenOn(kServerAddress, 9252); });
  server.start();
  host_->setOutrightVerdicts({self(nolt_platform::OutrightVerdict::Kind::allow)});
  const Connected seen = connectFromCgroup(9252, 1000);
  ASSERT_EQ(seen.error, 0);
  send(seen);
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9252).size() == 1; }));
  finish();  // the program closes first: its socket waits in TIME_WAIT
  const SocketFlowRef flow = provider_.flowsTo(9252).front();
  ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(flow).has_value(); }));
  EXPECT_EQ(server.received.load(), 1000u);
  EXPECT_EQ(provider_.closedReportOf(flow)->bytesOutbound, 1000u);

  // An accepted connection's end too.
  const SocketFlowRef inbound = inboundExchange(9253);
  ASSERT_TRUE(inbound);
  ASSERT_TRUE(eventually([&] { return provider_.closedReportOf(inbound).has_value(); }));
  EXPECT_EQ(provider_.closedReportOf(inbound)->bytesInbound, kInboundSent);
  EXPECT_EQ(provider_.closedReportOf(inbound)->bytesOutbound, kInboundAnswer);
}

// One reader, held by the first datagram's decision: all else waits unread.
template <typename Scene>
class OneReader : public Scene {
 protected:
  std::size_t decisionThreads() const override { return 1; }

  // Streams from one connected datagram socket, far past the user's share
  // of the queue, while its first datagram is judged: no send is refused,
  // the allowed stream goes on once judged, and the blocked one's never
  // arrive. Past the share they are lost, as on a network: kept out of the
  // queue on the kernel path; on the queue path, past its length, and past
  // the daemon's share once the backlog is read at once.
  void streamPastTheShare() {
    constexpr int kDatagrams = 5000;  // past the queue's length too
    const struct {
      std::uint16_t port;
      bool allowed;
    } cases[] = {{9270, true}, {9271, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.allowed ? "allowed" : "blocked");
      auto server = this->inServer([&] {
        Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in a = testing::ipv4(kServerAddress, c.port);
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return s;
      });
      auto gate = std::make_shared<DecisionGate>();
      const bool allowed = c.allowed;
      this->provider_.setVerdicts([gate, allowed](const SocketFlowRef&) {
        gate->wait();
        return allowed ? FlowVerdict::allowWithReports() : FlowVerdict::drop();
      });
      auto sender = this->inClient([&] { return testing::startConnect(kServerAddress, c.port, SOCK_DGRAM); });
      // Room for every datagram the queues may hold: the share, not the
      // socket's buffer, is what the stream meets.
      const int room = 32 << 20;
      ::setsockopt(sender.fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
      // Again till judged: the share may still be spent by the case before.
      const bool judging = eventually([&] {
        ::send(sender.fd, "s", 1, 0);
        return this->provider_.flowsTo(c.port).size() == 1;
      });
      std::map<int, int> refused;  // errno, sends
      for (int i = 0; judging && i < kDatagrams; ++i)
        if (::send(sender.fd, "s", 1, 0) != 1 && errno != EAGAIN && errno != ENOBUFS) ++refused[errno];
      gate->release();
      ASSERT_TRUE(judging);
      EXPECT_TRUE(refused.empty()) << refused.size() << " kinds of error, the first "
                                   << std::strerror(refused.begin()->first) << " (" << refused.begin()->second
                                   << " sends)";
      std::size_t arrived = 0;
      char byte;
      const auto drain = [&] {
        while (::recv(server.fd, &byte, 1, 0) == 1) ++arrived;
      };
      if (c.allowed) {
        // Once judged, it goes on.
        EXPECT_TRUE(eventually([&] {
          if (::send(sender.fd, "s", 1, 0) != 1) return false;
          drain();
          return arrived > 0;
        }));
        int error = -1;
        socklen_t length = sizeof error;
        ::getsockopt(sender.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        EXPECT_EQ(error, 0) << std::strerror(error);
      } else {
        // The queues let go of what they held within this.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        drain();
        EXPECT_EQ(arrived, 0u);
      }
    }
    if (this->host_->counters().kernel_verdicts) {
      EXPECT_GT(this->host_->counters().flows_over_share, 0u);
    }
  }
};

using OneReaderScene = OneReader<FilterScene>;
using OneReaderKernelScene = OneReader<KernelFilterScene>;

TEST_F(OneReaderScene, ADatagramStreamPastItsUsersShareIsNeverRefusedNorABlockedOnePassed) { streamPastTheShare(); }
TEST_F(OneReaderKernelScene, ADatagramStreamPastItsUsersShareIsNeverRefusedNorABlockedOnePassed) {
  if (!this->untracked()) GTEST_SKIP() << "the kernel took the filter without its packet tests";
  streamPastTheShare();
}

class RefusedKernelScene : public FilterScene {
 protected:
  std::string kernelCgroup(std::string&) override { return "/nonexistent/nolt-cgroup"; }
};

TEST_F(RefusedKernelScene, WithTheProgramRefusedEveryFlowGoesThroughTheQueueAndTheHostSaysSo) {
  EXPECT_FALSE(host_->counters().kernel_verdicts);
  EXPECT_NE(host_->counters().kernel_refusal.find("/nonexistent/nolt-cgroup"), std::string::npos);
  host_->setOutrightVerdicts({{"/proc/self/exe", {}, nolt_platform::OutrightVerdict::Kind::block, false}});
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9205); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9205, f) ? FlowVerdict::drop() : FlowVerdict::allowWithReports(); });
  const auto client = inClient([] { return testing::startConnect(kServerAddress, 9205); });
  EXPECT_FALSE(connectedWithin(client, 1500));
  EXPECT_EQ(provider_.flowsTo(9205).size(), 1u);
}

class SmallFlowTable : public FilterScene {
 protected:
  std::size_t maxFlows() const override { return 64; }
};

TEST_F(SmallFlowTable, AFloodOfOneUserLeavesRoomToJudgeAnothersFlow) {
  constexpr int kPorts = 200;
  constexpr std::uint16_t kFirstPort = 20000;
  auto listener = inServer([] { return testing::listenOn(kServerAddress, 9113); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9113, f) ? FlowVerdict::drop() : FlowVerdict::allowWithReports(); });
  // Another user sends one datagram to each of many ports: each a flow.
  const bool flooded = inClient([] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
        ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      for (int i = 0; i < kPorts; ++i) {
        const sockaddr_in to = testing::ipv4(kServerAddress, static_cast<std::uint16_t>(kFirstPort + i));
        if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(eventually([&] { return host_->counters().flows >= static_cast<std::uint64_t>(kPorts); }));
  EXPECT_GT(host_->counters().flows_evicted, 0u);
  // The blocked program of the other user is still judged, and dropped.
  const auto client = inClient([] { return testing::startConnect(kServerAddress, 9113); });
  EXPECT_FALSE(connectedWithin(client, 1500));
  EXPECT_EQ(provider_.flowsTo(9113).size(), 1u);
}

class FullKernelFlowTable : public KernelFilterScene {
 protected:
  std::size_t maxFlows() const override { return 1; }
};

// With the table held by a flow still waiting, a new datagram flow is judged
// without the table; without connection tracking its allow must still let
// its later datagrams pass, or each would be judged as a new flow.
TEST_F(FullKernelFlowTable, AnAllowedDatagramFlowJudgedWithoutTheTablePassesOnce) {
  if (!untracked()) GTEST_SKIP() << "the kernel took the filter without its TCP ends' program";
  auto held = inServer([] { return testing::listenOn(kServerAddress, 9260); });
  provider_.setVerdicts(
      [](const SocketFlowRef& f) { return blocks(9260, f) ? FlowVerdict::pause() : FlowVerdict::allowWithReports(); });
  auto waiting = inClient([] { return testing::startConnect(kServerAddress, 9260); });
  ASSERT_TRUE(eventually([&] { return provider_.flowsTo(9260).size() == 1; }));
  auto peer = inServer([] {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = testing::ipv4(kServerAddress, 9261);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return s;
  });
  auto sender = inClient([] { return testing::startConnect(kServerAddress, 9261, SOCK_DGRAM); });
  std::size_t arrived = 0;
  char byte;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::send(sender.fd, "d", 1, 0), 1);
    pollfd p{peer.fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1 && ::recv(peer.fd, &byte, 1, 0) == 1) ++arrived;
  }
  EXPECT_EQ(arrived, 5u);
  EXPECT_EQ(provider_.flowsTo(9261).size(), 1u) << "judged once";
  EXPECT_GT(host_->counters().flows_untracked, 0u);
  host_->resumeFlow(provider_.flowsTo(9260).front(), FlowVerdict::drop());
}

}  // namespace
}  // namespace nolt_extension
