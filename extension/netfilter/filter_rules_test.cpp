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
  EXPECT_EQ(count("/usr/sbin/iptables -w -D OUTPUT -j NOLT-FILTER"), 3);  // two removed, the third finds none
  EXPECT_EQ(count("/usr/sbin/ip6tables -w -D INPUT -j NOLT-FILTER"), 3);
  EXPECT_EQ(count("/usr/sbin/iptables -w -X NOLT-FILTER"), 1);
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
  EXPECT_EQ(tools.calls.back(), "/usr/sbin/iptables -w -X NOLT-FILTER");
}

}  // namespace
}  // namespace nolt_extension
