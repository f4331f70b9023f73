/*
 * Turns the TCP and UDP socket listings into one inventory, joining each socket to its owning
 * process by inode and each process to its executable. listeningSocketInventory gathers the
 * listings and the owner map, then hands them to listeningSocketsFrom, which does the filtering
 * and joining through callbacks and so needs no live system.
 */
#include "platform/inspector/listening_sockets.h"

#include "platform/inspector/inventory_results.h"

namespace nolt_inspector {

nolt::v1::ListeningSocketInventory listeningSocketsFrom(
    const std::vector<nolt_platform::ListedSocket>& tcp, const std::vector<nolt_platform::ListedSocket>& udp,
    const std::unordered_map<std::uint64_t, std::uint32_t>& owners,
    const std::function<std::optional<std::string>(std::uint32_t)>& pathOf,
    const std::function<nolt::v1::ExecutableFacts(const std::string&)>& factsOf) {
  nolt::v1::ListeningSocketInventory out;
  // Failed lookups are kept too, as an empty value, so a pid whose path is unknown is not asked
  // again for its next socket.
  std::unordered_map<std::uint32_t, std::optional<std::string>> paths;  // this call only
  const auto add = [&](const nolt_platform::ListedSocket& s, nolt::v1::TransportProtocol protocol) {
    if (s.localPort == 0) return;
    auto* socket = out.add_sockets();
    const auto owner = owners.find(s.inode);
    const std::uint32_t pid = owner == owners.end() ? 0 : owner->second;
    socket->set_process_id(pid);
    socket->set_transport_protocol(protocol);
    socket->set_local_address(s.localAddress);
    socket->set_local_port(s.localPort);
    // Without an owner the socket stays in the list, just with no executable.
    if (pid == 0) return;
    auto it = paths.find(pid);
    if (it == paths.end()) it = paths.emplace(pid, pathOf(pid)).first;
    if (it->second) *socket->mutable_executable() = factsOf(*it->second);
  };
  for (const auto& s : tcp)
    if (s.state == 10) add(s, nolt::v1::TRANSPORT_PROTOCOL_TCP);
  for (const auto& s : udp)
    if (!s.hasRemote()) add(s, nolt::v1::TRANSPORT_PROTOCOL_UDP);
  return out;
}

nolt::v1::HostInventory listeningSocketInventory(ExecutableInspector& inspector, const std::string& procRoot) {
  constexpr auto kKind = nolt::v1::HostInventory::kListeningSockets;
  auto tcp = nolt_platform::listSockets(nolt_platform::SocketProtocol::tcp, nolt_platform::kTcpListenMask, false);
  if (!tcp) return unavailableInventory(kKind, "netstat_failed");
  auto udp = nolt_platform::listSockets(nolt_platform::SocketProtocol::udp, nolt_platform::kAllStatesMask, false);
  if (!udp) return unavailableInventory(kKind, "netstat_failed");
  // Owners are read after the sockets, so a socket closed in between finds no owner and is
  // reported with pid 0.
  const auto owners = nolt_platform::socketOwners(procRoot);
  nolt::v1::HostInventory out;
  *out.mutable_listening_sockets() = listeningSocketsFrom(
      *tcp, *udp, owners, [&](std::uint32_t pid) { return inspector.executablePathForProcess(pid); },
      [&](const std::string& path) { return inspector.facts(path); });
  return completeInventory(std::move(out));
}

}  // namespace nolt_inspector
