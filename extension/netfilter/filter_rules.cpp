#include "extension/netfilter/filter_rules.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace nolt_extension {
namespace {

constexpr const char* kIptables = "/usr/sbin/iptables";
constexpr const char* kIp6tables = "/usr/sbin/ip6tables";
constexpr const char* kIptablesRestore = "/usr/sbin/iptables-restore";
constexpr const char* kIp6tablesRestore = "/usr/sbin/ip6tables-restore";
constexpr std::chrono::milliseconds kToolTimeout{15'000};
constexpr std::size_t kToolOutputCap = 64 * 1024;

std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

}  // namespace

namespace {

// A dropped queued packet comes back marked and is refused aloud: a connect
// fails and a datagram's sender hears of it without waiting.
std::string rejectRules(const std::string& chain, IpFamily family) {
  const std::string reject = hex(kRejectMarkBit);
  return "-A " + chain + " -p tcp -m mark --mark " + reject + "/" + reject + " -j REJECT --reject-with tcp-reset\n" +
         "-A " + chain + " -m mark --mark " + reject + "/" + reject + " -j REJECT --reject-with " +
         (family == IpFamily::v4 ? "icmp-port-unreachable" : "icmp6-port-unreachable") + "\n";
}

std::string untrackedRulesText(const FilterRuleConfig& config, IpFamily family) {
  const std::string raw = kRawOutChain, chain = kFilterChain;
  const std::string queue = " -j NFQUEUE --queue-num " + std::to_string(config.flow_queue) + " --queue-bypass\n";
  const std::string dns = " -j NFQUEUE --queue-num " + std::to_string(config.dnsQueue()) + " --queue-bypass\n";
  const std::string allow = hex(config.allow_mark);
  const std::string echo =
      family == IpFamily::v4 ? " -p icmp -m icmp --icmp-type 8" : " -p ipv6-icmp -m icmp6 --icmpv6-type 128";
  const auto passes = [&](const char* way) { return " -m bpf --object-pinned " + config.matches_folder + "/" + way; };
  // RETURN, not ACCEPT: the machine's own rules after the jump still apply.
  // A packet sent back for refusal skips the queue on its way to the filter
  // table's reject.
  const std::string rejected = " -m mark --mark " + hex(kRejectMarkBit) + "/" + hex(kRejectMarkBit) + " -j RETURN\n";
  // Each packet of a decided flow meets one rule per table: the jump skips
  // the allow mark's, and a TCP packet that opens nothing returns first.
  const std::string rest = " -p tcp -m tcp ! --syn -j RETURN\n";
  std::string text = "*raw\n:" + raw + " - [0:0]\n-F " + raw + "\n";
  text += "-A " + raw + rest;
  text += "-A " + raw + rejected;
  // A user with its share of the queue waiting sends nothing more to it
  // for now, and none of it passes. A SYN is dropped (TCP ignores the
  // error and sends it again). A datagram goes to the discard queue, lost
  // there after its sender's call returned: a drop here would fail that
  // call, and one datagram of a stream still judged would fail the stream.
  // No bypass: with no daemon there, or that queue full, the kernel frees
  // it, and the call still succeeds.
  const std::string share = passes("share");
  text += "-A " + raw + " -p tcp -m tcp --syn" + share + " -j DROP\n";
  text += "-A " + raw + " -p tcp -m tcp --syn" + queue;
  text += "-A " + raw + " -p udp" + passes("out") + " -j RETURN\n";
  text += "-A " + raw + " -p udp" + share + " -j NFQUEUE --queue-num " + std::to_string(config.discardQueue()) + "\n";
  text += "-A " + raw + " -p udp" + queue;
  text += "-A " + raw + echo + queue;
  text += "-I OUTPUT 1 -m mark ! --mark " + allow + "/" + allow + " -j " + raw + "\nCOMMIT\n";
  // Incoming, only a SYN opens a TCP flow. Answers over TCP from port 53
  // are only read for a socket of this host; a new flow from port 53 is
  // judged like any other (a SYN, or a datagram of no passing flow). In the
  // mangle table: a packet the queue lets through still meets the machine's
  // own filter rules, which come after.
  // A packet of a passing flow, stream or datagram, leaves at the first or
  // second rule: the rules cost a download per packet. A datagram sent back
  // for refusal is not counted as received on its way to the reject.
  text += "*mangle\n:" + chain + " - [0:0]\n-F " + chain + "\n";
  text += "-A " + chain + " -p tcp -m tcp ! --sport 53 ! --syn -j RETURN\n";
  text += "-A " + chain + " -p udp -m udp ! --sport 53 -m mark ! --mark " + hex(kRejectMarkBit) + "/" +
          hex(kRejectMarkBit) + passes("in") + " -j RETURN\n";
  text += "-A " + chain + rejected;
  text += "-A " + chain + " -p tcp -m tcp --syn" + queue;
  text += "-A " + chain + " -p tcp -m tcp --sport 53 -m socket" + dns;
  text += "-A " + chain + " -p udp -m udp --sport 53" + passes("in") + dns;
  text += "-A " + chain + " -p udp" + queue;
  text += "-A " + chain + echo + queue;
  text += "-I INPUT 1 -j " + chain + "\nCOMMIT\n";
  const std::string refuse = kRejectChain;
  text += "*filter\n:" + refuse + " - [0:0]\n-F " + refuse + "\n" + rejectRules(refuse, family);
  const std::string refused = " -m mark --mark " + hex(kRejectMarkBit) + "/" + hex(kRejectMarkBit) + " -j " + refuse;
  text += "-I OUTPUT 1" + refused + "\n-I INPUT 1" + refused + "\nCOMMIT\n";
  return text;
}

}  // namespace

std::string filterRulesText(const FilterRuleConfig& config, IpFamily family) {
  if (config.allow_mark != 0 && !config.matches_folder.empty()) return untrackedRulesText(config, family);
  const std::string chain = kFilterChain;
  const std::string mark = hex(kDropMarkBit);
  const std::string queue = std::to_string(config.flow_queue);
  const std::string dns = std::to_string(config.dnsQueue());
  std::string text = "*filter\n:" + chain + " - [0:0]\n-F " + chain + "\n";
  text += "-A " + chain + " -m connmark --mark " + mark + "/" + mark + " -j DROP\n";
  text += rejectRules(chain, family);
  // DNS answers only feed the name cache: the reader accepts each at once.
  // Only replies to this host's own queries: a new flow from port 53 must still
  // be judged, or any peer could pass by choosing that port.
  for (const char* proto : {"udp", "tcp"})
    text += "-A " + chain + " -p " + proto + " -m " + proto +
            " --sport 53 -m conntrack --ctstate ESTABLISHED --ctdir REPLY -j NFQUEUE --queue-num " + dns +
            " --queue-bypass\n";
  for (const char* proto : {"tcp", "udp"})
    text += "-A " + chain + " -p " + proto + " -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + queue +
            " --queue-bypass\n";
  // A ping socket's echo request is a flow of its program too; a request
  // coming in is answered by the kernel and let through at once.
  text += "-A " + chain +
          (family == IpFamily::v4 ? " -p icmp -m icmp --icmp-type 8" : " -p ipv6-icmp -m icmp6 --icmpv6-type 128") +
          " -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + queue + " --queue-bypass\n";
  if (config.allow_mark == 0) {
    text += "-I OUTPUT 1 -j " + chain + "\n-I INPUT 1 -j " + chain + "\nCOMMIT\n";
    return text;
  }
  const std::string out = kFilterOutChain;
  const std::string allow = hex(config.allow_mark);
  text += ":" + out + " - [0:0]\n-F " + out + "\n";
  text += "-A " + out + " -m connmark --mark " + mark + "/" + mark + " -j DROP\n";
  text += "-A " + out + " -m mark --mark " + allow + "/" + allow + " -j RETURN\n";
  text += "-A " + out + " -j " + chain + "\n";
  text += "-I OUTPUT 1 -j " + out + "\n-I INPUT 1 -j " + chain + "\nCOMMIT\n";
  return text;
}

NetfilterRules::NetfilterRules(FilterRuleConfig config, CommandRunnerFn run) : config_(config), run_(std::move(run)) {}

nolt_platform::CommandResult NetfilterRules::tool(IpFamily family, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "-w");
  return run_(
      {family == IpFamily::v4 ? kIptables : kIp6tables, std::move(arguments), {}, kToolOutputCap, kToolTimeout});
}

