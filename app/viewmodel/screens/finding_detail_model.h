#pragma once

// The finding detail's and the new-finding banner's view of the view model:
// the presented and the announced finding, what relates to a finding, the AI
// coordinator, and the decisions the detail shows and makes.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/model/file_activity.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/viewmodel/ai_coordinating.h"
#include "app/viewmodel/dashboard_section.h"
#include "app/viewmodel/screens/decisions_screen_model.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class FindingDetailModel : public ViewModelFacade {
 public:
  enum class Change { flows, fileActivities, findings, presentedFindingID, alertBanner };

  // Not explicit: whoever holds the whole view model hands it as it is.
  FindingDetailModel(DashboardViewModel& viewModel);

  std::optional<SecurityFinding> presentedFinding() const;
  const std::optional<std::string>& presentedFindingID() const;
  void setPresentedFindingID(std::optional<std::string> id) const;
  const std::optional<SecurityFinding>& alertBanner() const;
  void dismissAlertBanner() const;
  void setSelectedSection(DashboardSection section) const;
  std::vector<NetworkFlow> relatedFlows(const SecurityFinding& finding) const;
  std::vector<FileActivity> relatedFileActivities(const SecurityFinding& finding) const;
  AiCoordinating& ai() const;
  DecisionsScreenModel decisions() const { return DecisionsScreenModel(*this); }

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
