// The connections list's rows are as tall as their content at the width they
// are drawn at, and never run into each other: the window is resized, the
// scroll bar comes and goes, in both languages.
#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/connections_screen.h"

namespace nolt_app::ui {
namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

void expectRowsApartAndWhole(const QListView& table) {
  const int rows = table.model()->rowCount();
  ASSERT_GT(rows, 3);
  QRect above;
  for (int row = 0; row < rows; ++row) {
    SCOPED_TRACE(row);
    // A row's rectangle has the height its content needs at the rows' width
    // now; its top is where the list laid it out. Both agree only when the
    // list laid its rows out again at this width: each row starts right
    // below the one above, over none of it and with no gap.
    const QRect rect = table.visualRect(table.model()->index(row, 0));
    EXPECT_GE(rect.width(), table.viewport()->width());
    if (row > 0) {
      EXPECT_EQ(rect.top(), above.bottom() + 1);
    }
    above = rect;
  }
}

TEST(ConnectionsScreen, RowsFitTheirContentAndNeverOverlapAtEveryWidth) {
  for (UILanguage language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    SCOPED_TRACE(static_cast<int>(language));
    setCurrentUILanguage(language);
    auto fixture = testing::makeUiFixture();
    ConnectionsScreen screen(*fixture->viewModel);
    screen.resize(1200, 1600);
    screen.show();
    settle();
    bool scrolled = false;
    bool unscrolled = false;
    // Tall enough for every row, then short enough for a scroll bar, at
    // widths where the destinations' lines wrap differently.
    for (QSize size : {QSize(1200, 1600), QSize(1200, 500), QSize(900, 500), QSize(900, 1600), QSize(1500, 400),
                       QSize(1000, 1600), QSize(880, 300)}) {
      SCOPED_TRACE(size.width() * 10000 + size.height());
      screen.resize(size);
      settle();
      const bool bar = screen.table()->verticalScrollBar()->isVisible();
      (bar ? scrolled : unscrolled) = true;
      expectRowsApartAndWhole(*screen.table());
    }
    EXPECT_TRUE(scrolled);
    EXPECT_TRUE(unscrolled);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::ui
