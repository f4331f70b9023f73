#include "extension/netfilter/filter_rules.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using nolt_platform::CommandResult;
using nolt_platform::CommandSpec;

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
  EXPECT_EQ(v6.find("--icmp-type"), std::string::npos);
  EXPECT_NE(v6.find("-j REJECT --reject-with icmp6-port-unreachable\n"), std::string::npos);
}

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
  ASSERT_GE(text.size(), out.size());
  EXPECT_EQ(text.substr(text.size() - out.size()), out);
  // The common chain is the same as without the mark, which INPUT never skips on.
  const std::string plain = filterRulesText({7406}, IpFamily::v4);
  EXPECT_EQ(text.substr(0, plain.find("-I OUTPUT")), plain.substr(0, plain.find("-I OUTPUT")));
  EXPECT_NE(filterRulesText({7406, kAllowMarkBit}, IpFamily::v6).find("-I OUTPUT 1 -j NOLT-FILTER-OUT\n"),
            std::string::npos);
  EXPECT_EQ(kAllowMarkBit & kDropMarkBit, 0u);
  EXPECT_EQ(kRejectMarkBit & (kAllowMarkBit | kDropMarkBit), 0u);
}

TEST(NetfilterRules, WithTheKernelsDatagramTestsNoRuleAsksForConnectionTracking) {
  const FilterRuleConfig config{7406, kAllowMarkBit, "/sys/fs/bpf"};
  EXPECT_EQ(filterRulesText(config, IpFamily::v4),
            "*raw\n"
            ":NOLT-RAW-OUT - [0:0]\n"
            "-F NOLT-RAW-OUT\n"
            "-A NOLT-RAW-OUT -m mark --mark 0x40000000/0x40000000 -j RETURN\n"
            "-A NOLT-RAW-OUT -m mark --mark 0x20000000/0x20000000 -j RETURN\n"
            "-A NOLT-RAW-OUT -p tcp -m tcp --syn -m bpf --object-pinned /sys/fs/bpf/share -j DROP\n"
            "-A NOLT-RAW-OUT -p tcp -m tcp --syn -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-RAW-OUT -p udp -m bpf --object-pinned /sys/fs/bpf/out -j RETURN\n"
            "-A NOLT-RAW-OUT -p udp -m bpf --object-pinned /sys/fs/bpf/share -j NFQUEUE --queue-num 7408\n"
            "-A NOLT-RAW-OUT -p udp -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-RAW-OUT -p icmp -m icmp --icmp-type 8 -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-I OUTPUT 1 -j NOLT-RAW-OUT\n"
            "COMMIT\n"
            "*mangle\n"
            ":NOLT-FILTER - [0:0]\n"
            "-F NOLT-FILTER\n"
            "-A NOLT-FILTER -m mark --mark 0x40000000/0x40000000 -j RETURN\n"
            "-A NOLT-FILTER -p tcp -m tcp --syn -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p tcp -m tcp --sport 53 -m socket -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p udp -m udp --sport 53 -m bpf --object-pinned /sys/fs/bpf/in"
            " -j NFQUEUE --queue-num 7407 --queue-bypass\n"
            "-A NOLT-FILTER -p udp -m bpf --object-pinned /sys/fs/bpf/in -j RETURN\n"
            "-A NOLT-FILTER -p udp -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-A NOLT-FILTER -p icmp -m icmp --icmp-type 8 -j NFQUEUE --queue-num 7406 --queue-bypass\n"
            "-I INPUT 1 -j NOLT-FILTER\n"
            "COMMIT\n"
            "*filter\n"
            ":NOLT-FILTER-REJECT - [0:0]\n"
            "-F NOLT-FILTER-REJECT\n"
            "-A NOLT-FILTER-REJECT -p tcp -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with tcp-reset\n"
            "-A NOLT-FILTER-REJECT -m mark --mark 0x40000000/0x40000000 -j REJECT --reject-with icmp-port-unreachable\n"
            "-I OUTPUT 1 -j NOLT-FILTER-REJECT\n"
            "-I INPUT 1 -j NOLT-FILTER-REJECT\n"
            "COMMIT\n");
  for (const IpFamily family : {IpFamily::v4, IpFamily::v6}) {
    const std::string text = filterRulesText(config, family);
    EXPECT_EQ(text.find("conntrack"), std::string::npos);
    EXPECT_EQ(text.find("connmark"), std::string::npos);
  }
  EXPECT_NE(filterRulesText(config, IpFamily::v6)
                .find("-A NOLT-RAW-OUT -p ipv6-icmp -m icmp6 --icmpv6-type 128 -j NFQUEUE --queue-num 7406"),
            std::string::npos);
  // Without an allow mark there is nothing to test datagrams against: tracked.
  EXPECT_NE(filterRulesText({7406, 0, "/sys/fs/bpf"}, IpFamily::v4).find("--ctstate NEW"), std::string::npos);
}

