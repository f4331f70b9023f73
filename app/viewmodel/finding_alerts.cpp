// The finding banner, its automatic dismissal and the notification permission.

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

// All the findings go to deliver(), but the banner shows a single one: the most severe at or above
// the minimum level.
void DashboardViewModel::presentNewFindings(const std::vector<SecurityFinding>& findings) {
  // An identical snapshot brings nothing new; the alert center is not bothered.
  if (findings.empty()) return;
  alertCenter_->deliver(findings);
  const RiskLevel minimum = alertCenter_->minimumLevel();
  const SecurityFinding* chosen = nullptr;
  for (const auto& finding : findings) {
    if (finding.severity < minimum) continue;
    // The strict comparison keeps the earlier of two equals: of high, critical, critical, the
    // second is shown.
    if (!chosen || finding.severity > chosen->severity) chosen = &finding;
  }
  if (!chosen) return;
  assign(alertBanner_, *chosen, &DashboardViewModel::alertBannerChanged);
  if (bannerDismissal_) main_->cancel(*bannerDismissal_);
  // scheduleBannerDismissal() does nothing while a timer is held, so without this reset the new
  // banner would get no delay of its own.
  bannerDismissal_.reset();
  scheduleBannerDismissal();
}

void DashboardViewModel::scheduleBannerDismissal() {
  // While notifications cannot be delivered, a banner gets no timer and stays until something else
  // closes it.
  if (!notificationsDeliverable_ || !alertBanner_ || bannerDismissal_) return;
  bannerDismissal_ = main_->after(kBannerDismissalDelay, TimeBase::monotonic, guarded<>([](DashboardViewModel& vm) {
                                    // The timer has fired, and its old handle would block the next
                                    // schedule.
                                    vm.bannerDismissal_.reset();
                                    vm.assign(vm.alertBanner_, std::nullopt, &DashboardViewModel::alertBannerChanged);
                                  }));
}

void DashboardViewModel::dismissAlertBanner() {
  if (bannerDismissal_) main_->cancel(*bannerDismissal_);
  bannerDismissal_.reset();
  assign(alertBanner_, std::nullopt, &DashboardViewModel::alertBannerChanged);
}

void DashboardViewModel::openFinding(std::string findingID) {
  setSelectedSection(DashboardSection::findings);
  setPresentedFindingID(std::move(findingID));
  dismissAlertBanner();
}

void DashboardViewModel::notificationAuthorizationChanged(NotificationAuthorization authorization) {
  assign(notificationsAllowed_, authorization.allowed, &DashboardViewModel::notificationsAllowedChanged);
  if (!authorization.deliverable) {
    notificationsDeliverable_ = false;
    return;
  }
  if (notificationsDeliverable_) return;
  notificationsDeliverable_ = true;
  // Reached on the change to deliverable, this starts the timer for a banner already on show.
  scheduleBannerDismissal();
}

}  // namespace nolt_app
