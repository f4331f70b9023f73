/*
 * Checks the parsers on fixed text and the reader on a small directory tree laid out like the real
 * root. The first test covers the choice of a default route from a table, the second the order of
 * name servers and which resolver file wins. The tree is built up step by step, so each
 * expectation depends on the files written before it.
 */
#include "platform/netconfig/netconfig.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Netconfig, LowestMetricUpDefaultRouteWins) {
  // The gateway is hex in little-endian byte order: 0102A8C0 is the bytes C0 A8 02 01, or
  // 192.168.2.1. Metric 100 beats 600, and eth1's metric of 1 does not count because flags 0002
  // lack the up bit, 0001.
  const std::string table = std::string(kHeader) +
                            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth1\t00000000\t0103A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"  // not up
                            "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // not default
                            "bad\tzz\n";
  const auto route = parseDefaultRoute(table);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->interface, "eth0");
  EXPECT_EQ(route->gateway, "192.168.2.1");
  // A point-to-point default without a gateway.
  const auto tun =
      parseDefaultRoute(std::string(kHeader) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  ASSERT_TRUE(tun);
  EXPECT_FALSE(tun->gateway);
  EXPECT_FALSE(parseDefaultRoute(kHeader));
}

TEST(Netconfig, NameserversInOrderAndResolvedFileFirst) {
  // The address keeps its scope, and a nameserver line without an address is skipped.
  EXPECT_EQ(parseNameservers("# comment\nnameserver 10.0.0.1\nsearch lan\nnameserver fe80::1%eth0\nnameserver\n"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));

  const auto root = std::filesystem::temp_directory_path() / ("nolt-netconfig-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "proc/net");
  std::filesystem::create_directories(root / "etc");
  // The directories exist but hold no files yet, which gives no state at all.
  EXPECT_FALSE(readNetworkState(root.string()));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  std::ofstream(root / "proc/net/route") << kHeader;
  std::ofstream(root / "etc/resolv.conf") << "nameserver 127.0.0.53\n";
  auto state = readNetworkState(root.string());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->route);
  EXPECT_EQ(state->nameservers, std::vector<std::string>{"127.0.0.53"});
  std::filesystem::create_directories(root / "run/systemd/resolve");
  std::ofstream(root / "run/systemd/resolve/resolv.conf") << "nameserver 9.9.9.9\n";
  state = readNetworkState(root.string());
  // The servers of the resolved file replace those of etc/resolv.conf and are not added to them.
  EXPECT_EQ(state->nameservers, std::vector<std::string>{"9.9.9.9"});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nolt_platform
