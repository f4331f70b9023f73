// The findings screen offscreen: cards are painted rows, opening one names it.
#include "app/ui/risk/findings_screen.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <set>

#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::risk {
namespace {

// Ids count up from finding-0 and levels repeat every four findings, so 2000 findings hold exactly
// 500 of each. The tests below rely on both.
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
  // The other language is set again at the end, because a later test compares Chinese label text.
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
  // The limit leaves room for the screen's fixed widgets, yet lies far below the 2000 that even
  // one widget per card would bring.
  EXPECT_LT(screen.findChildren<QWidget*>().size(), 120);  // no widget per card

  const QRect first = screen.cards()->visualRect(screen.cards()->model()->index(0, 0));
  ASSERT_TRUE(first.isValid());
  // Emits the list's own signal, so the test covers the connection to openRow without depending on
  // where a mouse click would land.
  emit screen.cards()->clicked(screen.cards()->model()->index(0, 0));
  EXPECT_EQ(vm.presentedFindingID(), std::optional<std::string>(vm.findings().front().id));

  screen.setSeverityFilter(RiskLevel::critical);
  EXPECT_EQ(screen.cards()->model()->rowCount(), 500);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  // Returning false lets every event go on to its widget, so counting does not change what is
  // painted.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(FindingsScreen, CoverageAndCardsShareOneScrollViewAndRestWhenIdle) {
  auto fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  vm.applySnapshot(withFindings(40));
  FindingsScreen screen(vm);
  screen.resize(1000, 700);
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  screen.refreshNow();
  // Gives the first layout and paint time to finish; the counter is installed only after that and
  // sees none of it.
  QTest::qWait(100);
  auto* scroll = screen.findChild<QScrollArea*>("findings.scroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the one scroll view scrolls";
  EXPECT_FALSE(screen.cards()->verticalScrollBar()->isVisible()) << "the cards have no scroll bar of their own";
  EXPECT_EQ(screen.cards()->height(), screen.cards()->contentsRect().height());
  // 40 cards of at least 100 pixels each. A list that had kept a height of its own and scrolled
  // inside it would fall short of 4000.
  EXPECT_GE(screen.cards()->height(), 40 * 100) << "as high as all its cards";

  PaintCounter counter;
  screen.cards()->viewport()->installEventFilter(&counter);
  scroll->viewport()->installEventFilter(&counter);
  // Half a second with the event loop running, so a timer or a layout loop that keeps repainting
  // would show up in the count.
  QTest::qWait(500);
  EXPECT_EQ(counter.paints, 0) << "nothing changed, nothing paints";
}

// A snapshot that changes one drawn field of one finding redraws that card
// alone and shows the new value; an identical snapshot redraws nothing.
TEST(FindingsScreen, AChangedDrawnFieldRedrawsItsCardOnly) {
  // Each entry changes exactly one field that the card draws. A field newly drawn by the card
  // belongs here as well as in drawsSameCard.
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
    // A new fixture and screen for each field, so that no change carries over into the next case.
    auto fixture = ui::testing::makeUiFixture();
    DashboardViewModel& vm = *fixture->viewModel;
    auto snapshot = withFindings(50);
    // Makes sure the later switch to critical is a real change, whatever level the helper gives
    // this finding.
    snapshot.findings[20].severity = RiskLevel::low;
    vm.applySnapshot(snapshot);
    FindingsScreen screen(vm);
    screen.resize(1000, 800);
    screen.refreshNow();
    QAbstractItemModel* model = screen.cards()->model();
    QSignalSpy redrawn(model, &QAbstractItemModel::dataChanged);

    // Lands the same content a second time. This is the control: the one signal expected below
    // must then come from the change.
    vm.applySnapshot(snapshot);
    screen.refreshNow();
    EXPECT_EQ(redrawn.size(), 0);

    change(snapshot.findings[20]);
    vm.applySnapshot(snapshot);
    screen.refreshNow();
    ASSERT_EQ(redrawn.size(), 1);
    // Both ends of the reported range are row 20, so no neighbour is redrawn along with it.
    EXPECT_EQ(redrawn[0][0].toModelIndex().row(), 20);
    EXPECT_EQ(redrawn[0][1].toModelIndex().row(), 20);
    const auto* cards = static_cast<ui::KeyedListModel<FindingCardPtr>*>(model);
    // Compares the whole finding, not just the changed field: a changed card is made anew from the
    // incoming finding.
    EXPECT_TRUE((*cards->item(20))->finding == snapshot.findings[20]);
  }
}

// The screen over a view model that landed `count` findings; `land` lands the snapshot as it stands.
struct ShownFindings {
  // land() runs in the constructor's body, when all members exist, the screen included.
  explicit ShownFindings(int count) : snapshot(withFindings(count)) { land(); }
  void land() {
    vm.applySnapshot(snapshot);
    screen.refreshNow();
  }
  const ui::KeyedListModel<FindingCardPtr>& cards() const {
    return *static_cast<ui::KeyedListModel<FindingCardPtr>*>(screen.cards()->model());
  }
  // Declaration order matters: `vm` refers into the fixture and the screen is built on `vm`.
  // Destruction runs the other way, so the screen is gone before the fixture.
  std::unique_ptr<ui::testing::UiFixture> fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  CoreSnapshotProjection snapshot;
  FindingsScreen screen{vm};
};