nolt_shared::Result<void, std::string> NetfilterRules::load(IpFamily family) {
  const auto r = run_({family == IpFamily::v4 ? kIptablesRestore : kIp6tablesRestore,
                       {"-w", "--noflush"},
                       filterRulesText(config_, family),
                       kToolOutputCap,
                       kToolTimeout});
  if (r.output && r.status == 0) return {};
  const std::string tool = family == IpFamily::v4 ? "iptables-restore" : "ip6tables-restore";
  if (!r.output) return nolt_shared::err(tool + " did not run to its end");
  return nolt_shared::err(tool + " failed with status " + std::to_string(r.status) + ": " + *r.output);
}

namespace {

// The jumps to the filter's chains that `hook`'s listing (iptables -S) holds,
// each as the arguments that delete it.
std::vector<std::vector<std::string>> ownJumps(const std::string& listing, const std::string& hook) {
  const std::set<std::string> chains = {kFilterOutChain, kFilterChain, kRawOutChain, kRejectChain};
  std::vector<std::vector<std::string>> jumps;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> rule;
    for (std::string word; words >> word;) rule.push_back(word);
    if (rule.size() < 4 || rule[0] != "-A" || rule[1] != hook || rule[rule.size() - 2] != "-j" ||
        !chains.contains(rule.back()))
      continue;
    rule[0] = "-D";
    jumps.push_back(std::move(rule));
  }
  return jumps;
}

}  // namespace

