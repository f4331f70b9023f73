// The connections list's rows are as tall as their content at the width they
// are drawn at, and never run into each other: the window is resized, the
// scroll bar comes and goes, in both languages.
#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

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

std::vector<int> rowHeights(const QListView& table) {
  std::vector<int> heights;
  for (int row = 0; row < table.model()->rowCount(); ++row)
    heights.push_back(table.visualRect(table.model()->index(row, 0)).height());
  return heights;
}

// Heights are kept from one snapshot to the next, by flow and by the texts
// that decide them: a flow that comes back changed is measured again, so
// every row has the height a screen opened afresh on that snapshot gives.
TEST(ConnectionsScreen, RowsChangedByASnapshotGetTheirNewHeights) {
  auto fixture = testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  ConnectionsScreen screen(vm);
  screen.resize(900, 1600);
  screen.show();
  settle();

  CoreSnapshotProjection snapshot = testing::fixtureSnapshot();
  std::vector<NetworkFlow> flows = snapshot.flows.values();
  ASSERT_GE(flows.size(), 4u);
  // An application with a finding's badge and one without trade flows: the
  // standings stay as they were, the two rows' badges do not.
  std::unordered_set<std::string> risky;
  for (const ApplicationSummary& summary : vm.applicationSummaries()) {
    if (summary.riskLevel) risky.insert(summary.application.id());
  }
  const auto badged = std::find_if(flows.begin(), flows.end(),
                                   [&](const NetworkFlow& f) { return risky.contains(f.application->id()); });
  const auto plain = std::find_if(flows.begin(), flows.end(),
                                  [&](const NetworkFlow& f) { return !risky.contains(f.application->id()); });
  ASSERT_NE(badged, flows.end());
  ASSERT_NE(plain, flows.end());
  std::swap(badged->application, plain->application);
  const std::vector<std::function<void(NetworkFlow&)>> changes = {
      [](NetworkFlow& f) { f.destination.domain = "a-host-name-long-enough-to-be-shortened.updates.example.org"; },
      [](NetworkFlow& f) { f.destination.domain.reset(); },
      [](NetworkFlow& f) { f.destinationContext.reset(); },
      [](NetworkFlow& f) {
        f.destination.ipAddress = "2001:db8:85a3:1234:5678:8a2e:370:7334";
        f.destination.port = 65'535;
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) changes[i](flows[i]);
  // A flow that keeps its id and texts keeps its height; copies of one
  // row's texts under new ids measure as it does.
  const std::size_t kept = flows.size();
  for (std::size_t i = 0; i < kept; ++i) {
    NetworkFlow copy = flows[i];
    copy.id = *nolt_shared::Uuid::new_v4();
    flows.push_back(std::move(copy));
  }
  snapshot.flows = flows;
  vm.applySnapshot(snapshot);
  settle();

  ConnectionsScreen fresh(vm);
  fresh.resize(900, 1600);
  fresh.show();
  settle();
  ASSERT_EQ(screen.shownCount(), static_cast<int>(flows.size()));
  const std::vector<int> expected = rowHeights(*fresh.table());
  const std::vector<int> heights = rowHeights(*screen.table());
  EXPECT_EQ(heights, expected);
  expectRowsApartAndWhole(*screen.table());
}

}  // namespace
}  // namespace nolt_app::ui
