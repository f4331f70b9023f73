/*
 * Relays the findings screen's reads to the DashboardViewModel and sends the choice of a finding
 * back to it. Since nothing is cached here, a callback given to watch() sees the view model's
 * current state when it calls the getters.
 */
#include "app/viewmodel/screens/findings_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

FindingsScreenModel::FindingsScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const std::vector<SecurityFinding>& FindingsScreenModel::findings() const { return viewModel().findings(); }

const std::vector<std::uint64_t>& FindingsScreenModel::findingStamps() const { return viewModel().findingStamps(); }

const CoreCapabilitySummary& FindingsScreenModel::coreCapabilities() const { return viewModel().coreCapabilities(); }

const std::vector<TrustedBehavior>& FindingsScreenModel::trustedBehaviors() const {
  return viewModel().trustedBehaviors();
}

AiCoordinating& FindingsScreenModel::ai() const { return viewModel().ai(); }

void FindingsScreenModel::setPresentedFindingID(std::optional<std::string> id) const {
  viewModel().setPresentedFindingID(std::move(id));
}

void FindingsScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                const std::function<void()>& react, Qt::ConnectionType type) const {
  // Must match Change place for place, since the enumerator is the index: coreCapabilities is 2,
  // and kSignals[2] is coreCapabilitiesChanged. The finding stamps have no Change of their own.
  static constexpr Signal kSignals[] = {&DashboardViewModel::findingsChanged,
                                        &DashboardViewModel::trustedBehaviorsChanged,
                                        &DashboardViewModel::coreCapabilitiesChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
