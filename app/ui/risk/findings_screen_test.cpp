// The findings screen offscreen: cards are painted rows, opening one names it.
#include "app/ui/risk/findings_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::risk {
namespace {

CoreSnapshotProjection withFindings(int count) {
  auto snapshot = ui::testing::fixtureSnapshot();
  snapshot.findings.clear();
  for (int i = 0; i < count; ++i) {
    SecurityFinding f;
    f.id = "finding-" + std::to_string(i);
    f.severity = static_cast<RiskLevel>(i % 4);
    f.title = "Finding " + std::to_string(i);
    f.summary = "A summary long enough to wrap at narrow widths, line " + std::to_string(i);
    f.ruleID = "RULE-" + std::to_string(i % 7);
    snapshot.findings.push_back(std::move(f));
  }
  return snapshot;
}

TEST(FindingsScreen, TwoThousandCardsAreRowsNotWidgetsAndOpeningNamesTheFinding) {
  setCurrentUILanguage(UILanguage::english);
  auto fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  vm.applySnapshot(withFindings(2000));
  FindingsScreen screen(vm);
  screen.resize(1000, 800);
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  screen.refreshNow();
  QApplication::processEvents();
  ASSERT_EQ(screen.cards()->model()->rowCount(), 2000);
  EXPECT_LT(screen.findChildren<QWidget*>().size(), 120);  // no widget per card

  const QRect first = screen.cards()->visualRect(screen.cards()->model()->index(0, 0));
  ASSERT_TRUE(first.isValid());
  emit screen.cards()->clicked(screen.cards()->model()->index(0, 0));
  EXPECT_EQ(vm.presentedFindingID(), std::optional<std::string>(vm.findings().front().id));

  screen.setSeverityFilter(RiskLevel::critical);
  EXPECT_EQ(screen.cards()->model()->rowCount(), 500);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// A snapshot that changes one drawn field of one finding redraws that card
// alone and shows the new value; an identical snapshot redraws nothing.
TEST(FindingsScreen, AChangedDrawnFieldRedrawsItsCardOnly) {
  const std::vector<std::pair<const char*, std::function<void(SecurityFinding&)>>> changes = {
      {"title", [](SecurityFinding& f) { f.title += "!"; }},
      {"summary", [](SecurityFinding& f) { f.summary += "!"; }},
      {"severity", [](SecurityFinding& f) { f.severity = RiskLevel::critical; }},
      {"detectedAt", [](SecurityFinding& f) { f.detectedAt += std::chrono::seconds(1); }},
      {"ruleID", [](SecurityFinding& f) { f.ruleID += "X"; }},
      {"recommendation", [](SecurityFinding& f) { f.recommendation = "Look again."; }},
      {"subject", [](SecurityFinding& f) { f.subject = "/tmp/x"; }},
      {"application", [](SecurityFinding& f) { f.application.name = "other"; }},
  };
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    auto fixture = ui::testing::makeUiFixture();
    DashboardViewModel& vm = *fixture->viewModel;
    auto snapshot = withFindings(50);
    snapshot.findings[20].severity = RiskLevel::low;
    vm.applySnapshot(snapshot);
    FindingsScreen screen(vm);
    screen.resize(1000, 800);
    screen.refreshNow();
    QAbstractItemModel* model = screen.cards()->model();
    QSignalSpy redrawn(model, &QAbstractItemModel::dataChanged);

    vm.applySnapshot(snapshot);
    screen.refreshNow();
    EXPECT_EQ(redrawn.size(), 0);

    change(snapshot.findings[20]);
    vm.applySnapshot(snapshot);
    screen.refreshNow();
    ASSERT_EQ(redrawn.size(), 1);
    EXPECT_EQ(redrawn[0][0].toModelIndex().row(), 20);
    EXPECT_EQ(redrawn[0][1].toModelIndex().row(), 20);
    const auto* cards = static_cast<ui::KeyedListModel<FindingCardPtr>*>(model);
    EXPECT_TRUE((*cards->item(20))->finding == snapshot.findings[20]);
  }
}

TEST(FindingsScreen, ChosenLevelWithoutFindingsShowsTheEmptyCard) {
  auto fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  auto snapshot = withFindings(1);  // one low finding
  vm.applySnapshot(snapshot);
  FindingsScreen screen(vm);
  screen.setSeverityFilter(RiskLevel::high);
  EXPECT_EQ(screen.cards()->model()->rowCount(), 0);
  auto* empty = screen.findChild<QWidget*>("findings.empty");
  ASSERT_NE(empty, nullptr);
  bool found = false;
  for (auto* label : empty->findChildren<QLabel*>()) found = found || label->text() == "这个等级没有发现";
  EXPECT_TRUE(found);
  screen.setSeverityFilter(std::nullopt);
  EXPECT_EQ(screen.cards()->model()->rowCount(), 1);
}

}  // namespace
}  // namespace nolt_app::risk
