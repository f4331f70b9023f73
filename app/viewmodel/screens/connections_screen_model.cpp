/*
 * Forwards every query and command of the connections screen to the one DashboardViewModel behind
 * the facade and keeps no data of its own. Queries hand back what the view model returns, commands
 * pass their arguments on, and watch() ties a callback to the signals that announce the changes a
 * caller names.
 */
#include "app/viewmodel/screens/connections_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

ConnectionsScreenModel::ConnectionsScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const FlowList& ConnectionsScreenModel::flows() const { return viewModel().flows(); }

const std::vector<SecurityFinding>& ConnectionsScreenModel::findings() const { return viewModel().findings(); }

const std::vector<ApplicationSummary>& ConnectionsScreenModel::applicationSummaries() const {
  return viewModel().applicationSummaries();
}

const LocationDatabaseState& ConnectionsScreenModel::locationDatabase() const { return viewModel().locationDatabase(); }

bool ConnectionsScreenModel::isBlocked(std::string_view executablePath) const {
  return viewModel().isBlocked(executablePath);
}

void ConnectionsScreenModel::setPresentedFindingID(std::optional<std::string> id) const {
  viewModel().setPresentedFindingID(std::move(id));
}

void ConnectionsScreenModel::setSelectedApplicationID(std::optional<std::string> id) const {
  viewModel().setSelectedApplicationID(std::move(id));
}

void ConnectionsScreenModel::setSelectedSection(DashboardSection section) const {
  viewModel().setSelectedSection(section);
}

void ConnectionsScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                   const std::function<void()>& react, Qt::ConnectionType type) const {
  // Position in this table is the only link between a Change and its signal, so the entries have
  // to follow the enum's order: Change::locationDatabase has the value 3, and kSignals[3] is
  // locationDatabaseChanged. A Change inserted in the middle needs its signal inserted at the same
  // place.
  static constexpr Signal kSignals[] = {&DashboardViewModel::flowsChanged, &DashboardViewModel::findingsChanged,
                                        &DashboardViewModel::applicationSummariesChanged,
                                        &DashboardViewModel::locationDatabaseChanged,
                                        &DashboardViewModel::blockedProgramsChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
