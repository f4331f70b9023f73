// The file list's rows: closed at first, opened by their disclosure, and
// kept open, current and scrolled across snapshots by the event's id.
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/files_screen.h"

namespace nolt_app::ui {
namespace {

// Spreads n over the last two bytes, high byte first: 300 becomes 1 and 44. Ids stay distinct up
// to 65,535, enough for the 10,000 events of the largest test.
nolt_shared::Uuid eventId(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x77;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return nolt_shared::Uuid(bytes);
}

// Derives each field from n, so expected texts can be worked out: event 150 has process 4150,
// shown as "4150:2", and a size of 150,000. Larger n means an older event, by one second each.
FileActivity event(int n) {
  FileActivity a;
  a.id = eventId(n);
  a.timestamp = uiNow() - std::chrono::seconds(n);
  a.processID = 4000 + n;
  a.processVersion = 2;
  a.executablePath = "/usr/bin/rsync";
  a.operation = FileOperation::wrote;
  a.path = "/home/user/sync/file-" + std::to_string(n);
  a.fileSize = 1000 * n;
  return a;
}

// The grid's labels, key then value, row by row.
std::vector<QLabel*> gridLabels(const NoltKeyValueGrid& grid) {
  std::vector<QLabel*> labels;
  auto* layout = grid.layout();
  // Items that hold no label are skipped, so line i has its key at 2 * i and its value at 2 * i +
  // 1.
  for (int i = 0; i < layout->count(); ++i)
    if (auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget())) labels.push_back(label);
  return labels;
}

class FilesScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = testing::makeUiFixture();
    screen_ = std::make_unique<FilesScreen>(*fixture_->viewModel);
    screen_->resize(900, 700);
    screen_->show();
    // Lets the shown window finish its layout, because the tests read row rectangles straight
    // away.
    settle();
  }
  void TearDown() override {
    // The screen watches the view model that the fixture owns, so it goes first.
    screen_.reset();
    setCurrentUILanguage(UILanguage::simplifiedChinese);
  }
  void settle() {
    // Handling events can queue work for the harness, and pumping that can post new events, so the
    // two alternate for a few rounds.
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      fixture_->harness.pump();
    }
    // processEvents() leaves deferred deletions waiting. Without this line the grid of a closed
    // row would still be found by openDetails().
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void publish(std::vector<FileActivity> events) {
    // Starts from the standard snapshot and replaces just the events, so the rest of the view
    // model keeps its usual values.
    CoreSnapshotProjection snapshot = testing::fixtureSnapshot();
    snapshot.fileActivities = std::move(events);
    fixture_->viewModel->applySnapshot(std::move(snapshot));
    settle();
  }
  QListView* list() const { return screen_->list(); }
  // Searches the view model's events, whose order the list shows, and gives -1 for an id not
  // present.
  int rowOf(const nolt_shared::Uuid& id) const {
    const auto& events = fixture_->viewModel->fileActivities();
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].id == id) return static_cast<int>(i);
    return -1;
  }
  // In viewport coordinates, so the result changes with scrolling and has to be read again after
  // it.
  QRect rectOf(const nolt_shared::Uuid& id) const { return list()->visualRect(list()->model()->index(rowOf(id), 0)); }
  void clickLabel(const nolt_shared::Uuid& id) {
    // A row outside the viewport cannot be clicked, so it is brought into view and the layout
    // settled before its position is read.
    list()->scrollTo(list()->model()->index(rowOf(id), 0));
    settle();
    // Twelve pixels down is inside the label whatever the fonts: its insets and line gap alone
    // make 2 * 8 + 4 = 20.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rectOf(id).topLeft() + QPoint(200, 12));
    settle();
  }
  // Counts grids by object name across the whole screen, so one left behind by a closed row would
  // show up too.
  std::size_t openDetails() const { return screen_->findChildren<NoltKeyValueGrid*>("files.detail").size(); }

  std::unique_ptr<testing::UiFixture> fixture_;
  std::unique_ptr<FilesScreen> screen_;
};

