/*
 * Checks the screen models against a real DashboardViewModel made by the test harness. One helper,
 * run for each view, connects a counter per change, emits the signals one at a time and compares
 * all the counters, which catches a signal table that has come out of step with its enum. Two
 * further tests cover lifetime: a view turns false once the view model is destroyed, a watch ends
 * with its context object, and a view made from another view shares its view model. The harness
 * owns the view model through h.vm, so resetting that member stands for teardown.
 */
#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/screens/applications_screen_model.h"
#include "app/viewmodel/screens/connections_screen_model.h"
#include "app/viewmodel/screens/decisions_screen_model.h"
#include "app/viewmodel/screens/files_screen_model.h"
#include "app/viewmodel/screens/finding_detail_model.h"
#include "app/viewmodel/screens/findings_screen_model.h"
#include "app/viewmodel/screens/overview_screen_model.h"
#include "app/viewmodel/screens/rules_screen_model.h"
#include "app/viewmodel/screens/settings_screen_model.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using Signal = void (DashboardViewModel::*)();

// One row of a view's table: the change to watch, the signal expected to announce it, and a name
// used only in failure messages. Being a template, it lets the compiler reject a change that
// belongs to another view.
template <typename Model>
struct Heard {
  typename Model::Change change;
  Signal signal;
  std::string name;
};

