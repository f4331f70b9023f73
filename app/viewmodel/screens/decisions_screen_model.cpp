/*
 * Carries the decisions' queries and commands to the shared DashboardViewModel without keeping a
 * result, an error or a pending callback here. A view is built from the view model itself or from
 * another view of it, and both kinds then act on the same state. The commands that return nothing
 * report no outcome here: callers read the error getters or watch() for the matching change.
 */
#include "app/viewmodel/screens/decisions_screen_model.h"

#include <utility>

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

DecisionsScreenModel::DecisionsScreenModel(DashboardViewModel& viewModel) : ViewModelFacade(viewModel) {}

// Copies only the facade part of the other view, so an ApplicationsScreenModel or a
// FindingDetailModel can pass *this and get the decisions of its own view model. The new view
// refers to the view model, not to the view it was made from.
DecisionsScreenModel::DecisionsScreenModel(const ViewModelFacade& sameViewModel) : ViewModelFacade(sameViewModel) {}

const std::vector<BlockedProgram>& DecisionsScreenModel::blockedPrograms() const {
  return viewModel().blockedPrograms();
}

const std::optional<BlockedFlowReport>& DecisionsScreenModel::blockedFlowReport() const {
  return viewModel().blockedFlowReport();
}

const std::optional<std::string>& DecisionsScreenModel::blockUpdateError() const {
  return viewModel().blockUpdateError();
}

const std::vector<TrustedBehavior>& DecisionsScreenModel::trustedBehaviors() const {
  return viewModel().trustedBehaviors();
}

const std::optional<std::string>& DecisionsScreenModel::trustUpdateError() const {
  return viewModel().trustUpdateError();
}

EnforcementState DecisionsScreenModel::enforcementState() const { return viewModel().enforcementState(); }

bool DecisionsScreenModel::isBlocked(std::string_view executablePath) const {
  return viewModel().isBlocked(executablePath);
}

bool DecisionsScreenModel::isTrusted(const SecurityFinding& finding) const { return viewModel().isTrusted(finding); }

bool DecisionsScreenModel::askFirstConnection() const { return viewModel().askFirstConnection(); }

void DecisionsScreenModel::setBlockUpdateError(std::optional<std::string> text) const {
  viewModel().setBlockUpdateError(std::move(text));
}

// Strings, scope and callback are taken by value and moved on, so a caller that gives up its
// copies pays for none here. Without a finished argument the declaration supplies an empty
// std::function, which is handed on as it is.
void DecisionsScreenModel::updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                                       std::optional<BlockScope> scope, bool pinIdentity,
                                       std::function<void(bool updated)> finished) const {
  viewModel().updateBlock(std::move(executablePath), blocked, std::move(ruleID), std::move(scope), pinIdentity,
                          std::move(finished));
}

void DecisionsScreenModel::updateTrust(std::string ruleID, TrustSubject subject, bool trusted) const {
  viewModel().updateTrust(std::move(ruleID), std::move(subject), trusted);
}

void DecisionsScreenModel::updateBinaryTrust(TrustSubject subject, std::optional<std::string> sha256) const {
  viewModel().updateBinaryTrust(std::move(subject), std::move(sha256));
}

void DecisionsScreenModel::trustFindings(const std::vector<SecurityFinding>& findings) const {
  viewModel().trustFindings(findings);
}

// Two answers come back by different ways: the bool is what the view model returns from the call
// itself, while the optional text is the argument of completion. An empty optional is therefore a
// possible result that the callback has to handle.
bool DecisionsScreenModel::measureExecutable(TrustSubject subject,
                                             std::function<void(std::optional<std::string>)> completion) const {
  return viewModel().measureExecutable(std::move(subject), std::move(completion));
}

void DecisionsScreenModel::resolveConnectionRequest(std::string requestID, bool allow) const {
  viewModel().resolveConnectionRequest(std::move(requestID), allow);
}

void DecisionsScreenModel::setAskFirstConnection(bool ask) const { viewModel().setAskFirstConnection(ask); }

void DecisionsScreenModel::clearConnectionDecisions() const { viewModel().clearConnectionDecisions(); }

void DecisionsScreenModel::watch(std::initializer_list<Change> changes, QObject* context,
                                 const std::function<void()>& react, Qt::ConnectionType type) const {
  // Has to keep the order of Change, which supplies the index: trustUpdateError is 4 and
  // kSignals[4] is trustUpdateErrorChanged. Swapping two entries still compiles, because all the
  // signals share one type.
  static constexpr Signal kSignals[] = {
      &DashboardViewModel::blockedProgramsChanged,  &DashboardViewModel::blockedFlowReportChanged,
      &DashboardViewModel::blockUpdateErrorChanged, &DashboardViewModel::trustedBehaviorsChanged,
      &DashboardViewModel::trustUpdateErrorChanged, &DashboardViewModel::enforcementActiveChanged,
      &DashboardViewModel::monitoringStatusChanged, &DashboardViewModel::askFirstConnectionChanged};
  ViewModelFacade::watch(kSignals, changes, context, react, type);
}

}  // namespace nolt_app