TEST_F(FilesScreenTest, RowsStartClosedAndTheDisclosureOpensAndClosesThem) {
  const auto& events = fixture_->viewModel->fileActivities();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(openDetails(), 0u);
  const int closedHeight = rectOf(events[0].id).height();
  for (const auto& e : events) EXPECT_EQ(rectOf(e.id).height(), closedHeight);

  // Takes the event with a rename target because it has the optional lines as well.
  const auto renamed =
      std::find_if(events.begin(), events.end(), [](const FileActivity& a) { return a.destinationPath; });
  ASSERT_NE(renamed, events.end());
  const nolt_shared::Uuid id = renamed->id;
  clickLabel(id);
  ASSERT_TRUE(screen_->isExpanded(id));
  NoltKeyValueGrid* grid = screen_->detailOf(id);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(openDetails(), 1u);

  // The lines in their order, values selectable, all but the size monospaced.
  const auto labels = gridLabels(*grid);
  // Five lines with a key and a value each.
  ASSERT_EQ(labels.size(), 10u);
  const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  const struct {
    QString key;
    QString value;
    bool monospaced;
  } expected[] = {
      {"进程实例", QString::number(renamed->processID) + ":1", true},
      {"可执行文件路径", toQString(renamed->executablePath), true},
      {"文件路径", "/home/user/Downloads/report.pdf.part", true},
      {"重命名至", "/home/user/Downloads/report.pdf", true},
      {"文件大小", "2.5 MB", false},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].key.toStdString());
    EXPECT_EQ(labels[2 * i]->text(), expected[i].key);
    // The fixed key width that the screen passes to the grid, kDetailKeyWidth.
    EXPECT_EQ(labels[2 * i]->width(), 96);
    QLabel* value = labels[2 * i + 1];
    EXPECT_EQ(value->text(), expected[i].value);
    EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(value->font().family() == fixed, expected[i].monospaced);
  }

  // The open row makes room for its lines, which sit inside it under the label.
  const QRect row = rectOf(id);
  // Strictly greater, since the insets above and below the grid need room too.
  EXPECT_GT(row.height(), closedHeight + grid->height());
  EXPECT_TRUE(row.contains(grid->geometry()))
      << "row " << row.y() << "+" << row.height() << " grid " << grid->y() << "+" << grid->height();
  // A closed row is the label plus one separator pixel, so closedHeight - 1 is the label and 8 the
  // inset below it.
  EXPECT_GE(grid->y() - row.y(), closedHeight - 1 + 8);
  for (const auto& e : events) {
    if (e.id != id) {
      EXPECT_EQ(rectOf(e.id).height(), closedHeight);
    }
  }

  // A click on the open lines selects text; only the label closes the row.
  QTest::mouseClick(labels[1], Qt::LeftButton);
  settle();
  EXPECT_TRUE(screen_->isExpanded(id));
  clickLabel(id);
  EXPECT_FALSE(screen_->isExpanded(id));
  EXPECT_EQ(screen_->detailOf(id), nullptr);
  EXPECT_EQ(openDetails(), 0u);
  EXPECT_EQ(rectOf(id).height(), closedHeight);
}

TEST_F(FilesScreenTest, TheMonitoringSwitchIsADesignSwitchThatFollowsTheViewModel) {
  auto* toggle = screen_->findChild<NoltSwitch*>("files.switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), "采集文件元数据");
  const bool before = fixture_->viewModel->fileMonitoringEnabled();
  EXPECT_EQ(toggle->isOn(), before);
  toggle->click();
  settle();
  EXPECT_EQ(fixture_->viewModel->fileMonitoringEnabled(), !before);
  EXPECT_EQ(toggle->isOn(), !before);
  // The other direction: a change made in the view model, without a click, has to reach the
  // switch.
  fixture_->viewModel->setFileMonitoringEnabled(before);
  settle();
  EXPECT_EQ(toggle->isOn(), before);
}

TEST_F(FilesScreenTest, KeysOpenAndCloseTheCurrentRow) {
  const nolt_shared::Uuid id = fixture_->viewModel->fileActivities()[1].id;
  list()->setFocus();
  list()->setCurrentIndex(list()->model()->index(1, 0));
  const struct {
    // Each step starts from the state the last one left. The second and fourth press an arrow
    // whose state is already reached, which must change nothing.
    Qt::Key key;
    bool open;
  } steps[] = {{Qt::Key_Space, true}, {Qt::Key_Right, true}, {Qt::Key_Left, false},
               {Qt::Key_Left, false}, {Qt::Key_Right, true}, {Qt::Key_Return, false}};
  for (const auto& step : steps) {
    QTest::keyClick(list(), step.key);
    settle();
    EXPECT_EQ(screen_->isExpanded(id), step.open) << QTest::toString(step.key);
    EXPECT_EQ(screen_->detailOf(id) != nullptr, step.open);
  }
}

TEST_F(FilesScreenTest, OpenRowsCurrentRowAndScrollFollowTheirIdsAcrossSnapshots) {
  std::vector<FileActivity> events;
  for (int n = 1; n <= 300; ++n) events.push_back(event(n));
  publish(events);
  // The open and the current row are different events, so that each has to be tracked by itself.
  const nolt_shared::Uuid open = eventId(150), current = eventId(151), leaving = eventId(40);
  screen_->setExpanded(open, true);
  screen_->setExpanded(leaving, true);
  settle();
  // Two rows open at once: opening one does not close the other.
  EXPECT_EQ(openDetails(), 2u);
  list()->setCurrentIndex(list()->model()->index(rowOf(current), 0));
  list()->scrollTo(list()->model()->index(rowOf(open), 0), QAbstractItemView::PositionAtTop);
  settle();
  const int scrolled = list()->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);

  // A new event in front, an early one gone, the open one's size changed.
  std::vector<FileActivity> next;
  // One event is added and one removed above the open row, so event 150 is at index 149 before and
  // after, while the rows from 0 to 39 hold other events than before.
  next.push_back(event(0));
  for (int n = 1; n <= 300; ++n)
    if (n != 40) next.push_back(event(n));
  // The id stays and the size changes, which shows that an open grid takes on new values.
  std::find_if(next.begin(), next.end(), [&](const FileActivity& a) { return a.id == open; })->fileSize = 7'000'000;
  publish(next);

  EXPECT_TRUE(screen_->isExpanded(open));
  EXPECT_FALSE(screen_->isExpanded(leaving));
  EXPECT_EQ(openDetails(), 1u);
  NoltKeyValueGrid* grid = screen_->detailOf(open);
  ASSERT_NE(grid, nullptr);
  // The size is the last line, so its value is the last label; 7,000,000 bytes read "7.0 MB".
  EXPECT_EQ(gridLabels(*grid).back()->text(), "7.0 MB");
  EXPECT_EQ(gridLabels(*grid)[1]->text(), "4150:2");
  EXPECT_TRUE(rectOf(open).contains(grid->geometry()));
  // The expected row is looked up by id in the new snapshot, not remembered as a number.
  EXPECT_EQ(list()->currentIndex().row(), rowOf(current));
  EXPECT_EQ(list()->verticalScrollBar()->value(), scrolled);

  // Its event gone, the row's state goes with it: back, it starts closed.
  next.erase(std::find_if(next.begin(), next.end(), [&](const FileActivity& a) { return a.id == open; }));
  publish(next);
  EXPECT_FALSE(screen_->isExpanded(open));
  EXPECT_EQ(openDetails(), 0u);
  // The first list still holds the event, so this brings back the very id that was open before.
  publish(events);
  EXPECT_FALSE(screen_->isExpanded(open));
}

