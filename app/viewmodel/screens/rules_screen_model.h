#pragma once

// The rules screen's view of the view model: the rules as the core holds
// them, the last update's error, and the update itself.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/model/security_finding.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class RulesScreenModel : public ViewModelFacade {
 public:
  enum class Change { rules, ruleUpdateError };

  // Not explicit: whoever holds the whole view model hands it as it is.
  RulesScreenModel(DashboardViewModel& viewModel);

  const std::vector<DetectionRule>& rules() const;
  const std::optional<std::string>& ruleUpdateError() const;
  void updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock) const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
