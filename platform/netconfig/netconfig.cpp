/*
 * Reads the route table and a resolver file as text and picks out the default route and name
 * servers. readNetworkState loads the files with a size limit and hands their text to the two
 * parsers, which touch no files themselves. Both split text into views of the caller's buffer and
 * copy only what they return. A line that does not parse is skipped, so one odd line does not lose
 * the rest.
 */
#include "platform/netconfig/netconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/process/process_table.h"
#include "shared/base/ip_address.h"

namespace nolt_platform {

namespace {

// Runs of blanks count as one separator, so no field is empty. The views point into `line` and
// must not outlive its text.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A last line without a newline is passed on too, while a newline at the very end adds no
    // empty line.
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text must be the number: "10x", an empty field or a value too large for T is
  // refused.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Compares with the room left, which cannot underflow because `out` never exceeds the limit. A
    // file of exactly the limit is accepted; one byte more gives nothing rather than a cut text.
    if (static_cast<std::size_t>(n) > kMaxNetconfigFileBytes - out.size()) return std::nullopt;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<DefaultRoute> parseDefaultRoute(std::string_view routeTable) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask …; hex words in
  // the kernel's byte order.
  constexpr std::uint32_t kRouteUp = 0x1;
  std::optional<DefaultRoute> best;
  std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
  bool first = true;
  forEachLine(routeTable, [&](std::string_view line) {
    if (std::exchange(first, false)) return;  // the header
    const auto f = fieldsOf(line);
    if (f.size() < 8) return;
    std::uint32_t destination = 0, gateway = 0, flags = 0, metric = 0, mask = 0;
    if (!parseNumber(f[1], destination, 16) || !parseNumber(f[2], gateway, 16) || !parseNumber(f[3], flags, 16) ||
        !parseNumber(f[6], metric, 10) || !parseNumber(f[7], mask, 16)) {
      return;
    }
    // A default route has both destination and mask 0; checking the mask too leaves out a narrower
    // route that starts at 0.0.0.0.
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) return;
    // On equal metrics the earlier line wins. Testing `best` first lets even a route with the
    // highest possible metric be taken when it is the only one.
    if (best && metric >= bestMetric) return;
    DefaultRoute route{std::string(f[0]), std::nullopt};
    if (gateway != 0) {
      // The word's bytes in memory are already in network order, as the kernel printed them.
      std::array<std::uint8_t, 4> octets{};
      // On a little-endian machine "0101A8C0" parses to a word whose bytes in memory are C0 A8 01
      // 01, giving 192.168.1.1.
      std::memcpy(octets.data(), &gateway, octets.size());
      route.gateway = nolt_shared::IpAddress::v4(octets).to_string();
    }
    best = std::move(route);
    bestMetric = metric;
  });
  return best;
}

std::vector<std::string> parseNameservers(std::string_view resolvConf) {
  std::vector<std::string> out;
  forEachLine(resolvConf, [&](std::string_view line) {
    const auto f = fieldsOf(line);
    // The keyword must be the whole first field, so "#nameserver" does not match. The address is
    // taken as written, without a check.
    if (f.size() >= 2 && f[0] == "nameserver") out.emplace_back(f[1]);
  });
  return out;
}

std::optional<NetworkState> readNetworkState(const std::string& root) {
  // Avoids a double slash, since the paths added below start with their own.
  const std::string base = root == "/" ? "" : root;
  const auto routes = readSmallFile(base + "/proc/net/route");
  if (!routes) return std::nullopt;
  NetworkState state;
  state.route = parseDefaultRoute(*routes);
  auto resolv = readSmallFile(base + "/run/systemd/resolve/resolv.conf");
  // Only a file that cannot be read leads to the fallback; a readable one without name servers is
  // taken as the answer. With neither file, the state still carries the route and an empty list.
  if (!resolv) resolv = readSmallFile(base + "/etc/resolv.conf");
  if (resolv) state.nameservers = parseNameservers(*resolv);
  return state;
}

}  // namespace nolt_platform
