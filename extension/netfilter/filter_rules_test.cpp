/*
 * Checks the rule text word for word and the order of tool calls without touching the machine's
 * tables. The text tests call filterRulesText directly for the plain, allow-mark and
 * matches-folder forms. The install and removal tests hand NetfilterRules a FakeTools runner,
 * which logs each command and applies deletions to hook lists kept in memory. A load changes
 * nothing in those lists, so after an install they show just what the removal left.
 */
#include "extension/netfilter/filter_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nolt_extension {
namespace {

using nolt_platform::CommandResult;
using nolt_platform::CommandSpec;

// The whole text is compared because order decides the outcome: a cut flow must drop and a refused
// packet must be rejected before a queue rule can take them. DNS answers go to 7407, the flow
// queue 7406 plus one.
TEST(NetfilterRules, TextQueuesNewFlowsAndDnsAnswersAndDropsMarkedFlows) {
  EXPECT_EQ(filterRulesText({7406}, IpFamily::v4),
            "*filter\n"
            ":NOLT-FILTER - [0:0]\n"
            "-F NOLT-FILTER\n"
            "-A NOLT-FILTER -m connmark --mark 0x10000000/0x10000000 -j DROP\n"
            "-A NOLT-FILTER -p tcp -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with tcp-reset\n"
            "-A NOLT-FILTER -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with icmp-port-unreachable\n"
            "-A NOLT-FILTER -p udp -m udp --sport 53 -m conntrack --ctstate ESTABLISHED --ctdir REPLY"
            " -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p tcp -m tcp --sport 53 -m conntrack --ctstate ESTABLISHED --ctdir REPLY"
            " -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p tcp -m conntrack --ctstate NEW -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p udp -m conntrack --ctstate NEW -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p icmp -m icmp --icmp-type 8 -m conntrack --ctstate NEW"
            " -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-I OUTPUT 1 -j NOLT-FILTER\n"
            "-I INPUT 1 -j NOLT-FILTER\n"
            "COMMIT\n");
  const std::string v6 = filterRulesText({7406}, IpFamily::v6);
  EXPECT_NE(v6.find("-A NOLT-FILTER -p ipv6-icmp -m icmp6 --icmpv6-type 128 -m conntrack --ctstate NEW"
                    " -j NFQUEUE --queue-num 7406 --queue-bypass\n"),
            std::string::npos);
  // The IPv4 ICMP option must not leak into the text for ip6tables-restore, as one rule it cannot
  // parse fails the load.
  EXPECT_EQ(v6.find("--icmp-type"), std::string::npos);
  EXPECT_NE(v6.find("-j REJECT --reject-with icmp6-port-unreachable\n"), std::string::npos);
}

// In the outgoing chain the DROP for a cut connection stands before the RETURN for the allow mark.
// Swapped, a marked socket would go on sending after its connection was cut.
TEST(NetfilterRules, WithAnAllowMarkOutgoingMarkedPacketsSkipTheQueueButNotACut) {
  const std::string text = filterRulesText({7406, kAllowMarkBit}, IpFamily::v4);
  const std::string out =
      ":NOLT-FILTER-OUT - [0:0]\n"
      "-F NOLT-FILTER-OUT\n"
      "-A NOLT-FILTER-OUT -m connmark --mark 0x10000000/0x10000000 -j DROP\n"
      "-A NOLT-FILTER-OUT -m mark --mark 0x20000000/0x20000000 -j RETURN\n"
      "-A NOLT-FILTER-OUT -j NOLT-FILTER\n"
      "-I OUTPUT 1 -j NOLT-FILTER-OUT\n"
      "-I INPUT 1 -j NOLT-FILTER\n"
      "COMMIT\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(text.size(), out.size());
  EXPECT_EQ(text.substr(text.size() - out.size()), out);
  // The common chain is the same as without the mark, which INPUT never skips on.
  const std::string plain = filterRulesText({7406}, IpFamily::v4);
  // Both texts are cut at the length the plain one has before its jumps, which covers the table
  // line and the whole common chain.
  EXPECT_EQ(text.substr(0, plain.find("-I OUTPUT")), plain.substr(0, plain.find("-I OUTPUT")));
  EXPECT_NE(filterRulesText({7406, kAllowMarkBit}, IpFamily::v6).find("-I OUTPUT 1 -j NOLT-FILTER-OUT\n"),
            std::string::npos);
  // The three marks must not share a bit. Each rule tests its own bit under a mask, so a shared
  // one would make, for instance, an allowed packet match the reject rule.
  EXPECT_EQ(kAllowMarkBit & kDropMarkBit, 0u);
  EXPECT_EQ(kRejectMarkBit & (kAllowMarkBit | kDropMarkBit), 0u);
}

// Compares all three tables. Queue 7408 is the discard queue, 7406 plus two, and its rule is the
// only queue rule without --queue-bypass: with a bypass and no reader, datagrams past the share
// would pass.
TEST(NetfilterRules, WithTheKernelsDatagramTestsNoRuleAsksForConnectionTracking) {
  const FilterRuleConfig config{7406, kAllowMarkBit, "/sys/fs/bpf"};
  EXPECT_EQ(filterRulesText(config, IpFamily::v4),
            "*raw\n"
            ":NOLT-RAW-OUT - [0:0]\n"
            "-F NOLT-RAW-OUT\n"
            "-A NOLT-RAW-OUT -p tcp -m tcp ! --syn -j RETURN\n"
            "-A NOLT-RAW-OUT -m mark --mark 0x40000000/0x40000000 -j RETURN\n"
            "-A NOLT-RAW-OUT -p tcp -m tcp --syn -m bpf --object-pinned /sys/fs/bpf/share -j DROP\n"
            "-A NOLT-RAW-OUT -p tcp -m tcp --syn -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-RAW-OUT -p udp -m bpf --object-pinned /sys/fs/bpf/out -j RETURN\n"
            "-A NOLT-RAW-OUT -p udp -m bpf --object-pinned /sys/fs/bpf/share -j NFQUEUE --queue-num 7408\n"
            "-A NOLT-RAW-OUT -p udp -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-RAW-OUT -p icmp -m icmp --icmp-type 8 -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-I OUTPUT 1 -m mark ! --mark 0x20000000/0x20000000 -j NOLT-RAW-OUT\n"
            "COMMIT\n"
            "*mangle\n"
            ":NOLT-FILTER - [0:0]\n"
            "-F NOLT-FILTER\n"
            "-A NOLT-FILTER -p tcp -m tcp ! --sport 53 ! --syn -j RETURN\n"
            "-A NOLT-FILTER -p udp -m udp ! --sport 53 -m mark ! --mark 0x40000000/0x40000000"
            " -m bpf --object-pinned /sys/fs/bpf/in -j RETURN\n"
            "-A NOLT-FILTER -m mark --mark 0x40000000/0x40000000 -j RETURN\n"
            "-A NOLT-FILTER -p tcp -m tcp --syn -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p tcp -m tcp --sport 53 -m socket -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p udp -m udp --sport 53 -m bpf --object-pinned /sys/fs/bpf/in"
            " -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p udp -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p icmp -m icmp --icmp-type 8 -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-I INPUT 1 -j NOLT-FILTER\n"
            "COMMIT\n"
            "*filter\n"
            ":NOLT-FILTER-REJECT - [0:0]\n"
            "-F NOLT-FILTER-REJECT\n"
            "-A NOLT-FILTER-REJECT -p tcp -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with tcp-reset\n"
            "-A NOLT-FILTER-REJECT -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with icmp-port-unreachable\n"
            "-I OUTPUT 1 -m mark --mark 0x40000000/0x40000000 -j NOLT-FILTER-REJECT\n"
            "-I INPUT 1 -m mark --mark 0x40000000/0x40000000 -j NOLT-FILTER-REJECT\n"
            "COMMIT\n");
  for (const IpFamily family : {IpFamily::v4, IpFamily::v6}) {
    const std::string text = filterRulesText(config, family);
    EXPECT_EQ(text.find("conntrack"), std::string::npos);
    // The connmark match needs tracking as much as conntrack does, so the drop mark's rule must be
    // absent too.
    EXPECT_EQ(text.find("connmark"), std::string::npos);
  }
  EXPECT_NE(filterRulesText(config, IpFamily::v6)
                .find("-A NOLT-RAW-OUT -p ipv6-icmp -m icmp6 --icmpv6-type 128 -j NFQUEUE --queue-num 7406"),
            std::string::npos);
  // Without an allow mark there is nothing to test datagrams against: tracked.
  EXPECT_NE(filterRulesText({7406, 0, "/sys/fs/bpf"}, IpFamily::v4).find("--ctstate NEW"), std::string::npos);
}

// Records each tool call and keeps each table's hooks as iptables -S lists
// them: a deletion takes the first rule it names exactly, or fails. Fails the
// restore of the tool named in `failing`.
struct FakeTools {
  // Compared with the whole path of the executable, so one family's restore can fail while the
  // other's succeeds.
  std::string failing;
  // One entry for each call, the path and its arguments joined by single spaces, in the order they
  // were made.
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> hooks;  // "iptables raw OUTPUT": rules after "-A OUTPUT"

