#pragma once

// How the machine reaches the network, read under a root folder (tests use a
// fixture): the default route with the lowest metric (its interface and
// gateway, from the kernel's IPv4 route table) and the name servers of the
// resolver file systemd-resolved writes, else of /etc/resolv.conf.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_platform {

inline constexpr std::size_t kMaxNetconfigFileBytes = 1024 * 1024;

struct DefaultRoute {
  std::string interface;
  std::optional<std::string> gateway;  // dotted text; none for 0.0.0.0
};

// The lowest-metric default route of a route table's text, or nothing.
std::optional<DefaultRoute> parseDefaultRoute(std::string_view routeTable);

// The "nameserver" addresses of a resolver file, in order.
std::vector<std::string> parseNameservers(std::string_view resolvConf);

struct NetworkState {
  std::optional<DefaultRoute> route;
  std::vector<std::string> nameservers;
};

// Nothing when the route table cannot be read at all.
std::optional<NetworkState> readNetworkState(const std::string& root = "/");

}  // namespace nolt_platform
