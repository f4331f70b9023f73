/*
 * Builds inventory answers so that status, detail and section agree, with emptySection supplying
 * the section when nothing was collected.
 */
#include "platform/inspector/inventory_results.h"

namespace nolt_inspector {

// Calling the mutable accessor selects that member of the oneof even though nothing is added,
// which is what makes inventory_case() report the kind. INVENTORY_NOT_SET gives a message without
// a section.
nolt::v1::HostInventory emptySection(InventoryCase kind) {
  nolt::v1::HostInventory out;
  using H = nolt::v1::HostInventory;
  switch (kind) {
    case H::kLaunchItems: out.mutable_launch_items(); break;
    case H::kApplications: out.mutable_applications(); break;
    case H::kProcesses: out.mutable_processes(); break;
    case H::kListeningSockets: out.mutable_listening_sockets(); break;
    case H::kProcessTraffic: out.mutable_process_traffic(); break;
    case H::kNetworkConfiguration: out.mutable_network_configuration(); break;
    case H::kSecurityPosture: out.mutable_security_posture(); break;
    case H::kSystemExtensions: out.mutable_system_extensions(); break;
    case H::kDeviceManagement: out.mutable_device_management(); break;
    case H::INVENTORY_NOT_SET: break;
  }
  return out;
}

nolt::v1::HostInventory completeInventory(nolt::v1::HostInventory inventory) {
  inventory.set_status(nolt::v1::INVENTORY_STATUS_COMPLETE);
  // Drops a detail the caller's message may carry, so has_status_detail() is false on a complete
  // answer.
  inventory.clear_status_detail();
  return inventory;
}

nolt::v1::HostInventory partialInventory(nolt::v1::HostInventory inventory, const std::string& detail) {
  inventory.set_status(nolt::v1::INVENTORY_STATUS_PARTIAL);
  inventory.set_status_detail(detail);
  return inventory;
}

// Takes the kind, not a message, so partly collected data cannot slip into an unavailable answer.
nolt::v1::HostInventory unavailableInventory(InventoryCase kind, const std::string& detail) {
  auto out = emptySection(kind);
  out.set_status(nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  out.set_status_detail(detail);
  return out;
}

}  // namespace nolt_inspector
