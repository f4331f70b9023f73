#pragma once

// The listening-socket inventory: every listening TCP socket and every UDP
// socket without a remote end, with its owner (found by socket inode) and
// that owner's executable facts. A socket no visible process holds has pid 0
// and no executable.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nolt/v1/observation.pb.h"
#include "platform/sockets/socket_list.h"
#include "platform/inspector/executable_inspector.h"

namespace nolt_inspector {

// Builds the socket messages from listings; `pathOf` is asked once per pid,
// `factsOf` once per socket whose owner's path is known.
nolt::v1::ListeningSocketInventory listeningSocketsFrom(
    const std::vector<nolt_platform::ListedSocket>& tcp, const std::vector<nolt_platform::ListedSocket>& udp,
    const std::unordered_map<std::uint64_t, std::uint32_t>& owners,
    const std::function<std::optional<std::string>(std::uint32_t)>& pathOf,
    const std::function<nolt::v1::ExecutableFacts(const std::string&)>& factsOf);

// Lists the machine's sockets and answers the inventory.
nolt::v1::HostInventory listeningSocketInventory(ExecutableInspector& inspector, const std::string& procRoot = "/proc");

}  // namespace nolt_inspector