TEST_F(FilesScreenTest, TenThousandEventsWithOneOpenMakeOneWidget) {
  std::vector<FileActivity> events;
  for (int n = 0; n < 10'000; ++n) events.push_back(event(n));
  publish(events);
  // Counted before opening, so the comparison below covers just what one open row adds, whatever
  // the viewport already contains.
  const auto before = list()->viewport()->findChildren<QWidget*>().size();
  screen_->setExpanded(eventId(5000), true);
  // Brings the row into view, so that its rectangle and the grid's geometry are both laid out when
  // compared.
  list()->scrollTo(list()->model()->index(5000, 0));
  settle();
  EXPECT_EQ(list()->viewport()->findChildren<QWidget*>().size(), before + 1 + 8);  // the grid, its four keys and values
  EXPECT_EQ(openDetails(), 1u);
  EXPECT_TRUE(rectOf(eventId(5000)).contains(screen_->detailOf(eventId(5000))->geometry()));
}

TEST_F(FilesScreenTest, LongPathsWrapWholeInTheOpenRowAtANarrowWidth) {
  FileActivity deep = event(1);
  // The runs of 300 and 120 letters have no spaces and the first is wider than the screen, so
  // wrapping has to break inside it.
  deep.path = "/home/user/" + std::string(300, 'd') + "/archive/" + std::string(120, 'e') + ".tar";
  publish({deep});
  screen_->resize(560, 600);
  screen_->setExpanded(deep.id, true);
  settle();
  NoltKeyValueGrid* grid = screen_->detailOf(deep.id);
  ASSERT_NE(grid, nullptr);
  const auto labels = gridLabels(*grid);
  ASSERT_GE(labels.size(), 6u);
  // The path is the third line, so its value is label 2 * 2 + 1.
  QLabel* path = labels[5];
  EXPECT_EQ(path->text(), toQString(deep.path));
  EXPECT_LE(path->geometry().right(), grid->width());
  // The label is at least as high as its wrapped text needs, so no line is cut off at the bottom.
  EXPECT_GE(path->height(), path->heightForWidth(path->width()));
  // More than two lines high, which a path shortened to one line could not be.
  EXPECT_GT(path->height(), 2 * path->fontMetrics().height());
  EXPECT_TRUE(rectOf(deep.id).contains(grid->geometry()));

  // Narrowed while open: the row grows with the rewrapped lines.
  const int wide = rectOf(deep.id).height();
  screen_->resize(420, 600);
  settle();
  EXPECT_GT(rectOf(deep.id).height(), wide)
      << screen_->width() << " " << path->width() << " " << list()->viewport()->width();
  EXPECT_LE(path->geometry().right(), grid->width());
  EXPECT_GE(path->height(), path->heightForWidth(path->width()));
  EXPECT_TRUE(rectOf(deep.id).contains(grid->geometry()));
  // Exact equality checks that the height measured for the row and the rectangle given to the grid
  // agree at the new width.
  EXPECT_EQ(grid->height(), grid->heightForWidth(grid->width()));
}

}  // namespace
}  // namespace nolt_app::ui
