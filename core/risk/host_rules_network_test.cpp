/*
 * Runs the three network rules on small inventories built in memory and compares whole detections:
 * subject, evidence in order, confidence and severity. Helpers build one input record or one
 * expected detection, and tables of named cases feed them to the rule under test. The expected
 * values are written out as literals rather than taken from the rules' constants, so a changed
 * threshold, confidence or evidence order shows up as a failure. Rules that compare two points in
 * time also get a previous inventory and both observation times.
 */
#include <gtest/gtest.h>

#include "core/risk/host_rules.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::domain::TransportProtocol;
using nolt_schema::host::ListeningSocket;
using nolt_schema::host::NetworkConfiguration;
using nolt_schema::host::ProcessTraffic;
using Sockets = std::vector<ListeningSocket>;
using Traffic = std::vector<ProcessTraffic>;

// The address is parsed, so the reported endpoint shows the address's own spelling and not the
// text given here: 2001:db8:0:0:0:0:0:1 comes back as 2001:db8::1. An empty `exe` stands for a
// socket whose program is not known.
ListeningSocket sock(TransportProtocol protocol, const char* address, std::uint16_t port,
                     std::optional<ExecutableFacts> exe) {
  ListeningSocket s;
  s.transport_protocol = protocol;
  s.local_address = ip(address);
  s.local_port = port;
  s.executable = std::move(exe);
  return s;
}

// The path appears twice, as the subject of the detection and as evidence. `endpoints` is the
// final joined text, already sorted and without repeats.
HostDetection listening(const char* path, const char* endpoints, bool writable, FindingEvidence signature) {
  return {path,
          {ev("socket.local_endpoint", endpoints), ev("process.executable_path", path),
           ev("process.executable_user_writable", writable ? "true" : "false"), std::move(signature)},
          0.7f,
          Severity::high};
}

// Covers which sockets count, how they are grouped and whose facts are reported.
TEST(ListeningSocketRule, OneDetectionPerProgramOnNonLoopbackAddresses) {
  using P = TransportProtocol;
  // This path is not user-writable, so the concern comes from the missing signature alone and the
  // flag is expected to be false.
  const auto unsigned_opt = executable("/opt/d", unsigned_signature());
  const auto unsigned_sig = ev("process.signature", "unsigned");
  struct Case {
    const char* name;
    Sockets sockets;
    std::vector<HostDetection> expected;
  };
  // In the last case /tmp/z has two sockets with different signature facts. The first has none, so
  // the signature is reported as unavailable although the second says unsigned, and both endpoints
  // are still listed. /opt/d comes first in the result despite being second in the input, because
  // programs are ordered by path.
  const Case cases[] = {
      {"repeated endpoints collapse, sorted",
       {sock(P::udp, "::", 5353, unsigned_opt), sock(P::tcp, "0.0.0.0", 22, unsigned_opt),
        sock(P::tcp, "0.0.0.0", 22, unsigned_opt)},
       {listening("/opt/d", "tcp:0.0.0.0:22, udp:[::]:5353", false, unsigned_sig)}},
      {"loopback passed over",
       {sock(P::tcp, "127.0.0.1", 1, unsigned_opt), sock(P::tcp, "127.5.5.5", 2, unsigned_opt),
        sock(P::tcp, "::1", 3, unsigned_opt)},
       {}},
      {"mapped loopback is loopback too", {sock(P::tcp, "::ffff:127.0.0.1", 8080, unsigned_opt)}, {}},
      {"a mapped LAN address is not",
       {sock(P::tcp, "::ffff:192.168.1.2", 8080, unsigned_opt)},
       {listening("/opt/d", "tcp:[::ffff:192.168.1.2]:8080", false, unsigned_sig)}},
      {"compressed IPv6 endpoint",
       {sock(P::tcp, "2001:db8:0:0:0:0:0:1", 443, unsigned_opt)},
       {listening("/opt/d", "tcp:[2001:db8::1]:443", false, unsigned_sig)}},
      {"trusted team anywhere", {sock(P::tcp, "0.0.0.0", 1, executable("/tmp/x", trusted(kOurTeam)))}, {}},
      {"platform binary outside user-writable places",
       {sock(P::tcp, "0.0.0.0", 1, executable("/opt/x", signature(SigningStatus::trusted, std::nullopt, true)))},
       {}},
      {"no executable facts", {sock(P::tcp, "0.0.0.0", 1, std::nullopt)}, {}},
      {"programs in path order; the first socket decides the facts",
       {sock(P::tcp, "0.0.0.0", 9, executable("/tmp/z")), sock(P::tcp, "10.0.0.1", 80, unsigned_opt),
        sock(P::udp, "0.0.0.0", 7, executable("/tmp/z", unsigned_signature()))},
       {listening("/opt/d", "tcp:10.0.0.1:80", false, unsigned_sig),
        listening("/tmp/z", "tcp:0.0.0.0:9, udp:0.0.0.0:7", true,
                  ev("process.signature", "unavailable", EvidenceQuality::unavailable))}},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT_EQ, so the name is what tells a reader which of them failed.
    SCOPED_TRACE(c.name);
    // No previous inventory is passed: this rule judges the current sockets alone.
    EXPECT_EQ(run<ListeningSocketRule>(inventory(c.sockets)), c.expected);
  }
}

