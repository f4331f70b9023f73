#pragma once

// The three shapes of every host inventory answer: complete (no detail),
// partial (a detail code and what was collected) and unavailable (a detail
// code and an empty section, so the receiver still sees which kind failed).

#include <string>

#include "nolt/v1/observation.pb.h"

namespace nolt_inspector {

using InventoryCase = nolt::v1::HostInventory::InventoryCase;

// Returns an inventory whose section `kind` is present and empty.
nolt::v1::HostInventory emptySection(InventoryCase kind);

// `inventory` carries its section; status and detail are set here.
nolt::v1::HostInventory completeInventory(nolt::v1::HostInventory inventory);
nolt::v1::HostInventory partialInventory(nolt::v1::HostInventory inventory, const std::string& detail);
nolt::v1::HostInventory unavailableInventory(InventoryCase kind, const std::string& detail);

}  // namespace nolt_inspector
