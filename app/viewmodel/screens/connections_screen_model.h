#pragma once

// The connections screen's view of the view model: the flows, what decorates
// them (findings, the applications' standing, blocks, the location
// database), and the ways out of a connection's detail.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/viewmodel/application_summary.h"
#include "app/viewmodel/dashboard_section.h"
#include "app/viewmodel/location_state.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class ConnectionsScreenModel : public ViewModelFacade {
 public:
  enum class Change { flows, findings, applicationSummaries, locationDatabase, blockedPrograms };

  // Not explicit: whoever holds the whole view model hands it as it is.
  ConnectionsScreenModel(DashboardViewModel& viewModel);

  const FlowList& flows() const;
  const std::vector<SecurityFinding>& findings() const;
  const std::vector<ApplicationSummary>& applicationSummaries() const;
  const LocationDatabaseState& locationDatabase() const;
  bool isBlocked(std::string_view executablePath) const;
  void setPresentedFindingID(std::optional<std::string> id) const;
  void setSelectedApplicationID(std::optional<std::string> id) const;
  void setSelectedSection(DashboardSection section) const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
