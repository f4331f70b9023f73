// nolt-inventory-helper: started by the application with one end of a socket
// pair as descriptor 3; serves inventories and fingerprints on it until the
// application closes its end.

#include "helper/inventory_helper_service.h"
#include "shared/identity/peer_requirement.h"

namespace {
constexpr int kInheritedSocket = 3;
}

int main() {
  std::optional<nolt_shared::PeerRequirement> requirement;
  if (const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kAppIdentifier)) {
    requirement = nolt_shared::parsePeerRequirement(*text);
  }
  return nolt_helper::serveInheritedSocket(kInheritedSocket, requirement);
}