// A change the card does not draw keeps the card and redraws nothing.
TEST(FindingsScreen, AChangeNoCardDrawsKeepsTheCard) {
  ShownFindings shown(30);
  // The address serves as the card's identity. Equal content in a newly made card would not be
  // enough to pass.
  const FindingCard* before = shown.cards().item(7)->get();
  QSignalSpy redrawn(shown.screen.cards()->model(), &QAbstractItemModel::dataChanged);
  // Evidence and connection count are part of the finding but not of the drawn card, so the
  // finding differs while drawsSameCard still holds.
  shown.snapshot.findings[7].evidence.push_back("one more connection");
  shown.snapshot.findings[7].connectionCount += 1;
  shown.land();
  EXPECT_EQ(redrawn.size(), 0);
  EXPECT_EQ(shown.cards().item(7)->get(), before);
}

// Whatever a snapshot does to the list, the cards end up as the findings in
// order, each drawing its finding, and only the new and changed ones redraw.
TEST(FindingsScreen, CardsFollowEveryKindOfSnapshot) {
  // The steps build on each other: every change works on the list the step before it left behind,
  // so positions and ids drift apart.
  struct Step {
    const char* name;
    std::function<void(std::vector<SecurityFinding>&)> change;
    std::optional<RiskLevel> filter;
    std::set<std::string> redrawn;  // ids
  };
  auto fresh = [](const std::string& id, RiskLevel level) {
    SecurityFinding f;
    f.id = id;
    f.severity = level;
    f.title = "New " + id;
    f.summary = "Arrived later";
    return f;
  };
  const std::vector<Step> steps = {
      {"identical", [](auto&) {}, std::nullopt, {}},
      {"two leave in front, one arrives at the end",
       [&](auto& list) {
         // From here on positions are two behind the ids: list[10] is finding-12 and list[4] is
         // finding-6, which is why those ids are expected below.
         list.erase(list.begin(), list.begin() + 2);
         list.push_back(fresh("late", RiskLevel::low));
       },
       std::nullopt,
       {"late"}},
      {"one arrives inside, one changes its summary",
       [&](auto& list) {
         // Inserted at 40, behind the changed position 10, so it does not shift that one. After
         // the first hundred entries leave, list[0] is finding-101 and list[1] is finding-102.
         list.insert(list.begin() + 40, fresh("inside", RiskLevel::high));
         list[10].summary = "Said otherwise";
       },
       std::nullopt,
       {"inside", "finding-12"}},
      {"one changes its level",
       [](auto& list) { list[4].severity = RiskLevel::critical; },
       std::nullopt,
       {"finding-6"}},
      {"the first hundred leave", [](auto& list) { list.erase(list.begin(), list.begin() + 100); }, std::nullopt, {}},
      {"a level chosen, one changes", [](auto& list) { list[1].title = "Renamed"; }, RiskLevel::high, {"finding-102"}},
      {"back to all, one moves to the end",
       [](auto& list) { std::rotate(list.begin(), list.begin() + 1, list.end()); },
       std::nullopt,
       {}},
  };
  ShownFindings shown(300);
  const auto& cards = shown.cards();
  // Checks the model's signals and indexes during every step and aborts on the first
  // inconsistency, which row counts alone would not reveal.
  QAbstractItemModelTester tester(shown.screen.cards()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(shown.snapshot.findings);
    // Choosing the level refreshes the rows with the old findings. It happens before the indexes
    // are held and the spy is attached, so only the landed snapshot is measured.
    if (shown.screen.severityFilter() != step.filter) shown.screen.setSeverityFilter(step.filter);
    // Persistent indexes follow their rows through inserts, removals and moves, and turn invalid
    // when their row is removed.
    std::vector<std::pair<QPersistentModelIndex, std::string>> held;
    for (int row = 0; row < cards.rowCount(); ++row)
      held.emplace_back(cards.index(row), (*cards.item(row))->finding.id);
    QSignalSpy redrawn(shown.screen.cards()->model(), &QAbstractItemModel::dataChanged);
    shown.land();
    // The expected list comes from a plain filter over the view model, independent of the matching
    // that is under test.
    const auto expected = filteredFindings(shown.vm.findings(), step.filter);
    ASSERT_EQ(cards.rowCount(), static_cast<int>(expected.size()));
    std::set<std::string> stayed;
    for (int row = 0; row < cards.rowCount(); ++row) {
      const FindingCard& card = **cards.item(row);
      ASSERT_TRUE(drawsSameCard(card.finding, expected[static_cast<std::size_t>(row)])) << row;
      EXPECT_EQ(card.key, QString::fromStdString(card.finding.id));
      stayed.insert(card.finding.id);
    }
    for (const auto& [index, id] : held) {  // a row stays with its finding: hover and focus stay put
      // Checked in both directions: an index stays valid exactly when its finding is still shown.
      // A row removed and inserted again, instead of moved, would fail here.
      ASSERT_EQ(index.isValid(), stayed.contains(id)) << id;
      if (index.isValid()) {
        EXPECT_EQ((*cards.item(index.row()))->finding.id, id);
      }
    }
    std::set<std::string> ids;
    for (const auto& signal : redrawn) {
      // One signal may cover several rows, so the whole range is turned into ids, both ends
      // included.
      for (int row = signal[0].toModelIndex().row(); row <= signal[1].toModelIndex().row(); ++row)
        ids.insert((*cards.item(row))->finding.id);
    }
    // Newly arrived findings count as redrawn too, which is why "late" and "inside" are in the
    // expected sets. A finding that only moved must not appear.
    EXPECT_EQ(ids, step.redrawn);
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
  // Looks for the text about the chosen level, which differs from the one for having no findings
  // at all; the view model does hold one here.
  for (auto* label : empty->findChildren<QLabel*>()) found = found || label->text() == "这个等级没有发现";
  EXPECT_TRUE(found);
  // Clearing the level brings the card back without a new snapshot, as the view model kept the
  // finding throughout.
  screen.setSeverityFilter(std::nullopt);
  EXPECT_EQ(screen.cards()->model()->rowCount(), 1);
}

}  // namespace
}  // namespace nolt_app::risk
