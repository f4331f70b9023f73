#include <gtest/gtest.h>

#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/netns_fixture.h"

namespace nolt_extension {
namespace {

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
  if (!installed) GTEST_SKIP() << "the kernel refused the queue rules: " << failure;
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    SCOPED_TRACE(save);
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -j NOLT-FILTER"), 1);
    EXPECT_EQ(countLines(*saved, "-A INPUT -j NOLT-FILTER"), 1);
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
    EXPECT_EQ(countLines(*saved, "-A OUTPUT -j NOLT-FILTER\n"), 0);
    EXPECT_EQ(countLines(*saved, "-A INPUT -j NOLT-FILTER"), 1);
    EXPECT_EQ(countLines(*saved, "-j RETURN"), 1);
  }
  ASSERT_TRUE(testing::NetnsPair::runIn(ns, [] { NetfilterRules({7406}).remove(); }));
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    const auto saved = testing::NetnsPair::exec(ns, {save});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->find("NOLT-FILTER"), std::string::npos) << *saved;
  }
}

}  // namespace
}  // namespace nolt_extension
