#pragma once

// The host rules of the nolt_risk::host module, one type per rule. Each is a
// stateless HostRule; the host rule engine runs one of each, made by the
// factory its row in the rule list names (defined beside the rule).

#include <string_view>
#include <vector>

#include "core/risk/host_rule.h"

namespace nolt_risk::host {

// The kind and the previous-inventory need, fixed per rule type.
template <nolt_schema::host::InventoryKind Kind, bool NeedsPrevious>
class HostRuleOf : public HostRule {
 public:
  nolt_schema::host::InventoryKind inventory_kind() const final { return Kind; }
  bool needs_previous_inventory() const final { return NeedsPrevious; }
};

using LaunchItemsRule = HostRuleOf<nolt_schema::host::InventoryKind::launch_items, true>;
using ProcessesRule = HostRuleOf<nolt_schema::host::InventoryKind::processes, false>;

// ---- Launch items: new or changed ways for a program to start by itself.

// One launch item of the new inventory that is new ("added") or whose program
// changed ("modified") since the previous inventory.
struct ChangedLaunchItem {
  const nolt_schema::host::LaunchItem* item = nullptr;
  std::string_view change;
};

// Returns the changed items in the order of the new inventory; none without
// a previous launch-items inventory (the first one is a baseline).
std::vector<ChangedLaunchItem> changed_launch_items(const HostRuleContext& context);

// A launch agent or daemon that runs at load or is kept alive.
class LaunchdPersistenceRule final : public LaunchItemsRule {
 public:
  static constexpr std::string_view kId = "PERSIST-LAUNCHD-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

class LoginItemRule final : public LaunchItemsRule {
 public:
  static constexpr std::string_view kId = "PERSIST-LOGIN-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
  // True when the inventory lists a login item: the Linux collector gives
  // autostart entries as agents (PERSIST-LAUNCHD-001 judges them) and no
  // login items at all.
  bool has_facts(const nolt_schema::host::HostInventory& inventory) const override;
};

// A launch agent or daemon started again every few seconds or minutes.
class FrequentScheduleRule final : public LaunchItemsRule {
 public:
  static constexpr std::string_view kId = "PERSIST-SCHED-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// ---- Applications: a trusted signature that was removed or replaced.

class SignatureChangeRule final : public HostRuleOf<nolt_schema::host::InventoryKind::applications, true> {
 public:
  static constexpr std::string_view kId = "APP-SIGN-002";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// ---- Processes: traits of one process at a time, current inventory only.

// A process posing as the operating system's own software.
class AppleMasqueradeRule final : public ProcessesRule {
 public:
  static constexpr std::string_view kId = "APP-MASQ-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// A weakly signed executable in a user-writable place without quarantine.
class QuarantineRemovedRule final : public ProcessesRule {
 public:
  static constexpr std::string_view kId = "APP-QUAR-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
  // True when some executable's quarantine flag is known: Linux has no
  // quarantine, so there every flag is absent.
  bool has_facts(const nolt_schema::host::HostInventory& inventory) const override;
};

// A weakly signed executable holding a risky entitlement.
class RiskyEntitlementRule final : public ProcessesRule {
 public:
  static constexpr std::string_view kId = "APP-ENT-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
  // True when some executable's signature lists entitlements: Linux programs
  // declare none, so there the rule has nothing to read.
  bool has_facts(const nolt_schema::host::HostInventory& inventory) const override;
};

// A shell, interpreter or downloader started by a document application.
class ScriptChildRule final : public ProcessesRule {
 public:
  static constexpr std::string_view kId = "PROC-TREE-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// An executable running with another user's rights outside the usual places.
class SetUserIdRule final : public ProcessesRule {
 public:
  static constexpr std::string_view kId = "PROC-SETUID-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// ---- Host network.

// A program of concern listening on a non-loopback address.
class ListeningSocketRule final : public HostRuleOf<nolt_schema::host::InventoryKind::listening_sockets, false> {
 public:
  static constexpr std::string_view kId = "NET-LISTEN-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// A process of concern that sent much data between two traffic samples.
class ProcessUploadRule final : public HostRuleOf<nolt_schema::host::InventoryKind::process_traffic, true> {
 public:
  static constexpr std::string_view kId = "NET-PROCBYTES-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// A public DNS server new on the same network, or proxy auto-configuration
// switched on.
class DnsConfigurationRule final : public HostRuleOf<nolt_schema::host::InventoryKind::network_configuration, true> {
 public:
  static constexpr std::string_view kId = "NET-DNSCFG-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// ---- System posture, extensions and device management.

// A protection switched off. A finding raised high is not lowered by the
// weaker repeats that follow it.
class SecurityPostureRule final : public HostRuleOf<nolt_schema::host::InventoryKind::security_posture, true> {
 public:
  static constexpr std::string_view kId = "SYS-POSTURE-001";
  std::string_view id() const override { return kId; }
  bool keeps_higher_severity() const override { return true; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// A system extension of an untrusted team that became enabled.
class SystemExtensionRule final : public HostRuleOf<nolt_schema::host::InventoryKind::system_extensions, true> {
 public:
  static constexpr std::string_view kId = "SYS-EXT-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
};

// A change of MDM enrolment, or configuration profiles added.
class DeviceManagementRule final : public HostRuleOf<nolt_schema::host::InventoryKind::device_management, true> {
 public:
  static constexpr std::string_view kId = "SYS-PROFILE-001";
  std::string_view id() const override { return kId; }
  std::vector<HostDetection> evaluate(const HostRuleContext& context) const override;
  // True when the inventory knows the enrolment or lists a profile; a
  // collector without device management (Linux has none) knows neither.
  bool has_facts(const nolt_schema::host::HostInventory& inventory) const override;
};

}  // namespace nolt_risk::host
