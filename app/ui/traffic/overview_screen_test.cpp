// The overview follows the view model in place: a refresh changes what
// changed and leaves the rest, and looks exactly like a screen made afresh.
#include <QApplication>
#include <QImage>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/overview_screen.h"

namespace nolt_app::ui {
namespace {

// open() gives this size to the screen under test and to the fresh one. Their grabs are compared
// as whole images, so two sizes would never come out equal.
constexpr QSize kScreenSize(1000, 1400);

class OverviewScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { screen_.reset(); }
  // SetUp calls this, and so does each case of the first test, to begin again from an unchanged
  // view model. The screen is dropped first because it was made from the view model of the fixture
  // that the next assignment destroys.
  void start() {
    screen_.reset();
    fixture_ = testing::makeUiFixture();
    // Set before the screen opens, so that it is built with the figures rather than the set-up
    // card.
    vm().setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::running));
    screen_ = open();
  }
  DashboardViewModel& vm() { return *fixture_->viewModel; }
  // Makes one more screen over the current view model and returns it settled; screen_ itself is
  // left alone, so a test can hold two side by side.
  std::unique_ptr<OverviewScreen> open() {
    auto screen = std::make_unique<OverviewScreen>(vm());
    screen->resize(kScreenSize);
    screen->show();
    settle();
    return screen;
  }
  // Alternates Qt's queue with the harness's, three rounds, so that work one of them hands to the
  // other still gets its turn. Deferred deletions are sent by hand because processEvents() leaves
  // them waiting here; without that, replaced widgets would still turn up in findChildren.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      fixture_->harness.pump();
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Widgets are compared by address: the same pointer before and after a refresh means the widget
  // was kept, not remade.
  std::set<QWidget*> widgets() const {
    const auto all = screen_->findChildren<QWidget*>();
    return {all.begin(), all.end()};
  }
  // The widgets of one class; the design's classes carry no meta-object, so
  // findChildren cannot tell them apart.
  template <typename T>
  std::vector<T*> all() const {
    std::vector<T*> out;
    for (auto* w : screen_->findChildren<QWidget*>())
      if (auto* t = dynamic_cast<T*>(w)) out.push_back(t);
    return out;
  }
  QWidget* body() const { return screen_->findChild<QScrollArea*>("overview.scroll")->widget(); }
  // Asks for visibility relative to the screen, so a label under a hidden parent does not count.
  // The text must match in full.
  bool shows(const QString& text) const {
    for (auto* label : screen_->findChildren<QLabel*>())
      if (label->isVisibleTo(screen_.get()) && label->text() == text) return true;
    return false;
  }

  std::unique_ptr<testing::UiFixture> fixture_;
  std::unique_ptr<OverviewScreen> screen_;
};

// Copies a flow and makes it 30 seconds later under another identity. The ID is fixed, so one
// snapshot can take one such flow without a duplicate.
NetworkFlow newerFlow(const NetworkFlow& like) {
  NetworkFlow f = like;
  f.id = nolt_shared::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC96401").value();
  f.timestamp = like.timestamp + std::chrono::seconds(30);
  f.firstSeen = f.timestamp;
  f.application.edit().name = "Newcomer";
  f.bytesSent = 777;
  return f;
}

