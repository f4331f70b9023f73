/*
 * Runs a table of texts through parse and to_string, covering accepted spellings with their one
 * canonical form as well as refused near misses. A second test checks the order of a mixed set and
 * that the families stay distinct.
 */
#include "shared/base/ip_address.h"

#include <gtest/gtest.h>

#include <set>

namespace nolt_shared {
namespace {

TEST(IpAddress, ParsesAndFormatsCanonically) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // Worked case: "1:2:3:4:5:6:7::" parses with one zero group at the end, and since a single zero
  // group isn't shortened, it prints as "1:2:3:4:5:6:7:0".
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"::1", "::1"},
      {"::", "::"},
      {"::102:304", "::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"fe80::1%en0", nullptr},
      {"[::1]", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"1.2.3.4::", nullptr},
      {"12345::", nullptr},
      {"::1.2.3.04", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = IpAddress::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_string(), c.canonical);
    // The canonical text must lead back to an equal address, so writing an address out and reading
    // it again loses nothing.
    auto again = IpAddress::parse(r->to_string());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
  }
}

TEST(IpAddress, OrdersEveryIpv4BeforeIpv6) {
  std::set<IpAddress> s;
  // Inserted out of order, so the joined text shows the set's own ordering.
  for (const char* t : {"::1", "255.0.0.1", "10.0.0.1", "::"}) s.insert(*IpAddress::parse(t));
  std::string joined;
  for (const auto& a : s) joined += a.to_string() + " ";
  EXPECT_EQ(joined, "10.0.0.1 255.0.0.1 :: ::1 ");
  // Both are all zero bytes; only the family separates them.
  EXPECT_NE(*IpAddress::parse("0.0.0.0"), *IpAddress::parse("::"));
}

}  // namespace
}  // namespace nolt_shared
