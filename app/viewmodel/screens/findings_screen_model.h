#pragma once

// The findings screen's view of the view model: the findings with their
// change stamps, what the core could not judge, the approvals, the AI
// coordinator, and presenting one finding.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/monitoring_status.h"
#include "app/model/security_finding.h"
#include "app/viewmodel/ai_coordinating.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class FindingsScreenModel : public ViewModelFacade {
 public:
  enum class Change { findings, trustedBehaviors, coreCapabilities };

  // Not explicit: whoever holds the whole view model hands it as it is.
  FindingsScreenModel(DashboardViewModel& viewModel);

  const std::vector<SecurityFinding>& findings() const;
  const std::vector<std::uint64_t>& findingStamps() const;
  const CoreCapabilitySummary& coreCapabilities() const;
  const std::vector<TrustedBehavior>& trustedBehaviors() const;
  AiCoordinating& ai() const;
  void setPresentedFindingID(std::optional<std::string> id) const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
