#pragma once

// The state of network collection as the application shows it, the set-up
// phase it implies, and which collector capabilities and host inventories the
// core has received.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/collection_setup.h"
#include "app/model/value_hash.h"

namespace nolt_app {

class MonitoringStatus {
 public:
  enum class Kind {
    unavailable,
    stopped,
    activatingExtension,
    awaitingUserApproval,
    enablingFilter,
    connectingToProvider,
    running
  };

  // A status without payload; use unavailable() for the unavailable case.
  static MonitoringStatus of(Kind kind);
  // Unavailable for a reason already in the interface language.
  static MonitoringStatus unavailable(std::string reason);
  // Unavailable because the network filter service went away after it had
  // protected this computer: collection ran, and now nothing is checked.
  static MonitoringStatus protectionLost(std::string reason);

  Kind kind() const { return kind_; }
  // The reason of an unavailable status; empty otherwise.
  const std::string& reason() const { return reason_; }
  // True for a status made by protectionLost.
  bool isProtectionLost() const { return protectionLost_; }
  // The same status with another reason; the kind and the cause stay.
  MonitoringStatus withReason(std::string reason) const;

  // Returns the looked-up title.
  std::string title() const;
  // Returns the looked-up guidance; for unavailable, the reason unchanged.
  std::string guidance() const;

  friend bool operator==(const MonitoringStatus&, const MonitoringStatus&) = default;

 private:
  MonitoringStatus(Kind kind, std::string reason, bool protectionLost = false)
      : kind_(kind), reason_(std::move(reason)), protectionLost_(protectionLost) {}
  Kind kind_;
  std::string reason_;
  bool protectionLost_;
};

// Returns the set-up phase a status implies; nothing for unavailable, which
// leaves the phase shown before unchanged.
std::optional<CollectionSetupPhase> setupPhaseForStatus(const MonitoringStatus& status);

struct HostInventoryCoverage {
  struct Item {
    std::string name;
    bool available = false;
    friend bool operator==(const Item&, const Item&) = default;
  };

  bool launchItems = false;
  bool applications = false;
  bool processes = false;
  bool listeningSockets = false;
  bool processTraffic = false;
  bool networkConfiguration = false;
  bool securityPosture = false;
  bool systemExtensions = false;
  bool deviceManagement = false;

  // The nine sections in list order, each with its looked-up name.
  std::vector<Item> items() const;
  // The items that are available, in the same order.
  std::vector<Item> coveredItems() const;

  friend bool operator==(const HostInventoryCoverage&, const HostInventoryCoverage&) = default;
};

struct CoreCapabilitySummary {
  bool networkMetadata = false;
  bool applicationAttribution = false;
  bool exactByteCounters = false;
  bool domainAttribution = false;
  bool applicationSignature = false;
  bool executablePath = false;
  bool processEvents = false;
  bool fileEvents = false;
  bool inboundFlows = false;
  HostInventoryCoverage hostInventories;

  // Looked-up names of what has not been received: capabilities first (process
  // events are never named), then host-inventory sections.
  std::vector<std::string> missingItems() const;

  friend bool operator==(const CoreCapabilitySummary&, const CoreCapabilitySummary&) = default;
};

std::size_t hashValue(const HostInventoryCoverage::Item& item);

}  // namespace nolt_app
