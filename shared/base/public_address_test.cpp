/*
 * Checks the public and loopback tests against literal addresses that sit on or next to the edges
 * of the blocks. Each row is parsed first and then classified, so the tables also rely on
 * IpAddress::parse.
 */
#include "shared/base/public_address.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

TEST(PublicAddress, EveryListedBlockAndItsNeighbours) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"169.253.255.255", true},
      {"169.254.1.1", false},
      {"172.15.255.255", true},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.9", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"192.88.99.1", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"198.17.255.255", true},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"1fff::1", false},
      {"2000::", true},
      {"2001:db7::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2002::1", true},
      {"3ffe:ffff::1", true},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"2606:4700::1", true},
      {"4000::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // value() requires a successful parse, so a mistyped address in the table can't pass as a
    // result of false.
    EXPECT_EQ(is_public_address(IpAddress::parse(c.address).value()), c.is_public);
  }
}

TEST(LoopbackAddress, OnlyThisComputersOwnAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"::", false},
      {"1::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"0.0.0.0", false},
      {"192.168.1.10", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback_address(IpAddress::parse(c.address).value()), c.loopback);
  }
}

}  // namespace
}  // namespace nolt_shared