TEST_F(OverviewScreenTest, ARefreshLooksLikeAScreenMadeAfresh) {
  struct Case {
    const char* name;
    std::function<void(DashboardViewModel&)> change;
    bool sameColumn;  // the column's parts stay, so its widget does
  };
  const Case cases[] = {
      {"a newer connection",
       [](DashboardViewModel& vm) {
         CoreSnapshotProjection s = testing::fixtureSnapshot();
         // Placed at the front as well as dated later, so it is the newest by position and by
         // time.
         s.flows.handles().insert(s.flows.handles().begin(), newerFlow(s.flows.front()));
         vm.applySnapshot(std::move(s));
       },
       true},
      {"a newer connection of another shape",
       [](DashboardViewModel& vm) {
         CoreSnapshotProjection s = testing::fixtureSnapshot();
         NetworkFlow f = newerFlow(s.flows.front());
         // Flips whether there is a domain: one that is present is dropped, a missing one is
         // filled in. The row's shape thus differs from the copied flow's whichever the fixture
         // has.
         f.destination.domain = f.destination.domain ? std::nullopt : std::optional<std::string>("shape.example");
         f.destinationContext.reset();
         s.flows.handles().insert(s.flows.handles().begin(), std::move(f));
         vm.applySnapshot(std::move(s));
       },
       true},
      {"two connections left",
       [](DashboardViewModel& vm) {
         CoreSnapshotProjection s = testing::fixtureSnapshot();
         s.flows.handles().resize(2);
         vm.applySnapshot(std::move(s));
       },
       true},
      {"a finding fewer",
       [](DashboardViewModel& vm) {
         CoreSnapshotProjection s = testing::fixtureSnapshot();
         s.findings.erase(s.findings.begin());
         vm.applySnapshot(std::move(s));
       },
       true},
      {"no findings left",
       [](DashboardViewModel& vm) {
         CoreSnapshotProjection s = testing::fixtureSnapshot();
         s.findings.clear();
         vm.applySnapshot(std::move(s));
       },
       true},
      {"collection stopped",
       [](DashboardViewModel& vm) { vm.setMonitoringStatus(MonitoringStatus::unavailable("filter gone")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // Kept for its address alone and never dereferenced, since the old column may be gone after
    // the change.
    QWidget* const column = body();
    c.change(vm());
    settle();
    EXPECT_EQ(body() == column, c.sameColumn);
    const QImage refreshed = screen_->grab().toImage();
    const auto fresh = open();
    // Both screens read the same view model, so a difference can come only from how the first one
    // was refreshed.
    EXPECT_TRUE(refreshed == fresh->grab().toImage());
  }
}

TEST_F(OverviewScreenTest, TrafficChangesTheFiguresAndNewestRowsInPlace) {
  const std::set<QWidget*> before = widgets();
  const auto cards = all<StatCard>();
  ASSERT_EQ(cards.size(), 5u);
  ASSERT_FALSE(all<FlowRow>().empty());
  QWidget* const latest = all<FlowRow>().front()->parentWidget();
  CoreSnapshotProjection s = testing::fixtureSnapshot();
  s.flows.handles().insert(s.flows.handles().begin(), newerFlow(s.flows.front()));
  // A finding gathers evidence the panel does not show.
  s.findings.front().connectionIDs.push_back(s.flows.front().id);
  s.findings.front().connectionCount += 1;
  vm().applySnapshot(std::move(s));
  settle();
  // Proves that the refresh happened; without it, the unchanged pointers checked below would also
  // pass on a screen that did nothing.
  EXPECT_TRUE(shows("Newcomer"));
  EXPECT_EQ(all<StatCard>(), cards);
  // The figures, the device, the risks and the newest connections' panel are
  // the widgets they were.
  const auto device = screen_->findChild<QLabel*>("overview.deviceName");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(before.contains(device));
  const auto risks = screen_->findChildren<QWidget*>("overview.risk");
  ASSERT_FALSE(risks.empty());
  for (auto* row : risks) EXPECT_TRUE(before.contains(row));
  EXPECT_EQ(all<FlowRow>().front()->parentWidget(), latest);
}

TEST_F(OverviewScreenTest, TheSameDataAgainChangesNoWidget) {
  const std::set<QWidget*> before = widgets();
  vm().applySnapshot(testing::fixtureSnapshot());
  vm().setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::running));
  // Called directly so that the comparison surely runs, even if setting equal data scheduled no
  // refresh.
  screen_->refreshNow();
  settle();
  // Equal sets rule out both a widget lost and a widget added.
  EXPECT_EQ(widgets(), before);
}

}  // namespace
}  // namespace nolt_app::ui
