#pragma once

// The applications screen's view of the view model: the summaries and the
// selected one, what each application sent, found and touched, and the
// decisions its detail shows and makes.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/model/file_activity.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/viewmodel/application_summary.h"
#include "app/viewmodel/screens/decisions_screen_model.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class ApplicationsScreenModel : public ViewModelFacade {
 public:
  enum class Change {
    applicationSummaries,
    selectedApplicationID,
    flows,
    findings,
    fileActivities,
    fileNetworkCorrelations
  };

  // Not explicit: whoever holds the whole view model hands it as it is.
  ApplicationsScreenModel(DashboardViewModel& viewModel);

  const std::vector<ApplicationSummary>& applicationSummaries() const;
  const std::optional<std::string>& selectedApplicationID() const;
  void setSelectedApplicationID(std::optional<std::string> id) const;
  std::vector<NetworkFlow> flows(const ApplicationIdentity& application) const;
  std::vector<SecurityFinding> findings(const ApplicationIdentity& application) const;
  std::vector<FileActivity> fileActivities(const ApplicationIdentity& application) const;
  std::vector<FileNetworkCorrelation> fileNetworkCorrelations(const ApplicationIdentity& application) const;
  void setPresentedFindingID(std::optional<std::string> id) const;
  DecisionsScreenModel decisions() const { return DecisionsScreenModel(*this); }

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
