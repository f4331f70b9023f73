#pragma once

// The inventories the application collects itself, and the helper-backed
// ones with their fallbacks. Every failure becomes an inventory with a status
// and detail code; nothing here fails a pass. Used from one serial queue.

#include <optional>
#include <string>
#include <vector>

#include "app/clients/host_inventory/host_process.h"
#include "app/clients/host_inventory/inventory_helper_client.h"
#include "nolt/v1/observation.pb.h"
#include "platform/code_signing/code_signing.h"
#include "platform/inspector/executable_inspector.h"
#include "platform/inspector/launch_items.h"

namespace nolt_app {

// Where the collector looks; tests point these at fixtures.
struct CollectorRoots {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string fsRoot = "/";
  // The user's home; nothing reads it from the user database.
  std::optional<std::string> home;
};

enum class HostControlState { enabled, disabled, unknown };

class HostInventoryCollector {
 public:
  // `helper` may be null: every helper kind then gives nothing.
  HostInventoryCollector(nolt_platform::CodeSigning& signing, InventoryHelperClient* helper, CollectorRoots roots = {});

  nolt::v1::HostInventory collectProcesses(const std::optional<std::vector<HostProcess>>& processes);
  nolt::v1::HostInventory collectProcessTraffic(const std::optional<std::vector<HostProcess>>& processes);
  nolt::v1::HostInventory collectNetworkConfiguration();
  nolt::v1::HostInventory collectSecurityPosture();
  nolt::v1::HostInventory collectDeviceManagement();
  nolt::v1::HostInventory collectApplications();
  nolt::v1::HostInventory collectSystemLaunchItems();

  // The helper's inventory, or nothing; a time-out clears `helperUsable`.
  std::optional<nolt::v1::HostInventory> collectViaHelper(nolt_inspector::InventoryKind kind, bool& helperUsable);

  // The posture probes, each on its own.
  HostControlState kernelLockdown() const;
  HostControlState mandatoryAccessControl() const;
  HostControlState rootEncryption() const;

  nolt_inspector::ExecutableInspector& inspector() { return inspector_; }

 private:
  std::string under(const std::string& path) const;

  nolt_inspector::ExecutableInspector inspector_;
  InventoryHelperClient* helper_;
  CollectorRoots roots_;
};

// The trimmed value of a normalized IPv4 or IPv6 address text (zone dropped), or nothing.
std::optional<std::string> normalizedIPAddress(std::string_view text);

// The bracketed mode of the kernel's lockdown file ("none", "integrity", …).
std::optional<std::string> parseLockdown(std::string_view text);

// The program a desktop entry starts and its desktop file id, or nothing.
struct DesktopApplication {
  std::string program;
  std::string desktopId;
};
std::optional<DesktopApplication> parseDesktopApplication(std::string_view text, std::string_view fileName);

}  // namespace nolt_app
