// The rules and decisions screens and the first-connection views offscreen,
// against the view model's fakes.
#include <gtest/gtest.h>

#include <set>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/ui/risk/connection_prompts.h"
#include "app/ui/risk/decision_rows.h"
#include "app/ui/risk/decisions_screen.h"
#include "app/ui/risk/risk_widgets.h"
#include "app/ui/risk/rules_screen.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::risk {
namespace {

using nolt_app::testing::FakeCoreClient;
using nolt_app::testing::ViewModelHarness;
using RuleUpdate = FakeCoreClient::RuleUpdate;

// Takes a QString because row names are put together at run time from a rule or request id. Null
// means a missing name or a widget of another type, and is reported without stopping the test.
template <typename T = QWidget>
T* child(QWidget* root, const QString& name) {
  T* found = dynamic_cast<T*>(root->findChild<QWidget*>(name));
  EXPECT_NE(found, nullptr) << name.toStdString();
  return found;
}

// The screens put off some of their redrawing to a later turn of the event loop, so the tests let
// a few turns pass before looking for new or removed rows.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Reads labels and buttons that would show with root. Rows that a list view paints itself have no
// labels, so their texts do not appear here and need a check of their own.
QStringList shownTexts(QWidget* root) {
  QStringList texts;
  for (auto* label : root->findChildren<QLabel*>())
    if (label->isVisibleTo(root)) texts << label->text();
  for (auto* button : root->findChildren<QAbstractButton*>())
    if (button->isVisibleTo(root)) texts << button->text() << button->toolTip();
  return texts;
}

// Compares whole texts, not parts of them: a label that merely contains the text does not count.
bool showsText(QWidget* root, const QString& text) { return shownTexts(root).contains(text); }

void expectNoHan(QWidget* root) {
  static const QRegularExpression han("\\p{Han}");
  for (const QString& text : shownTexts(root)) EXPECT_FALSE(text.contains(han)) << text.toStdString();
}

// ---- Keyed rows ----

TEST(KeyedRows, OnlyTheRowsNamedChangedAreReportedChanged) {
  // The key is the part before "=", so "c=1" and "c=2" are the same row with two values, while
  // "d=1" is a new row.
  ui::KeyedListModel<QString> model([](const QString& s) { return s.section('=', 0, 0); });
  model.setItems({"a=1", "b=1", "c=1"});
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // The list of changed rows uses positions in the new list: c has moved up to row 1 because a has
  // left.
  model.setItems({"b=1", "c=2", "d=1"}, {1});  // a leaves, c changes, d arrives
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(*model.item(1), "c=2");
  ASSERT_EQ(changed.size(), 1);
  // Entries 0 and 1 of the signal are the first and last changed index. Both being row 1 means
  // that b, which is merely continued, is not redrawn.
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
  changed.clear();
  // The single signal now reaches to row 2, the end of the list, although no value differs.
  model.setItems({"b=1", "c=2", "d=1"});  // without the list every row counts as changed
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
}

// Every update keeps rowOf and persistent indexes on their keys: rows
// shifted by removals in front, appended ones, reordered and re-added ones.
TEST(KeyedRows, RowsFollowTheirKeysThroughEveryKindOfUpdate) {
  // Each step is applied on top of the one before, so every transition starts from whatever
  // bookkeeping the earlier ones left behind.
  const std::vector<std::vector<QString>> steps = {
      {"a", "b", "c", "d", "e"},
      {"c", "d", "e", "f"},                           // two leave in front, one arrives
      {"c", "e", "f", "g", "h"},                      // one leaves inside, two arrive
      {"b", "c", "x", "e", "f", "y", "g", "h", "z"},  // arrivals in front, inside and at the end
      {"h", "c", "g", "e", "f"},                      // reordered
      {"h", "c", "a", "e"},                           // a comes back, two leave
      {"x", "y"},                                     // all new
      {},
      {"b", "a"},
      {"b", "b", "a"},  // a repeated key is a row of its own
      {"a", "b"},
  };
  ui::KeyedListModel<QString> model([](const QString& s) { return s; });
  // Watches the model's signals against its contents throughout and aborts at the first breach of
  // the item model rules, such as a row count that does not fit the announced removals.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<QString> before;
  for (const auto& step : steps) {
    // Persistent indexes are taken before each update so that the model has to carry them over.
    // From the first step to the second, the one on c must go from row 2 to row 0, and the one on
    // a must become invalid.
    std::vector<QPersistentModelIndex> held;
    for (int row = 0; row < model.rowCount(); ++row) held.emplace_back(model.index(row));
    model.setItems(step);
    ASSERT_EQ(model.rowCount(), static_cast<int>(step.size()));
    // With a repeated key, one key stands for several rows, so neither rowOf nor the expected
    // place of an index is a single answer. Those comparisons are skipped, while the values are
    // still compared row by row.
    const bool repeats = std::set<QString>(step.begin(), step.end()).size() != step.size();
    for (int row = 0; row < static_cast<int>(step.size()); ++row) {
      EXPECT_EQ(*model.item(row), step[static_cast<std::size_t>(row)]);
      if (!repeats) {
        EXPECT_EQ(model.rowOf(step[static_cast<std::size_t>(row)]), row);
      }
    }
    // The same question for the previous list, because its held indexes cannot be told apart by
    // key either.
    const bool repeated = std::set<QString>(before.begin(), before.end()).size() != before.size();
    for (std::size_t i = 0; i < before.size() && !repeats && !repeated; ++i) {
      const auto at = std::find(step.begin(), step.end(), before[i]);
      // A key that has left must give -1 from rowOf, and its held index must have turned invalid.
      const int expected = at == step.end() ? -1 : static_cast<int>(at - step.begin());
      EXPECT_EQ(model.rowOf(before[i]), expected) << before[i].toStdString();
      EXPECT_EQ(held[i].isValid() ? held[i].row() : -1, expected) << before[i].toStdString();
    }
    before = step;
  }
}

// A replaced list resets the model; the next keyed update matches its rows
// by key as after any other update.
TEST(KeyedRows, AReplacedListIsMatchedByKeyAtTheNextUpdate) {
  ui::KeyedListModel<QString> model([](const QString& s) { return s; });
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setItems({"a", "b", "c"});
  // Counts resets from here on: one for each replaceItems, and none for the setItems that follows.
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  // The function gets the model's rows to change in place, so the model cannot know which rows
  // continued and resets instead. The keys must be looked up anew afterwards: a is gone and e is
  // at row 2.
  model.replaceItems([](std::vector<QString>& rows) { rows = {"c", "d", "e", "d"}; });
  EXPECT_EQ(reset.size(), 1);
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(*model.item(1), "d");
  EXPECT_EQ(model.rowOf("a"), -1);
  EXPECT_EQ(model.rowOf("e"), 2);
  EXPECT_EQ(model.rowOf("d"), 3);  // a repeated key names its last row
  model.replaceItems([](std::vector<QString>& rows) { rows = {"x", "c", "d", "e"}; });
  // Taken after the second replacement, because a reset invalidates persistent indexes. Row 3 is
  // e.
  const QPersistentModelIndex e(model.index(3));
  model.setItems({"d", "e", "f"});
  ASSERT_EQ(model.rowCount(), 3);
  // The update after a reset still finds e by its key: with x and c gone it follows d, at row 1.
  EXPECT_EQ(e.row(), 1);
  EXPECT_EQ(model.rowOf("f"), 2);
  EXPECT_EQ(model.rowOf("x"), -1);
  // Still the two resets of the replacements, so the keyed update went through as removals and
  // insertions.
  EXPECT_EQ(reset.size(), 2);
}

// Rows matched by the caller: continued rows keep their value (moved, not
// copied) and their persistent indexes; only rows given a value redraw; the
// order changes by a layout change only when the kept order or the place of
// new rows asks for one.
TEST(KeyedRows, RowsMatchedByTheCallerKeepTheirValuesAndIndexes) {
  struct Case {
    const char* name;
    // For each row of the result, the old row it continues, or -1 for a new one. {1, 2, 3, -1}
    // drops old row 0, keeps the other three and adds one at the end.
    std::vector<int> from;
    // Pairs of a row in the result and its value, in ascending order. A new row needs one, and a
    // continued row has one when its value changes.
    std::vector<std::pair<int, QString>> values;
    std::vector<QString> result;
    // Whether this case has to announce a layout change. Among these cases that is the one where
    // the continued rows come in another order.
    bool layout;
  };
  const std::vector<Case> cases = {
      {"unchanged", {0, 1, 2, 3}, {}, {"a=1", "b=1", "c=1", "d=1"}, false},
      {"one value replaced", {0, 1, 2, 3}, {{2, "c=2"}}, {"a=1", "b=1", "c=2", "d=1"}, false},
      {"front leaves, one added at the end", {1, 2, 3, -1}, {{3, "e=1"}}, {"b=1", "c=1", "d=1", "e=1"}, false},
      {"one added inside", {0, -1, 1, 2, 3}, {{1, "x=1"}}, {"a=1", "x=1", "b=1", "c=1", "d=1"}, false},
      {"added in front and inside, one leaves",
       {-1, -1, 0, -1, 2, 3},
       {{0, "y=1"}, {1, "z=1"}, {3, "x=1"}},
       {"y=1", "z=1", "a=1", "x=1", "c=1", "d=1"},
       false},
      {"reordered", {3, 0, 1}, {{1, "a=5"}}, {"d=1", "a=5", "b=1"}, true},
      {"all new", {-1}, {{0, "z=1"}}, {"z=1"}, false},
      {"emptied", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::KeyedListModel<QString> model([](const QString& s) { return s.section('=', 0, 0); });
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setItems({"a=1", "b=1", "c=1", "d=1"});
    std::vector<QPersistentModelIndex> held;
    // One index on each of the four starting rows, so that held[n] follows old row n.
    for (int row = 0; row < 4; ++row) held.emplace_back(model.index(row));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy laidOut(&model, &QAbstractItemModel::layoutChanged);
    ASSERT_TRUE(model.setRows(c.from, c.values));
    ASSERT_EQ(model.items(), c.result);
    for (int row = 0; row < static_cast<int>(c.result.size()); ++row)
      EXPECT_EQ(model.rowOf(c.result[static_cast<std::size_t>(row)].section('=', 0, 0)), row);
    for (std::size_t i = 0; i < c.from.size(); ++i) {
      if (c.from[i] >= 0) {
        // The index on old row from[i] must now be at row i. For {3, 0, 1} the index on d goes to
        // row 0, a to 1 and b to 2, while c, not named, is dropped.
        EXPECT_EQ(held[static_cast<std::size_t>(c.from[i])].row(), static_cast<int>(i));
      }
    }
    // The signals must name the rows given a value, one signal each and in order. New rows count
    // among them, and neighbours such as rows 0 and 1 are not merged into one signal.
    std::vector<int> redrawn;
    for (const auto& signal : changed) redrawn.push_back(signal[0].toModelIndex().row());
    std::vector<int> given;
    for (const auto& [row, value] : c.values) given.push_back(row);
    EXPECT_EQ(redrawn, given);
    EXPECT_EQ(laidOut.size(), c.layout ? 1 : 0);
  }
}

// Rows inserted into the same place again and again use up the room
// between two rows' numbers: rows keep their keys and indexes throughout,
// and no insertion takes a layout change.
TEST(KeyedRows, RowsInsertedAtOnePlaceAgainAndAgainKeepTheirKeys) {
  ui::KeyedListModel<QString> model([](const QString& s) { return s; });
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<QString> list = {"first", "last"};
  model.setItems(list);
  QSignalSpy laidOut(&model, &QAbstractItemModel::layoutChanged);
  // Each round inserts directly after "first", between it and the row inserted last, so the same
  // gap is divided over and over.
  for (int i = 0; i < 40; ++i) {
    std::vector<QPersistentModelIndex> held;
    for (int row = 0; row < model.rowCount(); ++row) held.emplace_back(model.index(row));
    list.insert(list.begin() + 1, QString::number(i));
    model.setItems(list);
    ASSERT_EQ(model.items(), list);
    for (int row = 0; row < static_cast<int>(list.size()); ++row)
      ASSERT_EQ(model.rowOf(list[static_cast<std::size_t>(row)]), row) << i;
    // The first row stays where it is, and each of the others moves down by one.
    for (std::size_t r = 0; r < held.size(); ++r) ASSERT_EQ(held[r].row(), static_cast<int>(r < 1 ? r : r + 1)) << i;
  }
  EXPECT_EQ(laidOut.size(), 0);
}

// New rows scattered all through the list, on either side of the point
// where one layout change takes over from inserting each in place.
TEST(KeyedRows, ScatteredNewRowsLandInPlace) {
  for (int scattered : {8, 60}) {
    SCOPED_TRACE(scattered);
    ui::KeyedListModel<QString> model([](const QString& s) { return s; });
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<QString> list;
    for (int i = 0; i < 100; ++i) list.push_back("old " + QString::number(i));
    model.setItems(list);
    std::vector<QPersistentModelIndex> held;
    for (int row = 0; row < 100; ++row) held.emplace_back(model.index(row));
    // Inserts from the back so that the positions still to come are not shifted. With 8 new rows
    // the spacing is 100 / 8 = 12, giving positions 0, 12, up to 84; with 60 it is 1, giving 0 to
    // 59.
    for (int i = scattered - 1; i >= 0; --i)
      list.insert(list.begin() + i * (100 / scattered), "new " + QString::number(i));
    model.setItems(list);
    ASSERT_EQ(model.items(), list);
    for (int row = 0; row < static_cast<int>(list.size()); ++row)
      EXPECT_EQ(model.rowOf(list[static_cast<std::size_t>(row)]), row);
    for (int old = 0; old < 100; ++old) {
      ASSERT_TRUE(held[static_cast<std::size_t>(old)].isValid());
      // The final list serves as the reference: the row that each held index points to must
      // contain the old value it was taken on.
      EXPECT_EQ(list[static_cast<std::size_t>(held[static_cast<std::size_t>(old)].row())],
                "old " + QString::number(old));
    }
  }
}

// setRows has to check the whole request before it touches a row. A refusal half way through would
// leave views with rows that no longer match the caller's list.
TEST(KeyedRows, RowsTheModelCannotTakeChangeNothing) {
  struct Case {
    const char* name;
    std::vector<int> from;
    std::vector<std::pair<int, QString>> values;
  };
  // Each case breaks a single rule. The last one gives old row 1, whose key is b, a value with key
  // x, which would change the row's key without the model treating it as a new row.
  const std::vector<Case> cases = {
      {"a row twice", {0, 0, 1}, {}},
      {"a row out of range", {0, 3}, {}},
      {"a negative row other than -1", {0, -2}, {{1, "x=1"}}},
      {"a new row without a value", {0, -1}, {}},
      {"a value for a row past the end", {0, 1}, {{2, "x=1"}}},
      {"values out of order", {-1, -1}, {{1, "x=1"}, {0, "y=1"}}},
      {"a continued row's value under another key", {0, 1}, {{1, "x=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::KeyedListModel<QString> model([](const QString& s) { return s.section('=', 0, 0); });
    model.setItems({"a=1", "b=1", "c=1"});
    // No removal and no redraw may have been announced, even for a request whose first rows were
    // fine, as in {0, 3}.
    QSignalSpy any(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    EXPECT_FALSE(model.setRows(c.from, c.values));
    EXPECT_EQ(model.items(), (std::vector<QString>{"a=1", "b=1", "c=1"}));
    EXPECT_EQ(model.rowOf("b"), 1);
    EXPECT_TRUE(any.isEmpty());
    EXPECT_TRUE(changed.isEmpty());
  }
}

// ---- Rules ----

// The rules screen's width in the narrowest window: the window less its sidebar.
constexpr int kNarrowestRulesWidth = 1180 - 232;

struct RulesFixture {
  // Declared first so that it outlives the window and the screen that reads the view model.
  std::unique_ptr<ui::testing::UiFixture> ui = ui::testing::makeUiFixture();
  QWidget window;
  RulesScreen* screen = nullptr;
  RulesFixture() {
    window.resize(1000, 800);
    auto* layout = columnLayout(&window, 0);
    screen = new RulesScreen(*ui->viewModel, &window);
    layout->addWidget(screen);
    window.show();
    // The rows are filled in at a later turn, so without this row() would not find them.
    settle();
  }
  // Looks the row up afresh each time, so a test sees the row that is on screen now rather than
  // one from before a snapshot.
  QWidget* row(const char* id) { return child(screen, QString("rules.row.") + id); }
  std::vector<RuleUpdate>& sent() { return ui->harness.core->ruleUpdates; }
};

// The controls show the state of the last snapshot and nothing else. A click sends a request and
// the control goes back, so what is on screen never runs ahead of what the core has confirmed.
TEST(RulesScreen, SwitchesAskAndSnapBackUntilASnapshotCarriesTheChange) {
  RulesFixture f;
  // NET-INBOUND-001: on, override high, no automatic blocking.
  auto* enabled = child<NoltSwitch>(f.row("NET-INBOUND-001"), "rule.enabled");
  ASSERT_TRUE(enabled->isOn());
  QTest::mouseClick(enabled, Qt::LeftButton);
  ASSERT_EQ(f.sent().size(), 1u);
  // A rule update carries the rule's whole setting: id, enabled, severity override and automatic
  // blocking. Switching off must therefore repeat the override and the flag, or they would be
  // lost.
  EXPECT_EQ(f.sent()[0], (RuleUpdate{"NET-INBOUND-001", false, RiskLevel::high, false}))
      << "off keeps override and flag";
  EXPECT_TRUE(child<NoltSwitch>(f.row("NET-INBOUND-001"), "rule.enabled")->isOn()) << "until a snapshot says so";

  auto* picker = child<QComboBox>(f.row("NET-INBOUND-001"), "rule.severity");
  EXPECT_EQ(picker->currentText(), "高");
  // Raised by hand, as when a person picks the first entry. It takes the override away, so the
  // update has no severity.
  emit picker->activated(0);  // 按证据
  ASSERT_EQ(f.sent().size(), 2u);
  // Enabled is true again although the switch was just clicked off: the update is built from the
  // rule in the last snapshot, which the first request has not changed yet.
  EXPECT_EQ(f.sent()[1], (RuleUpdate{"NET-INBOUND-001", true, std::nullopt, false}));
  EXPECT_EQ(picker->currentText(), "高");

  // Turning automatic blocking off goes at once.
  QTest::mouseClick(child<NoltSwitch>(f.row("APP-PATH-001"), "rule.autoBlock"), Qt::LeftButton);
  ASSERT_EQ(f.sent().size(), 3u);
  EXPECT_EQ(f.sent()[2], (RuleUpdate{"APP-PATH-001", true, std::nullopt, false}));

  // A snapshot that carries a change redraws the row.
  auto snapshot = ui::testing::fixtureSnapshot();
  // Rule 1 of the fixture is NET-INBOUND-001.
  snapshot.rules[1].state = DetectionRule::Disabled{};
  f.ui->viewModel->applySnapshot(snapshot);
  settle();
  QWidget* off = f.row("NET-INBOUND-001");
  EXPECT_FALSE(child<NoltSwitch>(off, "rule.enabled")->isOn());
  // With the rule off, severity and automatic blocking have no effect and are disabled. The
  // enabled switch must stay usable, or the rule could not be turned on again.
  EXPECT_FALSE(child<QComboBox>(off, "rule.severity")->isEnabled());
  EXPECT_FALSE(child<NoltSwitch>(off, "rule.autoBlock")->isEnabled());
  EXPECT_TRUE(child<NoltSwitch>(off, "rule.enabled")->isEnabled());
}

// The darkest grey of a widget as its row draws it, effects of its groups included.
int darkestGrey(QWidget* row, QWidget* inside) {
  // Grabs the row instead of the widget alone, because an effect set on a group around the widget
  // is drawn by that group and would be missing from the widget's own picture.
  const QImage image = row->grab().toImage();
  const QRect rect(inside->mapTo(row, QPoint(0, 0)), inside->size());
  int darkest = 255;
  // The bounds are inclusive, since QRect's bottom() and right() name the last pixel inside.
  // Widget positions are used as image pixels, which holds at a device pixel ratio of 1.
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest;
}

TEST(RulesScreen, EverySwitchIsWholeAtTheNarrowestWindow) {
  // Both languages are tried because the length of the texts beside the switches decides how much
  // width is left for them.
  for (const UILanguage language : {UILanguage::english, UILanguage::simplifiedChinese}) {
    setCurrentUILanguage(language);
    RulesFixture f;
    // The screen's width in the narrowest window the shell allows.
    f.window.resize(kNarrowestRulesWidth, 800);
    settle();
    const QWidget* viewport = f.screen->findChild<QScrollArea*>()->viewport();
    const auto switches = f.screen->findChildren<NoltSwitch*>();
    // Guards against a loop over nothing: with no switches found, the checks below would pass
    // without testing any.
    ASSERT_GE(switches.size(), 14);
    for (const NoltSwitch* s : switches) {
      // The switch's rectangle in the coordinates of the viewport, the part of the page that
      // shows. Past its right edge a switch would be cut off.
      const QRect shown(s->mapTo(viewport, QPoint(0, 0)), s->size());
      EXPECT_LE(shown.right(), viewport->rect().right()) << s->objectName().toStdString();
      EXPECT_GE(shown.left(), 0) << s->objectName().toStdString();
    }
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST(RulesScreen, ATurnedOffRulesPickerIsDrawnDisabled) {
  RulesFixture f;
  QWidget* on = f.row("NET-INBOUND-001");
  // This rule is off in the fixture, so the two rows differ in what is tested here without a
  // change being sent first.
  QWidget* off = f.row("NET-PORT-001");
  auto* onPicker = child<QComboBox>(on, "rule.severity");
  auto* offPicker = child<QComboBox>(off, "rule.severity");
  ASSERT_TRUE(onPicker->isEnabled());
  ASSERT_FALSE(offPicker->isEnabled());
  // Its text is dimmed well away from the enabled picker's near-black.
  EXPECT_GT(darkestGrey(off, offPicker), darkestGrey(on, onPicker) + 60);
}

// Turning automatic blocking on can cut connections without a further question, so it asks first,
// unlike turning it off, which is sent at once.
TEST(RulesScreen, AutomaticBlockingOnAsksFirstInTheActiveDialog) {
  RulesFixture f;
  QTest::mouseClick(child<NoltSwitch>(f.row("NET-INBOUND-001"), "rule.autoBlock"), Qt::LeftButton);
  QMessageBox* box = f.screen->autoBlockConfirmation();
  ASSERT_NE(box, nullptr);
  // The box must be the active modal widget, otherwise clicks would still reach the screen behind
  // it.
  EXPECT_EQ(QApplication::activeModalWidget(), box);
  EXPECT_TRUE(f.sent().empty()) << "the dialog only";
  EXPECT_EQ(box->text(), QString::fromStdString("开启“" + f.ui->viewModel->rules()[1].title + "”的自动阻断？"));
  QTest::mouseClick(child<QPushButton>(box, "rules.autoBlockCancel"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.screen->autoBlockConfirmation(), nullptr);

  // Goes through the method this time, which must ask in the same way as the switch does.
  // Confirming sends the flag along with the rule's present state and its override.
  f.screen->setAutoBlock("NET-INBOUND-001", true);
  QTest::mouseClick(child<QPushButton>(f.screen->autoBlockConfirmation(), "rules.autoBlockConfirm"), Qt::LeftButton);
  ASSERT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(f.sent()[0], (RuleUpdate{"NET-INBOUND-001", true, RiskLevel::high, true}));
}

TEST(RulesScreen, EmptyStatesAndSearch) {
  RulesFixture f;
  f.screen->search()->setText("persist");
  settle();  // new rows show at the next turn
  EXPECT_TRUE(f.row("PERSIST-LAUNCHD-001")->isVisibleTo(f.screen));
  EXPECT_EQ(f.screen->findChild<QWidget*>("rules.row.APP-PATH-001"), nullptr);
  // The search does not look into summaries, so this word finds nothing and the no-match note
  // takes the place of the list.
  f.screen->search()->setText("LaunchDaemon");  // only in a summary
  EXPECT_TRUE(child(f.screen, "rules.noMatch")->isVisibleTo(f.screen));
  EXPECT_FALSE(child(f.screen, "rules.list")->isVisibleTo(f.screen));

  // The search text is still set. Having no rules at all must win over having no match, since
  // changing the search would not bring any back.
  auto snapshot = ui::testing::fixtureSnapshot();
  snapshot.rules.clear();
  f.ui->viewModel->applySnapshot(snapshot);
  f.screen->refreshNow();
  EXPECT_TRUE(child(f.screen, "rules.unavailable")->isVisibleTo(f.screen)) << "even with a search";
  EXPECT_FALSE(child(f.screen, "rules.noMatch")->isVisibleTo(f.screen));
  EXPECT_TRUE(showsText(f.screen, "规则不可用"));
}

TEST(RulesScreen, WithoutACoreAChangeShowsTheErrorAndChangesNothing) {
  ViewModelHarness harness;
  DashboardViewModel& vm = harness.make(false);
  // There is no core to fetch a snapshot, so it is applied by hand to give the screen rules to
  // show.
  vm.applySnapshot(ui::testing::fixtureSnapshot());
  RulesScreen screen(vm);
  QTest::mouseClick(child<NoltSwitch>(child(&screen, "rules.row.APP-PATH-001"), "rule.enabled"), Qt::LeftButton);
  settle();
  EXPECT_EQ(vm.ruleUpdateError(), std::optional<std::string>("本地 Nolt Core 不可用。"));
  EXPECT_TRUE(child(&screen, "rules.error")->isVisibleTo(&screen));
  // The switch was clicked, but the rule in the view model must not have changed, as the request
  // went nowhere.
  EXPECT_TRUE(isRuleEnabled(vm.rules()[0]));
}

// ---- Decisions ----

struct DecisionsFixture {
  std::unique_ptr<ui::testing::UiFixture> ui = ui::testing::makeUiFixture();
  QWidget window;
  BlockedProgramsView* screen = nullptr;
  explicit DecisionsFixture(bool report = true) {
    // Received before the screen is built, so the screen starts out with a report. The argument
    // false gives one without waiting connections.
    if (report) ui->viewModel->receiveEnforcementReport(ui::testing::fixtureReport(false));
    window.resize(1000, 800);
    auto* layout = columnLayout(&window, 0);
    screen = new BlockedProgramsView(*ui->viewModel, &window);
    layout->addWidget(screen);
    window.show();
    settle();
  }
  // The button in a row is painted and not a widget, so it cannot be found by name. The click goes
  // to the view's viewport, at the middle of the rectangle where the view draws that row's button.
  void clickButton(DecisionListView* view, int row) {
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->buttonRect(row).center());
  }
};

// The page's transparent background is its own: a stylesheet that reached
// the scroll bar drew its track as a dither of two colours.
TEST(RulesScreen, ThePagesScrollBarTrackIsOneColour) {
  // Appearance and palette belong to the whole application. They are set before the screen is
  // built and put back after the inner block has destroyed it, so that later tests run in light.
  ui::setCurrentAppearance(ui::Appearance::dark);
  ui::applyDesignPalette(ui::Appearance::dark);
  {
    RulesFixture f;
    auto* bar = f.screen->findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    const QImage track = bar->grab().toImage();
    const int x = track.width() / 2;
    std::set<QRgb> colours;
    // Below the handle's reach at the top, above the bottom arrow.
    for (int y = track.height() * 3 / 4; y < track.height() * 3 / 4 + 8; ++y) colours.insert(track.pixel(x, y));
    EXPECT_EQ(colours.size(), 1u);
  }
  ui::setCurrentAppearance(ui::Appearance::light);
  ui::applyDesignPalette(ui::Appearance::light);
}

TEST(DecisionsScreen, UnblockAsksFirstAndClearsTheErrorAtOnce) {
  DecisionsFixture f;
  auto& core = *f.ui->harness.core;
  DecisionListView* view = f.screen->blockedList()->view();
  ASSERT_EQ(view->model()->rowCount(), 2);
  // The list grows to hold its rows and leaves scrolling to the page.
  EXPECT_GT(view->height(), 100) << "as tall as its rows";
  f.clickButton(view, 0);
  QMessageBox* box = f.screen->blockedList()->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "允许“curl”重新联网？");
  EXPECT_TRUE(core.blockUpdates.empty()) << "the button alone changes nothing";
  // Planted while the question is open, to show that cancelling leaves an earlier error alone and
  // confirming clears it.
  f.ui->viewModel->setBlockUpdateError(std::string("earlier"));
  QTest::mouseClick(child<QPushButton>(box, "decisions.unblockCancel"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(core.blockUpdates.empty());
  EXPECT_EQ(f.ui->viewModel->blockUpdateError(), std::optional<std::string>("earlier"));

  f.clickButton(view, 0);
  QTest::mouseClick(child<QPushButton>(f.screen->blockedList()->confirmation(), "decisions.unblockConfirm"),
                    Qt::LeftButton);
  ASSERT_EQ(core.blockUpdates.size(), 1u);
  EXPECT_EQ(core.blockUpdates[0].path, "/usr/bin/curl");
  EXPECT_FALSE(core.blockUpdates[0].blocked);
  EXPECT_FALSE(core.blockUpdates[0].scope.has_value());
  // The fake core has not answered, so the error went when the request was sent and not when it
  // succeeded.
  EXPECT_EQ(f.ui->viewModel->blockUpdateError(), std::nullopt) << "cleared before the answer";
}

// Both kinds of trust share one list, but a row's button must send the call for its own kind.
// Mixing them up would take away a rule approval when the person meant to stop trusting a program.
TEST(DecisionsScreen, RevokingABinaryTrustNeverUntrustsARule) {
  DecisionsFixture f;
  auto& core = *f.ui->harness.core;
  DecisionListView* view = f.screen->trustedList()->view();
  ASSERT_EQ(view->model()->rowCount(), 2);
  EXPECT_TRUE(showsText(f.screen, "信任的应用和认可的行为（2）"));
  f.clickButton(view, 0);  // the trusted binary
  ASSERT_EQ(core.binaryUpdates.size(), 1u);
  // No digest means that the trust is withdrawn, whereas giving trust sends the measured one.
  EXPECT_EQ(core.binaryUpdates[0].second, std::nullopt);
  EXPECT_TRUE(core.trustUpdates.empty());
  f.clickButton(view, 1);  // the approved behaviour
  ASSERT_EQ(core.trustUpdates.size(), 1u);
  // False withdraws the approval of this rule. It is the first rule update, so the click on the
  // binary's row did not send one.
  EXPECT_EQ(core.trustUpdates[0], std::make_pair(std::string("NET-INBOUND-001"), false));
}

TEST(DecisionsScreen, StatusNotesFollowTheReport) {
  DecisionsFixture f;
  const QString filterOffWithBlocks = "阻断未生效：网络过滤器已关闭。开始真实采集后才会执行阻断。";
  EXPECT_TRUE(showsText(f.screen, filterOffWithBlocks));
  // The note about child processes shows as long as the report says that ancestry is not
  // available. The report below sets it, and the note must then be removed.
  EXPECT_NE(f.screen->findChild<QWidget*>("decisions.ancestry"), nullptr) << "a scope covers children";
  EXPECT_EQ(f.screen->findChild<QWidget*>("decisions.evicted"), nullptr) << "nothing evicted";
  auto report = ui::testing::fixtureReport(false);
  report.ancestry = true;
  // The number is put into the note, and with zero evicted there is no note at all, as checked
  // above.
  report.evicted = 4;
  f.ui->viewModel->receiveEnforcementReport(report);
  settle();
  EXPECT_EQ(f.screen->findChild<QWidget*>("decisions.ancestry"), nullptr);
  EXPECT_TRUE(showsText(f.screen, "跟踪上限已达到，4 条旧连接已移出，无法请求中断。"));

  auto snapshot = ui::testing::fixtureSnapshot();
  snapshot.blockedPrograms.clear();
  snapshot.trustedBehaviors.clear();
  f.ui->viewModel->applySnapshot(snapshot);
  settle();
  // With nothing blocked the filter note changes its wording: there is no block that fails to
  // work, so it just says what blocking needs.
  EXPECT_TRUE(showsText(f.screen, "网络过滤器已关闭，阻断需要先开始真实采集。"));
  EXPECT_TRUE(child(f.screen, "decisions.noBlocks")->isVisibleTo(f.screen));
  EXPECT_TRUE(child(f.screen, "decisions.noTrust")->isVisibleTo(f.screen));
}

TEST(DecisionsScreen, AThousandBlocksArePaintedRows) {
  DecisionsFixture f;
  auto snapshot = ui::testing::fixtureSnapshot();
  snapshot.blockedPrograms.clear();
  for (int i = 0; i < 1024; ++i) {
    BlockedProgram p;
    p.executablePath = "/opt/app-" + std::to_string(i) + "/bin/tool";
    snapshot.blockedPrograms.push_back(std::move(p));
  }
  // Counted before the large snapshot, so the limit below is about what 1024 rows add. One widget
  // a row would go far past the ten allowed.
  const auto widgetsBefore = f.screen->findChildren<QWidget*>().size();
  f.ui->viewModel->applySnapshot(snapshot);
  // Redraws at once instead of waiting for the next turn, so the row count can be read directly.
  f.screen->refreshNow();
  EXPECT_EQ(f.screen->blockedList()->view()->model()->rowCount(), 1024);
  EXPECT_LT(f.screen->findChildren<QWidget*>().size(), widgetsBefore + 10);
}

// ---- Prompts and history ----

TEST(FirstConnectionViews, PromptsAnswerByIdAndHistoryShowsTheLatestTwenty) {
  auto fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  FirstConnectionPrompts prompts(vm);
  NetworkActionHistory history(vm);
  FirstConnectionSettings settings(vm);
  // The three views are built before any report arrives, so this covers their empty state. The
  // report below must then reach them while they exist.
  EXPECT_FALSE(prompts.hasPending()) << "no report";
  EXPECT_TRUE(showsText(&history, "没有网络操作记录。"));
  EXPECT_TRUE(showsText(&history, "这里只显示最近的网络操作记录。"));
  EXPECT_FALSE(child<QAbstractButton>(&history, "decisions.clearHistory")->isEnabled());

  vm.receiveEnforcementReport(ui::testing::fixtureReport(true));
  ASSERT_TRUE(prompts.hasPending());
  EXPECT_EQ(child<QLabel>(&prompts, "prompts.count")->text(), "2");
  // The second request has no program name to show, so the row says that the program is unknown
  // rather than leaving the line empty.
  EXPECT_EQ(child<QLabel>(child(&prompts, "prompts.row.request-2"), "prompts.name")->text(), "未知程序");
  QTest::mouseClick(child<QAbstractButton>(child(&prompts, "prompts.row.request-1"), "prompts.allow"), Qt::LeftButton);
  QTest::mouseClick(child<QAbstractButton>(child(&prompts, "prompts.row.request-2"), "prompts.deny"), Qt::LeftButton);
  auto& controls = fixture->harness.provider->controls;
  ASSERT_EQ(controls.size(), 2u);
  // Each answer names its request by id, so it cannot land on another connection if the order of
  // the rows changes.
  EXPECT_EQ(controls[0].first.allow_request(), "request-1");
  EXPECT_EQ(controls[1].first.deny_request(), "request-2");
  EXPECT_TRUE(child(&prompts, "prompts.row.request-1")) << "rows stay until a report drops them";

  // Counts the row widgets by the start of their names. The report holds more actions than this,
  // and the missing action-21 shows that the cut is made at the oldest end.
  EXPECT_EQ(history.findChildren<QWidget*>(QRegularExpression("^decisions\\.action\\.")).size(), 20);
  EXPECT_EQ(child<QLabel>(&history, "decisions.historyNote")->text(), "最多显示最近 20 条。");
  EXPECT_EQ(history.findChild<QWidget*>("decisions.action.action-21"), nullptr) << "the oldest is left out";
  EXPECT_TRUE(showsText(&settings, "当前有 2 个等待回答的连接，请在弹出的提示中处理。"));
  // Clearing is also a request to the provider: the third control after the two answers.
  QTest::mouseClick(child<QAbstractButton>(&history, "decisions.clearHistory"), Qt::LeftButton);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_TRUE(controls[2].first.clear_history());
}

TEST(RiskScreens, EnglishShowsNoHanCharacter) {
  setCurrentUILanguage(UILanguage::english);
  {
    RulesFixture rules;
    expectNoHan(rules.screen);
    DecisionsFixture decisions;
    // Replaces the fixture's report with one that has waiting connections, so that the prompts
    // below have rows to check.
    decisions.ui->viewModel->receiveEnforcementReport(ui::testing::fixtureReport(true));
    settle();
    expectNoHan(decisions.screen);
    FirstConnectionPrompts prompts(*decisions.ui->viewModel);
    expectNoHan(&prompts);
    // The decision rows are painted, so expectNoHan(), which reads labels and buttons, cannot see
    // them. Their lines are taken from the functions that make up a row's look.
    for (const auto& b : decisions.ui->viewModel->trustedBehaviors())
      for (const auto& line : trustedBehaviourLook(b).lines)
        EXPECT_FALSE(line.text.contains(QRegularExpression("\\p{Han}")));
    for (const auto& p : decisions.ui->viewModel->blockedPrograms())
      for (const auto& line : blockedProgramLook(p, decisions.ui->viewModel->blockedFlowReport(), ui::uiNow()).lines)
        EXPECT_FALSE(line.text.contains(QRegularExpression("\\p{Han}"))) << line.text.toStdString();
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::risk
