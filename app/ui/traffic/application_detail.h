#pragma once

// The right side of the applications section for the selected program: who
// it is and how its signature stands, the decisions box, its figures and last
// 30 minutes, its identity, the findings that make it risky, its destinations
// with their rates, its newest connections and its file events. Built afresh
// whenever what it shows changes; it writes to the view model only through
// its buttons. Main thread.

#include <QScrollArea>

#include "app/viewmodel/screens/applications_screen_model.h"

namespace nolt_app::ui {

class ApplicationDetailView : public QScrollArea {
 public:
  // Everything the detail shows; a detail is rebuilt when it changes.
  struct Inputs {
    ApplicationSummary summary;
    std::vector<NetworkFlow> flows;
    std::vector<SecurityFinding> findings;
    std::vector<FileActivity> fileActivities;
    std::vector<FileNetworkCorrelation> correlations;
    std::vector<TrustedBehavior> trustedBehaviors;
    std::vector<BlockedProgram> blockedPrograms;
    std::optional<BlockedFlowReport> blockedFlowReport;
    std::optional<std::string> blockUpdateError;
    std::optional<std::string> trustUpdateError;
    EnforcementState enforcement = EnforcementState::filterOff;
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };
  static Inputs inputsFor(const ApplicationsScreenModel& viewModel, const ApplicationSummary& summary);

  // Dialogs open over dialogParent, which outlives the detail's rebuilds.
  ApplicationDetailView(const ApplicationsScreenModel& viewModel, Inputs inputs, QWidget* dialogParent,
                        QWidget* parent = nullptr);
  const Inputs& inputs() const { return inputs_; }

 private:
  Inputs inputs_;
};

// The approve-all step of the decisions box, as the confirmation's "认可"
// runs it: the findings approvable now, also when none is left.
void approveAllFindings(const ApplicationsScreenModel& viewModel, const ApplicationIdentity& application);

}  // namespace nolt_app::ui
