#pragma once

// What the view model needs of the extension client: starting and stopping
// collection, the file-monitoring switch, the enforcement policy and controls,
// and the callbacks it reports through. Every callback and completion is
// called on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/file_monitoring_status.h"
#include "app/model/monitoring_status.h"
#include "app/model/network_flow.h"
#include "nolt/macos/v1/macos.pb.h"

namespace nolt_app {

class NetworkFlowProviding {
 public:
  // The client's reports besides those of collection itself.
  struct Callbacks {
    std::function<void(bool active)> onEnforcementChange;
    std::function<void(BlockedFlowReport)> onEnforcementReport;
    std::function<void(std::int64_t newlyDropped)> onFlowEventsDropped;
    std::function<void(FileMonitoringStatus, std::int64_t dropped)> onFileStatus;
    // The daemon went away while collection ran: protection is off until it
    // is back. Once per loss.
    std::function<void()> onProtectionLost;
  };
  // One batch of serialized file observations; the client reads the next
  // batch only after `done` was called.
  using FileBatchHandler = std::function<void(std::vector<std::string> batch, std::function<void()> done)>;

  virtual ~NetworkFlowProviding() = default;

  virtual void setCallbacks(Callbacks callbacks) = 0;
  // Carried by the next enforcement policy.
  virtual void setBlockList(std::optional<std::vector<BlockedProgram>> blockList) = 0;
  virtual void setAskFirst(bool askFirst) = 0;

  virtual void startMonitoring(std::function<void(NetworkFlow)> onFlow, FileBatchHandler onFileBatch,
                               std::function<void(MonitoringStatus)> onStatusChange) = 0;
  virtual void stopMonitoring() = 0;
  virtual void setFileMonitoring(bool enabled) = 0;
  // Sends the block list and the ask-first switch when collection runs and
  // the extension is connected; otherwise nothing.
  virtual void sendEnforcementPolicy() = 0;
  // The completion receives whether the extension applied the control.
  virtual void sendEnforcementControl(const nolt::macos::v1::EnforcementControl& control,
                                      std::function<void(bool)> completion) = 0;
};

}  // namespace nolt_app
