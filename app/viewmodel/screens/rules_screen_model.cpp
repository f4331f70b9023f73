/*
 * Hands the rules screen's reads and updates to the DashboardViewModel, which holds both the rules
 * and the last update's error.
 */
#include "app/viewmodel/screens/rules_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

RulesScreenModel::RulesScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

const std::vector<DetectionRule>& RulesScreenModel::rules() const { return viewModel().rules(); }

const std::optional<std::string>& RulesScreenModel::ruleUpdateError() const { return viewModel().ruleUpdateError(); }

// Carries all the settings at once. The two flags have no value for "unchanged", so a caller that
// alters one has to pass the other as it stands.
void RulesScreenModel::updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride,
                                  bool autoBlock) const {
  viewModel().updateRule(std::move(ruleID), enabled, severityOverride, autoBlock);
}

void RulesScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                             const std::function<void()>& react, Qt::ConnectionType type) const {
  // In Change's order: rules is 0, ruleUpdateError is 1.
  static constexpr Signal kSignals[] = {&DashboardViewModel::rulesChanged, &DashboardViewModel::ruleUpdateErrorChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