// A change heard on a signal it does not name, or missed on its own, leaves a
// screen stale: each of a view's changes hears its signal and no other.
template <typename Model>
void expectEachChangeHearsItsSignal(const std::vector<Heard<Model>>& cases) {
  testing::ViewModelHarness h;
  DashboardViewModel& vm = h.make();
  const Model model(vm);
  // Declared after the harness and so destroyed before it, which ends the connections while the
  // view model still exists.
  QObject context;
  std::vector<int> heard(cases.size());
  // Each change gets its own watch() call and its own counter, so a count tells which change was
  // heard. The index is captured by value because the loop variable moves on, while the counters
  // are captured by reference and must not be resized from here on.
  for (std::size_t i = 0; i < cases.size(); ++i) model.watch({cases[i].change}, &context, [&heard, i] { ++heard[i]; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Starts each round at zero, so that a count shows this emission alone and not the sum of
    // earlier rounds.
    std::fill(heard.begin(), heard.end(), 0);
    (vm.*cases[i].signal)();
    // All the counters are compared, not just the one expected to move. With two signals swapped
    // in a view's table, emitting the first leaves its own counter at 0 and raises the other to 1,
    // so both wrong values are reported by name.
    for (std::size_t j = 0; j < cases.size(); ++j)
      EXPECT_EQ(heard[j], i == j ? 1 : 0) << cases[i].name << " emitted, " << cases[j].name << " heard";
  }
}

// The rows are written out by hand because C++ cannot list an enum's values. A Change added to a
// view is tested only once it has a row here. Each block has its own scope so that C can name a
// different view's enum.
TEST(ScreenModels, EachChangeHearsItsOwnSignal) {
  using VM = DashboardViewModel;
  {
    using C = RulesScreenModel::Change;
    expectEachChangeHearsItsSignal<RulesScreenModel>(
        {{C::rules, &VM::rulesChanged, "rules"}, {C::ruleUpdateError, &VM::ruleUpdateErrorChanged, "ruleUpdateError"}});
  }
  {
    using C = FilesScreenModel::Change;
    expectEachChangeHearsItsSignal<FilesScreenModel>({
        {C::fileActivities, &VM::fileActivitiesChanged, "fileActivities"},
        {C::fileMonitoringEnabled, &VM::fileMonitoringEnabledChanged, "fileMonitoringEnabled"},
        {C::droppedFileEvents, &VM::droppedFileEventsChanged, "droppedFileEvents"},
        {C::isMonitoring, &VM::isMonitoringChanged, "isMonitoring"},
        {C::fileMonitoringStatus, &VM::fileMonitoringStatusChanged, "fileMonitoringStatus"},
    });
  }
  {
    using C = ConnectionsScreenModel::Change;
    // The rows pair change and signal by name, independently of the position that links them in
    // the view's own table. That is what lets this list expose a wrong order there.
    expectEachChangeHearsItsSignal<ConnectionsScreenModel>({
        {C::flows, &VM::flowsChanged, "flows"},
        {C::findings, &VM::findingsChanged, "findings"},
        {C::applicationSummaries, &VM::applicationSummariesChanged, "applicationSummaries"},
        {C::locationDatabase, &VM::locationDatabaseChanged, "locationDatabase"},
        {C::blockedPrograms, &VM::blockedProgramsChanged, "blockedPrograms"},
    });
  }
  {
    using C = DecisionsScreenModel::Change;
    // Errors are changes in their own right: blockUpdateError and trustUpdateError must not be
    // heard when the lists they belong to change, nor the other way round.
    expectEachChangeHearsItsSignal<DecisionsScreenModel>({
        {C::blockedPrograms, &VM::blockedProgramsChanged, "blockedPrograms"},
        {C::blockedFlowReport, &VM::blockedFlowReportChanged, "blockedFlowReport"},
        {C::blockUpdateError, &VM::blockUpdateErrorChanged, "blockUpdateError"},
        {C::trustedBehaviors, &VM::trustedBehaviorsChanged, "trustedBehaviors"},
        {C::trustUpdateError, &VM::trustUpdateErrorChanged, "trustUpdateError"},
        {C::enforcementActive, &VM::enforcementActiveChanged, "enforcementActive"},
        {C::monitoringStatus, &VM::monitoringStatusChanged, "monitoringStatus"},
        {C::askFirstConnection, &VM::askFirstConnectionChanged, "askFirstConnection"},
    });
  }
  {
    using C = FindingsScreenModel::Change;
    expectEachChangeHearsItsSignal<FindingsScreenModel>({
        {C::findings, &VM::findingsChanged, "findings"},
        {C::trustedBehaviors, &VM::trustedBehaviorsChanged, "trustedBehaviors"},
        {C::coreCapabilities, &VM::coreCapabilitiesChanged, "coreCapabilities"},
    });
  }
  {
    using C = ApplicationsScreenModel::Change;
    expectEachChangeHearsItsSignal<ApplicationsScreenModel>({
        {C::applicationSummaries, &VM::applicationSummariesChanged, "applicationSummaries"},
        {C::selectedApplicationID, &VM::selectedApplicationIDChanged, "selectedApplicationID"},
        {C::flows, &VM::flowsChanged, "flows"},
        {C::findings, &VM::findingsChanged, "findings"},
        {C::fileActivities, &VM::fileActivitiesChanged, "fileActivities"},
        {C::fileNetworkCorrelations, &VM::fileNetworkCorrelationsChanged, "fileNetworkCorrelations"},
    });
  }
  {
    using C = FindingDetailModel::Change;
    // This view and the applications view both watch flows, findings and file activities but
    // number them differently: findings is 2 here and 3 there. A table copied from one to the
    // other would fail.
    expectEachChangeHearsItsSignal<FindingDetailModel>({
        {C::flows, &VM::flowsChanged, "flows"},
        {C::fileActivities, &VM::fileActivitiesChanged, "fileActivities"},
        {C::findings, &VM::findingsChanged, "findings"},
        {C::presentedFindingID, &VM::presentedFindingIDChanged, "presentedFindingID"},
        {C::alertBanner, &VM::alertBannerChanged, "alertBanner"},
    });
  }
  {
    using C = SettingsScreenModel::Change;
    expectEachChangeHearsItsSignal<SettingsScreenModel>({
        {C::storageStatus, &VM::storageStatusChanged, "storageStatus"},
        {C::ingestDiagnostics, &VM::ingestDiagnosticsChanged, "ingestDiagnostics"},
        {C::storageLimit, &VM::storageLimitChanged, "storageLimit"},
        {C::storageLimitError, &VM::storageLimitErrorChanged, "storageLimitError"},
        {C::notificationsAllowed, &VM::notificationsAllowedChanged, "notificationsAllowed"},
        {C::locationDatabase, &VM::locationDatabaseChanged, "locationDatabase"},
        {C::locationData, &VM::locationDataChanged, "locationData"},
        {C::locationUpdate, &VM::locationUpdateChanged, "locationUpdate"},
        {C::locationAutoUpdate, &VM::locationAutoUpdateChanged, "locationAutoUpdate"},
        {C::locationLastChecked, &VM::locationLastCheckedChanged, "locationLastChecked"},
        {C::monitoringStatus, &VM::monitoringStatusChanged, "monitoringStatus"},
        {C::rules, &VM::rulesChanged, "rules"},
        {C::coreFailure, &VM::coreFailureChanged, "coreFailure"},
        {C::coreCapabilities, &VM::coreCapabilitiesChanged, "coreCapabilities"},
        {C::droppedFlowEvents, &VM::droppedFlowEventsChanged, "droppedFlowEvents"},
        {C::enforcementActive, &VM::enforcementActiveChanged, "enforcementActive"},
    });
  }
  {
    using C = OverviewScreenModel::Change;
    // The longest enum shown among the views. Its thirteen rows give 13 rounds of 13 comparisons,
    // 169 in all.
    expectEachChangeHearsItsSignal<OverviewScreenModel>({
        {C::flows, &VM::flowsChanged, "flows"},
        {C::findings, &VM::findingsChanged, "findings"},
        {C::applicationSummaries, &VM::applicationSummariesChanged, "applicationSummaries"},
        {C::monitoringStatus, &VM::monitoringStatusChanged, "monitoringStatus"},
        {C::coreFailure, &VM::coreFailureChanged, "coreFailure"},
        {C::coreCapabilities, &VM::coreCapabilitiesChanged, "coreCapabilities"},
        {C::rules, &VM::rulesChanged, "rules"},
        {C::storageStatus, &VM::storageStatusChanged, "storageStatus"},
        {C::storageLimit, &VM::storageLimitChanged, "storageLimit"},
        {C::storageLimitError, &VM::storageLimitErrorChanged, "storageLimitError"},
        {C::ingestDiagnostics, &VM::ingestDiagnosticsChanged, "ingestDiagnostics"},
        {C::droppedFlowEvents, &VM::droppedFlowEventsChanged, "droppedFlowEvents"},
        {C::setupPhase, &VM::setupPhaseChanged, "setupPhase"},
    });
  }
}

// A view outlives the view model in teardown: it says so, and what it
// watched ends with the context, not with a call into a freed object.
TEST(ScreenModels, AViewKnowsWhenTheViewModelIsGone) {
  testing::ViewModelHarness h;
  const RulesScreenModel rules(h.make());
  // Lives outside the block below because the callback refers to it and it is read again after the
  // context is gone.
  int heard = 0;
  {
    QObject context;
    // One watch() call with two changes and one callback: each signal reaches the callback
    // separately, hence the count of 2 after two emissions.
    rules.watch({RulesScreenModel::Change::rules, RulesScreenModel::Change::ruleUpdateError}, &context,
                [&heard] { ++heard; });
    Q_EMIT h.vm->rulesChanged();
    Q_EMIT h.vm->ruleUpdateErrorChanged();
    EXPECT_EQ(heard, 2);
  }
  // The context was destroyed at the end of the block, so this emission must reach nobody and the
  // count stays at 2, although both the view and the view model still exist.
  Q_EMIT h.vm->rulesChanged();
  EXPECT_EQ(heard, 2);
  // Shows that the view is still valid at this point, so the false after the reset comes from the
  // loss of the view model and not from the end of the watch.
  EXPECT_TRUE(rules);
  h.vm.reset();
  EXPECT_FALSE(rules);
}

// The decisions a detail borrows are those of its own view model, and go
// with it rather than outliving it.
TEST(ScreenModels, ADetailsDecisionsAreItsViewModels) {
  testing::ViewModelHarness h;
  const ApplicationsScreenModel applications(h.make());
  // Made through the converting constructor, not from the harness, so the checks below show that
  // it reached the same view model.
  const DecisionsScreenModel decisions = applications.decisions();
  QObject context;
  int heard = 0;
  decisions.watch({DecisionsScreenModel::Change::blockUpdateError}, &context, [&heard] { ++heard; });
  // Set on the view model directly, past both views. The text has to show up in the decisions
  // view, with exactly one notification.
  h.vm->setBlockUpdateError("refused");
  EXPECT_EQ(heard, 1);
  // ASSERT stops the test here if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(decisions.blockUpdateError());
  EXPECT_EQ(*decisions.blockUpdateError(), "refused");
  // Both views must notice the loss, the borrowed one as well as the one it was made from.
  h.vm.reset();
  EXPECT_FALSE(applications);
  EXPECT_FALSE(decisions);
}

}  // namespace
}  // namespace nolt_app