  // Logs the command first, so a failing call is recorded as well, then answers by its arguments.
  // Only -S reads the hook lists and only -D changes them; flushing or deleting a chain just
  // succeeds.
  CommandResult operator()(const CommandSpec& spec) {
    std::string line = spec.executable;
    for (const auto& a : spec.arguments) line += " " + a;
    calls.push_back(line);
    if (spec.executable == failing) return {"bad rule", 2};
    const auto& args = spec.arguments;  // -w, the step, its hook or chain, ..., -t, the table
    // The restore commands carry just two arguments and leave here with success.
    if (args.size() < 5 || args[args.size() - 2] != "-t") return {"", 0};
    const std::string tool = spec.executable.substr(spec.executable.rfind('/') + 1);
    // A hook no test has filled gets an empty list here and is then listed with its policy line
    // alone.
    auto& rules = hooks[tool + " " + args.back() + " " + args[2]];
    if (args[1] == "-S") {
      // The real listing starts with the hook's policy, a line the parser in removeFamily's path
      // has to pass over.
      std::string listing = "-P " + args[2] + " ACCEPT\n";
      for (const auto& rule : rules) listing += "-A " + args[2] + " " + rule + "\n";
      return {listing, 0};
    }
    if (args[1] != "-D") return {"", 0};
    std::string rule;
    // Rebuilds the rule from the words between the hook and "-t": "-w -D OUTPUT -j NOLT-FILTER -t
    // filter" gives "-j NOLT-FILTER".
    for (std::size_t i = 3; i + 2 < args.size(); ++i) rule += (rule.empty() ? "" : " ") + args[i];
    // Only the first equal rule goes, so a jump present twice needs two deletions, as with the
    // real tool.
    const auto at = std::find(rules.begin(), rules.end(), rule);
    if (at == rules.end()) return {"no rule", 1};
    rules.erase(at);
    return {"", 0};
  }
};

// Of the six rules set up in filter OUTPUT four are the filter's jumps, so with the list doubled
// eight must go and four stay in their order. NOLT-FILTER-OTHER shows that chain names are
// compared whole, not by prefix.
TEST(NetfilterRules, InstallFirstRemovesEveryStaleJumpWhateverItsMatchThenLoadsBothFamilies) {
  FakeTools tools;
  // Jumps of earlier runs of each form, twice over, between the machine's own rules.
  const std::vector<std::string> ownFilterOut = {"-j ACCEPT",
                                                 "-j NOLT-FILTER",
                                                 "-j NOLT-FILTER-OUT",
                                                 "-m mark --mark 0x40000000/0x40000000 -j NOLT-FILTER-REJECT",
                                                 "-j NOLT-FILTER-REJECT",
                                                 "-p tcp -j NOLT-FILTER-OTHER"};
  for (const char* tool : {"iptables", "ip6tables"}) {
    auto& out = tools.hooks[std::string(tool) + " filter OUTPUT"];
    for (int i = 0; i < 2; ++i) out.insert(out.end(), ownFilterOut.begin(), ownFilterOut.end());
    // The same chain is reached once with a match and once without; both must be deleted, while
    // the machine's own notrack rule stays.
    tools.hooks[std::string(tool) + " raw OUTPUT"] = {"-m mark ! --mark 0x20000000/0x20000000 -j NOLT-RAW-OUT",
                                                      "-j NOLT-RAW-OUT", "-j CT --notrack"};
    tools.hooks[std::string(tool) + " mangle INPUT"] = {"-j NOLT-FILTER", "-j NOLT-FILTER"};
    tools.hooks[std::string(tool) + " filter INPUT"] = {"-j NOLT-FILTER",
                                                        "-m mark --mark 0x40000000/0x40000000 -j NOLT-FILTER-REJECT"};
  }
  // std::function stores a copy of what it is given. Without std::ref the calls and deletions
  // would land in that copy and the checks on tools would see nothing.
  NetfilterRules rules({7406}, std::ref(tools));
  ASSERT_TRUE(rules.install());
  for (const char* tool : {"iptables", "ip6tables"}) {
    SCOPED_TRACE(tool);
    const std::string t = tool;
    // The machine's own rules stay, a chain of a name like ours too.
    EXPECT_EQ(tools.hooks[t + " filter OUTPUT"],
              (std::vector<std::string>{"-j ACCEPT", "-p tcp -j NOLT-FILTER-OTHER", "-j ACCEPT",
                                        "-p tcp -j NOLT-FILTER-OTHER"}));
    EXPECT_EQ(tools.hooks[t + " raw OUTPUT"], std::vector<std::string>{"-j CT --notrack"});
    EXPECT_TRUE(tools.hooks[t + " mangle INPUT"].empty());
    EXPECT_TRUE(tools.hooks[t + " filter INPUT"].empty());
  }
  const auto count = [&](const std::string& line) { return std::count(tools.calls.begin(), tools.calls.end(), line); };
  // The chains are deleted in the filter table even by a plain configuration, since an earlier run
  // may have used another form.
  for (const char* chain : {"NOLT-FILTER", "NOLT-FILTER-OUT", "NOLT-FILTER-REJECT"})
    EXPECT_EQ(count(std::string("/usr/sbin/ip6tables -w -X ") + chain + " -t filter"), 1) << chain;
  EXPECT_EQ(count("/usr/sbin/iptables -w -X NOLT-RAW-OUT -t raw"), 1);
  EXPECT_EQ(count("/usr/sbin/iptables -w -X NOLT-FILTER -t mangle"), 1);
  ASSERT_GE(tools.calls.size(), 2u);
  // The two loads come last, IPv4 before IPv6: a removal after them would take away the rules just
  // loaded.
  EXPECT_EQ(tools.calls[tools.calls.size() - 2], "/usr/sbin/iptables-restore -w --noflush");
  EXPECT_EQ(tools.calls.back(), "/usr/sbin/ip6tables-restore -w --noflush");
}

// The bound holds for one hook of one table: of 67 equal jumps 64 are deleted and 3 remain.
TEST(NetfilterRules, NoMoreJumpsAreRemovedThanTheBoundPerHook) {
  FakeTools tools;
  // This reference stays valid while the runner adds other hooks, because inserting into a
  // std::map moves no element.
  auto& out = tools.hooks["iptables filter OUTPUT"];
  out.assign(kMaxStaleJumps + 3, "-j NOLT-FILTER");
  NetfilterRules({7406}, std::ref(tools)).remove();
  EXPECT_EQ(out.size(), 3u);
}

TEST(NetfilterRules, AFailedIpv6LoadTakesTheIpv4RulesAwayAgain) {
  FakeTools tools;
  tools.failing = "/usr/sbin/ip6tables-restore";
  NetfilterRules rules({7406}, std::ref(tools));
  const auto r = rules.install();
  ASSERT_FALSE(r);
  // The error carries the tool's name, its status and its output, here the fake's "bad rule" and
  // 2.
  EXPECT_EQ(r.error(), "ip6tables-restore failed with status 2: bad rule");
  // The last step of removing the IPv4 rules. Without the rollback the last call would be the
  // failed ip6tables-restore.
  EXPECT_EQ(tools.calls.back(), "/usr/sbin/iptables -w -X NOLT-FILTER-REJECT -t filter");
}

}  // namespace
}  // namespace nolt_extension