// Records each tool call; fails `iptables -D` after `stale` successes per
// chain and fails the restore of the tool named in `failing`.
struct FakeTools {
  int stale = 0;
  std::string failing;
  std::vector<std::string> calls;
  std::map<std::string, int> deletions;

  CommandResult operator()(const CommandSpec& spec) {
    std::string line = spec.executable;
    for (const auto& a : spec.arguments) line += " " + a;
    calls.push_back(line);
    if (spec.executable == failing) return {"bad rule", 2};
    if (spec.arguments.size() > 1 && spec.arguments[1] == "-D")
      return ++deletions[line] <= stale ? CommandResult{"", 0} : CommandResult{"no rule", 1};
    return {"", 0};
  }
};

TEST(NetfilterRules, InstallFirstRemovesEveryStaleJumpThenLoadsBothFamilies) {
  FakeTools tools;
  tools.stale = 2;
  NetfilterRules rules({7406}, std::ref(tools));
  ASSERT_TRUE(rules.install());
  const auto count = [&](const std::string& line) { return std::count(tools.calls.begin(), tools.calls.end(), line); };
  EXPECT_EQ(count("/usr/sbin/iptables -w -D OUTPUT -j NOLT-FILTER -t filter"), 3);  // two removed, the third finds none
  EXPECT_EQ(count("/usr/sbin/ip6tables -w -D INPUT -j NOLT-FILTER -t filter"), 3);
  EXPECT_EQ(count("/usr/sbin/iptables -w -X NOLT-FILTER -t filter"), 1);
  // A run with the kernel path left its own chain: it goes too.
  EXPECT_EQ(count("/usr/sbin/iptables -w -D OUTPUT -j NOLT-FILTER-OUT -t filter"), 3);
  EXPECT_EQ(count("/usr/sbin/ip6tables -w -X NOLT-FILTER-OUT -t filter"), 1);
  // And one without connection tracking its chain in the raw table.
  EXPECT_EQ(count("/usr/sbin/iptables -w -D OUTPUT -j NOLT-RAW-OUT -t raw"), 3);
  EXPECT_EQ(count("/usr/sbin/ip6tables -w -X NOLT-RAW-OUT -t raw"), 1);
  EXPECT_EQ(count("/usr/sbin/iptables -w -D INPUT -j NOLT-FILTER -t mangle"), 3);
  ASSERT_GE(tools.calls.size(), 2u);
  EXPECT_EQ(tools.calls[tools.calls.size() - 2], "/usr/sbin/iptables-restore -w --noflush");
  EXPECT_EQ(tools.calls.back(), "/usr/sbin/ip6tables-restore -w --noflush");
}

TEST(NetfilterRules, AFailedIpv6LoadTakesTheIpv4RulesAwayAgain) {
  FakeTools tools;
  tools.failing = "/usr/sbin/ip6tables-restore";
  NetfilterRules rules({7406}, std::ref(tools));
  const auto r = rules.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ip6tables-restore failed with status 2: bad rule");
  EXPECT_EQ(tools.calls.back(), "/usr/sbin/iptables -w -X NOLT-FILTER-REJECT -t filter");
}

}  // namespace
}  // namespace nolt_extension