void NetfilterRules::removeFamily(IpFamily family) {
  // Whichever form an earlier run installed, whatever match its jumps carry:
  // each is deleted as the table lists it.
  const std::pair<const char*, const char*> hooks[] = {
      {"OUTPUT", "filter"}, {"INPUT", "filter"}, {"OUTPUT", "raw"}, {"INPUT", "mangle"}};
  for (const auto& [hook, table] : hooks) {
    const auto listed = tool(family, {"-S", hook, "-t", table});
    if (!listed.output || listed.status != 0) continue;
    auto jumps = ownJumps(*listed.output, hook);
    if (jumps.size() > static_cast<std::size_t>(kMaxStaleJumps)) jumps.resize(kMaxStaleJumps);
    for (auto& jump : jumps) {
      jump.insert(jump.end(), {"-t", table});
      (void)tool(family, std::move(jump));
    }
  }
  const std::pair<const char*, const char*> chains[] = {{kFilterOutChain, "filter"},
                                                        {kFilterChain, "filter"},
                                                        {kRawOutChain, "raw"},
                                                        {kFilterChain, "mangle"},
                                                        {kRejectChain, "filter"}};
  for (const char* step : {"-F", "-X"})
    for (const auto& [chain, table] : chains) (void)tool(family, {step, chain, "-t", table});
}

nolt_shared::Result<void, std::string> NetfilterRules::install() {
  remove();
  if (auto r = load(IpFamily::v4); !r) return r;
  if (auto r = load(IpFamily::v6); !r) {
    removeFamily(IpFamily::v4);
    return r;
  }
  return {};
}

void NetfilterRules::remove() {
  removeFamily(IpFamily::v4);
  removeFamily(IpFamily::v6);
}

}  // namespace nolt_extension
