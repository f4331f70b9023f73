/*
 * Passes the applications screen's reads, selections and subscriptions on to the shared
 * DashboardViewModel. These methods keep no copies, so what the screen shows and what it selects
 * is the view model's own state. The screen reads the summaries, asks for the details of one
 * application by its identity, and uses watch to learn when to read again.
 */
#include "app/viewmodel/screens/applications_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

ApplicationsScreenModel::ApplicationsScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const std::vector<ApplicationSummary>& ApplicationsScreenModel::applicationSummaries() const {
  return viewModel().applicationSummaries();
}

const std::optional<std::string>& ApplicationsScreenModel::selectedApplicationID() const {
  return viewModel().selectedApplicationID();
}

// Const because it changes the view model and not this object; an empty id is passed on like any
// other value.
void ApplicationsScreenModel::setSelectedApplicationID(std::optional<std::string> id) const {
  viewModel().setSelectedApplicationID(std::move(id));
}

// Returned by value, so the caller's list does not follow later changes; it must be asked for
// again.
std::vector<NetworkFlow> ApplicationsScreenModel::flows(const ApplicationIdentity& application) const {
  return viewModel().flows(application);
}

std::vector<SecurityFinding> ApplicationsScreenModel::findings(const ApplicationIdentity& application) const {
  return viewModel().findings(application);
}

std::vector<FileActivity> ApplicationsScreenModel::fileActivities(const ApplicationIdentity& application) const {
  return viewModel().fileActivities(application);
}

std::vector<FileNetworkCorrelation> ApplicationsScreenModel::fileNetworkCorrelations(
    const ApplicationIdentity& application) const {
  return viewModel().fileNetworkCorrelations(application);
}

void ApplicationsScreenModel::setPresentedFindingID(std::optional<std::string> id) const {
  viewModel().setPresentedFindingID(std::move(id));
}

void ApplicationsScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                    const std::function<void()>& react, Qt::ConnectionType type) const {
  // The signals this screen can react to, handed to the base class along with the requested
  // changes. The presented finding can be set through this model but has no signal here.
  static constexpr Signal kSignals[] = {&DashboardViewModel::applicationSummariesChanged,
                                        &DashboardViewModel::selectedApplicationIDChanged,
                                        &DashboardViewModel::flowsChanged,
                                        &DashboardViewModel::findingsChanged,
                                        &DashboardViewModel::fileActivitiesChanged,
                                        &DashboardViewModel::fileNetworkCorrelationsChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
