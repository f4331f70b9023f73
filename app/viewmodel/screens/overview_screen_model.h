#pragma once

// The overview screen's view of the view model: the counts and lists it
// sums up, collection and its setup steps, local data, this computer, and
// the ways on to the findings.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/model/collection_setup.h"
#include "app/model/monitoring_status.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"
#include "app/viewmodel/dashboard_section.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class OverviewScreenModel : public ViewModelFacade {
 public:
  enum class Change {
    flows,
    findings,
    applicationSummaries,
    monitoringStatus,
    coreFailure,
    coreCapabilities,
    rules,
    storageStatus,
    storageLimit,
    storageLimitError,
    ingestDiagnostics,
    droppedFlowEvents,
    setupPhase
  };

  // Not explicit: whoever holds the whole view model hands it as it is.
  OverviewScreenModel(DashboardViewModel& viewModel);

  const FlowList& flows() const;
  const std::vector<SecurityFinding>& findings() const;
  std::int64_t activeApplicationCount() const;
  std::int64_t highRiskFindingCount() const;
  const MonitoringStatus& monitoringStatus() const;
  std::vector<CollectionSetupStep> collectionSetupSteps() const;
  const std::optional<std::string>& coreFailure() const;
  const CoreCapabilitySummary& coreCapabilities() const;
  const std::vector<DetectionRule>& rules() const;
  const std::optional<StorageStatus>& storageStatus() const;
  std::int64_t storageLimit() const;
  const std::optional<std::string>& storageLimitError() const;
  const IngestDiagnostics& ingestDiagnostics() const;
  std::int64_t droppedFlowEvents() const;
  const Device& device() const;

  void startMonitoring() const;
  void setSelectedSection(DashboardSection section) const;
  void setPresentedFindingID(std::optional<std::string> id) const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