// `pid` and `start` together identify the process across samples; `sent` is the running counter,
// not the amount sent in the window.
ProcessTraffic traffic(std::uint32_t pid, std::int64_t start, std::uint64_t sent, std::optional<ExecutableFacts> exe) {
  ProcessTraffic t;
  t.process_id = pid;
  t.process_start_unix_ms = start;
  t.bytes_sent = sent;
  t.executable = std::move(exe);
  return t;
}

// The first case sits on both upper edges at once, 5,000,000 bytes in 900,000 ms, and is reported.
// Each further case changes one input and expects silence, so a failure points at a single
// condition.
TEST(ProcessUploadRule, ReportsLargeUploadsBetweenCloseSamples) {
  const auto tmp = executable("/tmp/up");
  // Process 4 starts from 1,000 bytes, hence the 5,001,000 in the cases. Process 5 is missing from
  // the current samples and must not lead to a detection.
  const Traffic before{traffic(4, 10, 1'000, tmp), traffic(5, 10, 0, tmp)};
  const HostDetection reported{"4:10",
                               {ev("process.bytes_sent_in_window", "5000000", EvidenceQuality::inferred),
                                ev("process.sample_window_ms", "900000"), ev("process.executable_path", "/tmp/up"),
                                ev("process.executable_user_writable", "true"),
                                ev("process.signature", "unavailable", EvidenceQuality::unavailable)},
                               0.5f,
                               Severity::medium};
  struct Case {
    const char* name;
    Traffic now;
    // Added to the earlier observation time of 1,000,000 to get the current one.
    std::int64_t window;
    bool exact_counters;
    std::vector<HostDetection> expected;
  };
  const Case cases[] = {
      {"5,000,000 bytes in 900,000 ms", {traffic(4, 10, 5'001'000, tmp)}, 900'000, false, {reported}},
      {"4,999,999 bytes", {traffic(4, 10, 5'000'999, tmp)}, 900'000, false, {}},
      {"900,001 ms", {traffic(4, 10, 5'001'000, tmp)}, 900'001, false, {}},
      {"0 ms", {traffic(4, 10, 5'001'000, tmp)}, 0, false, {}},
      {"exact byte counters", {traffic(4, 10, 5'001'000, tmp)}, 900'000, true, {}},
      {"restarted process", {traffic(4, 11, 5'001'000, tmp)}, 900'000, false, {}},
      {"counter went down", {traffic(4, 10, 999, tmp)}, 900'000, false, {}},
      {"no executable", {traffic(4, 10, 5'001'000, std::nullopt)}, 900'000, false, {}},
      {"no concern", {traffic(4, 10, 5'001'000, executable("/opt/up"))}, 900'000, false, {}},
  };
  // Passed to the rule by pointer, so it is kept in a variable that outlives the loop.
  const auto previous = inventory(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        run<ProcessUploadRule>(inventory(c.now), &previous, 1'000'000 + c.window, 1'000'000, {}, c.exact_counters),
        c.expected);
  }
  // The shortest window that counts: the times 2 and 1 are 1 ms apart, so only the window entry
  // differs from the detection above.
  auto one_ms = reported;
  one_ms.evidence[1] = ev("process.sample_window_ms", "1");
  EXPECT_EQ(run<ProcessUploadRule>(inventory(Traffic{traffic(4, 10, 5'001'000, tmp)}), &previous, 2, 1),
            std::vector<HostDetection>{one_ms});
  // Without an earlier sample there is nothing to subtract from, however large the counter is.
  EXPECT_TRUE(run<ProcessUploadRule>(inventory(Traffic{traffic(4, 10, 5'001'000, tmp)})).empty());
}

TEST(ProcessUploadRule, WindowSaturatesAndTheLaterPreviousSampleCounts) {
  const auto tmp = executable("/tmp/up");
  // The same process twice, with 0 and then 1 byte. Measured from the first entry the difference
  // would be 5,000,000 and be reported; from the second it stays one byte short.
  const auto previous = inventory(Traffic{traffic(4, 10, 0, tmp), traffic(4, 10, 1, tmp)});
  const auto now = inventory(Traffic{traffic(4, 10, 5'000'000, tmp)});
  EXPECT_TRUE(run<ProcessUploadRule>(now, &previous, 1000, 999).empty());  // 4,999,999 after the later sample
  const auto huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(run<ProcessUploadRule>(now, &previous, huge, -huge).empty());
}

NetworkConfiguration network(std::vector<const char*> servers, std::optional<const char*> router = "192.168.1.1",
                             bool pac = false, const char* interface_name = "en0") {
  NetworkConfiguration c;
  c.primary_interface = interface_name;
  if (router) c.router = ip(*router);
  for (const char* s : servers) c.dns_servers.push_back(ip(s));
  c.proxy_auto_config_enabled = pac;
  return c;
}

// Fits only the default interface and router of network(). `server` must be spelled the way the
// address prints itself, since it is compared with that text.
HostDetection dns_added(const char* server) {
  return {std::string("dns:en0:") + server,
          {ev("network.change", "dns_server_added"), ev("network.dns_server", server),
           ev("network.primary_interface", "en0"), ev("network.router", "192.168.1.1")},
          0.5f,
          Severity::medium};
}

// The earlier configuration lists no servers in these cases; what is already known comes from
// `known` alone.
TEST(DnsConfigurationRule, ReportsNewPublicServersOnTheSameNetwork) {
  const KnownDnsServers known{{"en0|192.168.1.1", {ip("1.1.1.1")}}};
  const HostDetection pac{"pac:en0",
                          {ev("network.change", "proxy_auto_config_enabled"), ev("network.primary_interface", "en0"),
                           ev("network.router", "192.168.1.1")},
                          0.5f,
                          Severity::medium};
  struct Case {
    const char* name;
    NetworkConfiguration before;
    NetworkConfiguration now;
    std::vector<HostDetection> expected;
  };
  const Case cases[] = {
      {"non-public servers",
       network({}),
       network({"192.168.1.1", "fd00::1", "10.1.1.1", "172.31.0.1", "100.64.0.1", "169.254.1.1", "127.0.0.53",
                "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1"}),
       {}},
      {"public and new", network({}), network({"9.9.9.9"}), {dns_added("9.9.9.9")}},
      {"mapped private address counts as public",
       network({}),
       network({"::ffff:10.0.0.1"}),
       {dns_added("::ffff:10.0.0.1")}},
      {"a local resolver in its mapped form is this computer", network({}), network({"::ffff:127.0.0.53"}), {}},
      {"blocks end where they end",
       network({}),
       network({"172.32.0.1", "100.128.0.1", "fec0::1"}),
       {dns_added("172.32.0.1"), dns_added("100.128.0.1"), dns_added("fec0::1")}},
      {"already known", network({}), network({"1.1.1.1"}), {}},
      {"listed twice", network({}), network({"9.9.9.9", "9.9.9.9"}), {dns_added("9.9.9.9"), dns_added("9.9.9.9")}},
      {"router changed", network({}, "192.168.1.254"), network({"9.9.9.9"}), {}},
      {"router appeared", network({}, std::nullopt), network({"9.9.9.9"}), {}},
      {"interface changed", network({}, "192.168.1.1", false, "en1"), network({"9.9.9.9"}), {}},
      {"proxy auto-configuration switched on", network({}), network({}, "192.168.1.1", true), {pac}},
      {"proxy auto-configuration already on", network({}, "192.168.1.1", true), network({}, "192.168.1.1", true), {}},
      {"servers first, then the proxy",
       network({}),
       network({"9.9.9.9"}, "192.168.1.1", true),
       {dns_added("9.9.9.9"), pac}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previous = inventory(c.before);
    EXPECT_EQ(run<DnsConfigurationRule>(inventory(c.now), &previous, 2000, 1000, known), c.expected);
  }
}

// With no earlier configuration, or one without an interface, the rule stays silent. Two
// configurations that both lack a router do count as the same network.
TEST(DnsConfigurationRule, NeedsAComparablePreviousNetwork) {
  const auto now = inventory(network({"9.9.9.9"}));
  EXPECT_TRUE(run<DnsConfigurationRule>(now).empty());
  auto no_interface = network({});
  no_interface.primary_interface.reset();
  const auto previous = inventory(no_interface);
  EXPECT_TRUE(run<DnsConfigurationRule>(now, &previous).empty());
  // Without a router the key and the evidence leave it out.
  const auto routerless_before = inventory(network({}, std::nullopt));
  const auto routerless = run<DnsConfigurationRule>(inventory(network({"9.9.9.9"}, std::nullopt)), &routerless_before,
                                                    2000, 1000, {{"en0|192.168.1.1", {ip("9.9.9.9")}}});
  ASSERT_EQ(routerless.size(), 1u);
  // Change, server and interface; the router would have been the fourth entry.
  EXPECT_EQ(routerless[0].evidence.size(), 3u);
}

}  // namespace
}  // namespace nolt_risk::host
