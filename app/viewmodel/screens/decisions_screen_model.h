#pragma once

// The decisions' view of the view model, for the decisions screen and the
// controls and the parts other screens borrow from it (the block sheet, the
// trust button, the decisions of a finding or an application): the block list
// and the trusted behaviours with their errors, the filter's report and the
// first-connection prompts, and the calls that change them.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/security_finding.h"
#include "app/viewmodel/screens/view_model_facade.h"

namespace nolt_app {

class DecisionsScreenModel : public ViewModelFacade {
 public:
  enum class Change {
    blockedPrograms,
    blockedFlowReport,
    blockUpdateError,
    trustedBehaviors,
    trustUpdateError,
    enforcementActive,
    monitoringStatus,
    askFirstConnection
  };

  // Not explicit: whoever holds the whole view model hands it as it is.
  DecisionsScreenModel(DashboardViewModel& viewModel);
  // The decisions of the view model another view stands for, gone with it.
  explicit DecisionsScreenModel(const ViewModelFacade& sameViewModel);

  const std::vector<BlockedProgram>& blockedPrograms() const;
  const std::optional<BlockedFlowReport>& blockedFlowReport() const;
  const std::optional<std::string>& blockUpdateError() const;
  const std::vector<TrustedBehavior>& trustedBehaviors() const;
  const std::optional<std::string>& trustUpdateError() const;
  EnforcementState enforcementState() const;
  bool isBlocked(std::string_view executablePath) const;
  bool isTrusted(const SecurityFinding& finding) const;
  bool askFirstConnection() const;

  void setBlockUpdateError(std::optional<std::string> text) const;
  void updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                   std::optional<BlockScope> scope, bool pinIdentity,
                   std::function<void(bool updated)> finished = {}) const;
  void updateTrust(std::string ruleID, TrustSubject subject, bool trusted) const;
  void updateBinaryTrust(TrustSubject subject, std::optional<std::string> sha256) const;
  void trustFindings(const std::vector<SecurityFinding>& findings) const;
  bool measureExecutable(TrustSubject subject, std::function<void(std::optional<std::string>)> completion) const;
  void resolveConnectionRequest(std::string requestID, bool allow) const;
  void setAskFirstConnection(bool ask) const;
  void clearConnectionDecisions() const;

  void watch(std::initializer_list<Change> changes, QObject* context, const std::function<void()>& react,
             Qt::ConnectionType type = Qt::AutoConnection) const;
};

}  // namespace nolt_app
