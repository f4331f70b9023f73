/*
 * Gives the finding detail and the banner their access to the DashboardViewModel, storing neither
 * the presented finding nor the announced one. The presented finding is set by ID and read back as
 * a whole finding, both through the view model.
 */
#include "app/viewmodel/screens/finding_detail_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

FindingDetailModel::FindingDetailModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

// Returned by value, unlike the ID below, so the caller owns its copy. The optional can be empty
// and has to be tested before use.
std::optional<SecurityFinding> FindingDetailModel::presentedFinding() const { return viewModel().presentedFinding(); }

const std::optional<std::string>& FindingDetailModel::presentedFindingID() const {
  return viewModel().presentedFindingID();
}

void FindingDetailModel::setPresentedFindingID(std::optional<std::string> id) const {
  viewModel().setPresentedFindingID(std::move(id));
}

const std::optional<SecurityFinding>& FindingDetailModel::alertBanner() const { return viewModel().alertBanner(); }

void FindingDetailModel::dismissAlertBanner() const { viewModel().dismissAlertBanner(); }

void FindingDetailModel::setSelectedSection(DashboardSection section) const { viewModel().setSelectedSection(section); }

std::vector<NetworkFlow> FindingDetailModel::relatedFlows(const SecurityFinding& finding) const {
  return viewModel().relatedFlows(finding);
}

std::vector<FileActivity> FindingDetailModel::relatedFileActivities(const SecurityFinding& finding) const {
  return viewModel().relatedFileActivities(finding);
}

AiCoordinating& FindingDetailModel::ai() const { return viewModel().ai(); }

void FindingDetailModel::watch(std::initializer_list<Change> changes, QObject* context,
                               const std::function<void()>& react, Qt::ConnectionType type) const {
  // Follows the order of Change, not that of the methods above: fileActivities is 1 and findings
  // is 2, so their signals stand in that order. The related lists have no Change of their own.
  static constexpr Signal kSignals[] = {&DashboardViewModel::flowsChanged, &DashboardViewModel::fileActivitiesChanged,
                                        &DashboardViewModel::findingsChanged,
                                        &DashboardViewModel::presentedFindingIDChanged,
                                        &DashboardViewModel::alertBannerChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
