/*
 * Drives a real DashboardWindow over a fixture view model and checks what a user would see, next
 * to plain checks of the shell derivations and of KeyedListModel. Window tests change the view
 * model or click widgets found by object name, call settle() to let events and queued work run,
 * and then look the widgets up again, since a section change can replace them. Language and
 * appearance are shared by the whole process, so tests that change them must put them back. The
 * harness stands in for the core, the provider, the defaults and the clock, and records what the
 * window asks of them.
 */
#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/ui/design/program_icon.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/nolt_app.h"
#include "app/ui/testing/idle_screens.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/connections_screen.h"

namespace nolt_app::ui {
namespace {

// Checks the chain from status to phase to look. An unavailable provider looks the same as a
// stopped one, and the four steps on the way to running share one look.
TEST(ShellDerivations, PhaseAndLookPerStatus) {
  using K = MonitoringStatus::Kind;
  struct Case {
    MonitoringStatus status;
    CollectionPhase phase;
    NoltIcon icon;
    std::uint32_t fill;
  };
  const Case cases[] = {
      {MonitoringStatus::of(K::stopped), CollectionPhase::stopped, NoltIcon::play, 0x007AFF},
      {MonitoringStatus::unavailable("x"), CollectionPhase::stopped, NoltIcon::play, 0x007AFF},
      {MonitoringStatus::of(K::activatingExtension), CollectionPhase::starting, NoltIcon::pause, 0xFF9500},
      {MonitoringStatus::of(K::awaitingUserApproval), CollectionPhase::starting, NoltIcon::pause, 0xFF9500},
      {MonitoringStatus::of(K::enablingFilter), CollectionPhase::starting, NoltIcon::pause, 0xFF9500},
      {MonitoringStatus::of(K::connectingToProvider), CollectionPhase::starting, NoltIcon::pause, 0xFF9500},
      {MonitoringStatus::of(K::running), CollectionPhase::running, NoltIcon::pause, 0x28A745},
  };
  // The look is taken from the expected phase, not the computed one, so a wrong status mapping
  // fails the first check alone and leaves the look checks meaningful.
  for (const Case& c : cases) {
    EXPECT_EQ(collectionPhase(c.status), c.phase);
    EXPECT_EQ(phaseLook(c.phase).icon, c.icon);
    EXPECT_EQ(phaseLook(c.phase).fill.light, c.fill);
  }
  // Titles are source text and get translated by localizedText at the time of use. The language is
  // set back by hand below, because a plain TEST has no TearDown to do it.
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(localizedText(sectionTitle(DashboardSection::blocking)), "My decisions");
  EXPECT_EQ(localizedText(sectionTitle(DashboardSection::applications)), "App");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// Base for tests that need a shown window: light appearance, a fresh fixture, and no section
// chosen beyond what the window starts with.
class WindowTest : public ::testing::Test {
 protected:
  // The appearance is set before the window is built, so its first paint already uses the light
  // colours that the pixel checks expect.
  void SetUp() override {
    setCurrentAppearance(Appearance::light);
    fixture_ = testing::makeUiFixture();
    window_ = std::make_unique<DashboardWindow>(*fixture_->viewModel);
    window_->show();
    settle();
  }
  // The window was built on the fixture's view model, so it goes while the fixture still lives.
  // The language and appearance are then restored for the next test, even after a failed ASSERT.
  void TearDown() override {
    window_.reset();
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    setCurrentAppearance(Appearance::light);
  }
  // Handling an event can queue work in the harness, and pumping that work can post new events, so
  // the two alternate. The fixed three rounds also end when a window keeps posting events to
  // itself.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      fixture_->harness.pump();
    }
  }
  // Changes the section through the view model, not through a sidebar click, and returns with the
  // new screen in place.
  void select(DashboardSection section) {
    fixture_->viewModel->setSelectedSection(section);
    settle();
  }
  // Null while another section is shown. Fetch it again after each section change, as the earlier
  // pointer no longer belongs to the window's current screen.
  ConnectionsScreen* connections() const {
    return dynamic_cast<ConnectionsScreen*>(window_->findChild<QWidget*>("screen.connections"));
  }
  // Declared before the window, so that it is destroyed after it should TearDown not have run.
  std::unique_ptr<testing::UiFixture> fixture_;
  std::unique_ptr<DashboardWindow> window_;
};

// The requested 800 by 500 lies under the minimum of 1180 by 680, so resize has to stop at the
// minimum.
TEST_F(WindowTest, KeepsItsMinimumSizeAndSidebarFollowsTheAppearance) {
  window_->resize(800, 500);
  EXPECT_GE(window_->width(), 1180);
  EXPECT_GE(window_->height(), 680);
  auto* sidebar = window_->findChild<QWidget*>("sidebar");
  ASSERT_NE(sidebar, nullptr);
  // A point in the middle, 10 pixels above the lower edge, where the sidebar is expected to show
  // bare background and no row.
  const QPoint probe(sidebar->width() / 2, sidebar->height() - 10);
  // pixel() returns alpha in the top byte; the mask drops it, so 0xFFEDEDF0 compares as 0xEDEDF0.
  EXPECT_EQ(sidebar->grab().toImage().pixel(probe) & 0xFFFFFF, 0xEDEDF0u);
  setCurrentAppearance(Appearance::dark);
  settle();
  EXPECT_EQ(sidebar->grab().toImage().pixel(probe) & 0xFFFFFF, 0x252528u);
}

TEST_F(WindowTest, TheBannerFloatsBelowTheHeaderCentredOverTheDetailArea) {
  // The fixture's own first finding is presented as if it were new, which is what brings up the
  // banner.
  fixture_->viewModel->presentNewFindings({fixture_->viewModel->findings().front()});
  settle();
  auto* banner = window_->findChild<QWidget*>("findingBanner");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->width(), 560);
  EXPECT_EQ(banner->y(), kHeaderHeight + 12);
  // The detail area starts where the sidebar ends, so its centre is the sidebar's width plus half
  // the rest. With a sidebar of 200 and a window of 1200 that would be 200 + 500 = 700, and the
  // 560 wide banner would start at 420.
  EXPECT_EQ(banner->x() + banner->width() / 2, kSidebarWidth + (window_->width() - kSidebarWidth) / 2);
}

// Qt stacks a child made later above its older siblings, so a screen built on a section switch
// could cover the banner though isVisible() still said true. That is why the test asks what lies
// on top at the banner's centre.
TEST_F(WindowTest, TheBannerStaysOverEveryScreenItIsShownOn) {
  fixture_->viewModel->presentNewFindings({fixture_->viewModel->findings().front()});
  settle();
  auto* banner = window_->findChild<QWidget*>("findingBanner");
  ASSERT_NE(banner, nullptr);
  for (const char* name : {"sidebar.connections", "sidebar.findings", "sidebar.overview"}) {
    SCOPED_TRACE(name);
    auto* row = window_->findChild<QAbstractButton*>(name);
    ASSERT_NE(row, nullptr);
    row->click();
    settle();
    ASSERT_TRUE(banner->isVisible());
    const QPoint centre = banner->geometry().center();
    // childAt gives the deepest child at that point, which may be a label inside the banner, so
    // descendants count as well. A null result fails and prints "none".
    QWidget* top = window_->childAt(centre);
    EXPECT_TRUE(top == banner || banner->isAncestorOf(top)) << (top ? top->objectName().toStdString() : "none");
  }
}

TEST_F(WindowTest, SidebarSwitchesSectionsAndConnectionsComeBackFresh) {
  auto* row = window_->findChild<QAbstractButton*>("sidebar.connections");
  ASSERT_NE(row, nullptr);
  row->click();
  settle();
  EXPECT_EQ(fixture_->viewModel->selectedSection(), DashboardSection::connections);
  auto* screen = connections();
  ASSERT_NE(screen, nullptr);
  auto* search = window_->findChild<QLineEdit*>("searchField.edit");
  ASSERT_NE(search, nullptr);
  // The keys go to the edit itself, so the filter runs as it does for typed text. One fixture flow
  // matches "sshd", and it becomes the selection.
  QTest::keyClicks(search, "sshd");
  settle();
  EXPECT_EQ(screen->shownCount(), 1);
  EXPECT_TRUE(screen->selectedFlowID().has_value());

  // Leaving the section takes its screen out of the window, so the pointers held in screen and
  // search must not be used after this.
  select(DashboardSection::overview);
  EXPECT_EQ(connections(), nullptr);
  select(DashboardSection::connections);
  screen = connections();
  ASSERT_NE(screen, nullptr);
  // The new screen starts with an empty search and therefore the full list; nothing of the "sshd"
  // filter is carried over.
  EXPECT_EQ(window_->findChild<QLineEdit*>("searchField.edit")->text(), QString());
  EXPECT_EQ(screen->shownCount(), static_cast<int>(fixture_->viewModel->flows().size()));
  // The first connection of the view model's order is selected on appearance.
  EXPECT_EQ(screen->selectedFlowID(), fixture_->viewModel->flows().front().id);
}

// Looks for any Han character in the texts of the visible widgets, which catches a source string
// that has no translation or that was set once and not refreshed.
TEST_F(WindowTest, EnglishScenesShowNoHanText) {
  const QRegularExpression han(QStringLiteral("\\p{Han}"));
  setCurrentUILanguage(UILanguage::english);
  // No NoltApp runs in this test to follow the language, so the window is told by hand. The
  // snapshot comes after the language, because place names are resolved when it is applied.
  window_->retranslate();
  fixture_->viewModel->applySnapshot(testing::fixtureSnapshot());  // places looked up in English
  for (DashboardSection section : {DashboardSection::overview, DashboardSection::applications,
                                   DashboardSection::connections, DashboardSection::files}) {
    select(section);
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      // Widgets that are hidden within the window are skipped; their texts may be stale and no
      // user sees them.
      if (!w->isVisibleTo(window_.get())) continue;
      // Tool tip and accessible name exist on any widget; the casts below add the text that
      // depends on the widget's kind.
      QStringList texts{w->toolTip(), w->accessibleName()};
      if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
      if (auto* edit = qobject_cast<QLineEdit*>(w)) texts << edit->placeholderText();
      for (const QString& t : texts)
        EXPECT_FALSE(t.contains(han)) << std::string(rawValue(section)) << ": " << t.toStdString();
    }
  }
}

TEST_F(WindowTest, ConnectionColumnTitlesAreNotCutAtTheDefaultSize) {
  // Column widths follow from the table's width, so the window is first brought to its default
  // size.
  window_->resize(kDefaultWindowSize);
  for (UILanguage language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    window_->retranslate();
    select(DashboardSection::connections);
    auto* screen = connections();
    ASSERT_NE(screen, nullptr);
    const QFontMetrics metrics(connectionHeaderFont());
    // The titles come with widths worked out for the table's actual viewport, in the language set
    // above.
    const auto titles = connectionColumnTitles(screen->table()->viewport()->width());
    // A column's width includes padding on both sides. With a padding of 8, a column of 100 would
    // leave 84 for its title.
    for (const auto& [title, width] : titles)
      EXPECT_LE(metrics.horizontalAdvance(title), width - 2 * kConnectionCellPadding) << title.toStdString();
    // Every standing badge fits in the application cell, beside the direction
    // icon or below it, and leaves 6 points before the destination's text.
    std::vector<RiskStanding> standings{RiskStanding::acknowledged()};
    for (RiskLevel level : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical})
      standings.push_back(RiskStanding::severity(level));
    for (const RiskStanding& standing : standings) {
      const QString text = localizedQ(applicationRiskBadgeLook(standing).text);
      // The left side is where the badge ends plus the gap of 6, the right side where the next
      // column's text begins. The padding cancels out, so the badge plus 6 must fit in the first
      // column's width.
      EXPECT_LE(kConnectionCellPadding + badgeSize(text).width() + 6, titles.front().second + kConnectionCellPadding)
          << text.toStdString();
    }
    // Leaves the section so that the next language gets a newly built connections screen.
    select(DashboardSection::overview);
  }
}

TEST_F(WindowTest, ProgramsShowTheIconOfTheirDesktopEntry) {
  // testdata/desktop: Firefox's entry names a theme icon, a mostly orange globe.
  const QIcon firefox = programIcon(std::string("/usr/lib/firefox/firefox"));
  ASSERT_FALSE(firefox.isNull());
  // One pixel tells the icons apart: the mail icon below has another colour at the same point, so
  // a mix-up of the two would show.
  EXPECT_EQ(firefox.pixmap(48).toImage().pixel(8, 10) & 0xFFFFFF, 0xE66028u);
  EXPECT_TRUE(programIcon(std::string("/usr/bin/curl")).isNull()) << "no entry: the generic icon";
  EXPECT_TRUE(programIcon(std::nullopt).isNull());

  // Picks the application by name before the section is shown. A name that matches no summary
  // would leave the earlier selection in place.
  const auto selectApp = [&](const char* name) {
    for (const auto& s : fixture_->viewModel->applicationSummaries())
      if (s.application.name == name) fixture_->viewModel->setSelectedApplicationID(s.id);
    select(DashboardSection::applications);
  };
  selectApp("Firefox");
  EXPECT_NE(window_->findChild<QLabel*>("applicationDetail.programIcon"), nullptr);
  selectApp("curl");
  // For a program without an icon of its own the detail has no such label at all, rather than an
  // empty one.
  EXPECT_EQ(window_->findChild<QLabel*>("applicationDetail.programIcon"), nullptr);

  // An entry may name its icon by an absolute file instead.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile entry(dir.filePath("tool.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  // The Exec line ties the entry to /usr/bin/curl, the program that had no icon above. The icon
  // file is taken from the first theme search path, so its path is absolute wherever the tests
  // run.
  entry.write("[Desktop Entry]\nExec=/usr/bin/curl\nIcon=" + QIcon::themeSearchPaths().front().toUtf8() +
              "/hicolor/48x48/apps/nolt-fixture-mail.png\n");
  entry.close();
  // The desktop folders are a setting of the whole process. The fixture's folders are put back
  // right after the lookup and before the ASSERT, so a failure cannot leave later tests with this
  // temporary folder.
  useDesktopEntryFolders({dir.path().toStdString()}, {});
  const QIcon curl = programIcon(std::string("/usr/bin/curl"));
  testing::useFixtureDesktop();
  ASSERT_FALSE(curl.isNull());
  // The pixmap is read while the temporary folder still exists, and it shows the file named by the
  // entry.
  EXPECT_EQ(curl.pixmap(48).toImage().pixel(8, 10) & 0xFFFFFF, 0x286EDCu);
}

TEST_F(WindowTest, ConnectionDetailLeadsToItsFindingAndItsApplication) {
  // The screen selects the first flow on its own, so the detail already has something to show
  // before any click.
  select(DashboardSection::connections);
  auto* screen = connections();
  ASSERT_NE(screen, nullptr);
  // The first flow is named by no finding: no related-risks button.
  EXPECT_EQ(window_->findChild<QAbstractButton*>("connectionDetail.relatedFinding"), nullptr);

  const auto& flows = fixture_->viewModel->flows();
  const auto updater =
      std::find_if(flows.begin(), flows.end(), [](const NetworkFlow& f) { return f.application->name == "updater"; });
  ASSERT_NE(updater, flows.end());
  QListView* table = screen->table();
  // With no search typed, the table has the view model's order, so the flow's position in the list
  // is also its row.
  const QModelIndex row = table->model()->index(static_cast<int>(updater - flows.begin()), 0);
  // A real click at the row's centre, sent to the viewport because an item view takes its mouse
  // events there.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(row).center());
  settle();
  EXPECT_EQ(screen->selectedFlowID(), updater->id);
  auto* related = window_->findChild<QAbstractButton*>("connectionDetail.relatedFinding");
  ASSERT_NE(related, nullptr);
  // click() runs its handlers at once, so the finding is checked without settle(). It is cleared
  // before events run, so the second half starts with no finding presented.
  related->click();
  EXPECT_EQ(fixture_->viewModel->presentedFindingID(), std::optional<std::string>("F-1"));
  fixture_->viewModel->setPresentedFindingID(std::nullopt);
  settle();

  auto* open = window_->findChild<QAbstractButton*>("connectionDetail.openApplication");
  ASSERT_NE(open, nullptr);
  open->click();
  settle();
  EXPECT_EQ(fixture_->viewModel->selectedSection(), DashboardSection::applications);
  // The button hands over the selection as well as the section; without it the applications screen
  // could open on another program.
  EXPECT_EQ(fixture_->viewModel->selectedApplicationID(), updater->application->id());
  auto* name = window_->findChild<QLabel*>("applicationDetail.name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "updater");
}

// The updater's finding made approvable, and the applications section shown with it selected.
class DecisionsBoxTest : public WindowTest {
 protected:
  // The base SetUp runs first because it makes the fixture used here. The trust subject is what
  // lets the finding be approved. The snapshot is kept as a member so that a test can change one
  // part and apply it again.
  void SetUp() override {
    WindowTest::SetUp();
    snapshot_ = testing::fixtureSnapshot();
    snapshot_.findings[0].trustSubject = TrustSubject{"/tmp/.cache/updater", "ad_hoc"};
    fixture_->viewModel->applySnapshot(snapshot_);
    fixture_->viewModel->setSelectedApplicationID(snapshot_.findings[0].application.id());
    select(DashboardSection::applications);
  }
  // Null when there is no approve button as well as when no box came up. The box must open without
  // an event loop of its own, or click() would not return until it was closed.
  QMessageBox* openConfirmation() {
    auto* approve = window_->findChild<QAbstractButton*>("decisions.approve");
    if (!approve) return nullptr;
    approve->click();
    settle();
    return window_->findChild<QMessageBox*>("decisions.approvalConfirmation");
  }
  std::size_t trustUpdates() const { return fixture_->harness.core->trustUpdates.size(); }
  CoreSnapshotProjection snapshot_;
};

TEST_F(DecisionsBoxTest, EscapeSendsNothingAndApproveSendsTheApprovableFindings) {
  EXPECT_NE(window_->findChild<QWidget*>("applicationDetail.decisions"), nullptr);
  QMessageBox* confirmation = openConfirmation();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_TRUE(confirmation->isVisible());
  EXPECT_TRUE(confirmation->text().contains("updater"));
  // Escape has to count as a refusal, so the count of trust updates stays at 0.
  QTest::keyClick(confirmation, Qt::Key_Escape);
  settle();
  EXPECT_EQ(trustUpdates(), 0u);
  // findChild also finds hidden widgets, so null means that the box is gone and not merely closed.
  EXPECT_EQ(window_->findChild<QMessageBox*>("decisions.approvalConfirmation"), nullptr);

  confirmation = openConfirmation();
  ASSERT_NE(confirmation, nullptr);
  confirmation->findChild<QAbstractButton*>("decisions.confirmApprove")->click();
  settle();
  ASSERT_EQ(trustUpdates(), 1u);
  // Approving sends the finding's rule ID together with true. The ASSERT before it keeps the index
  // 0 within the list.
  EXPECT_EQ(fixture_->harness.core->trustUpdates[0], std::make_pair(snapshot_.findings[0].ruleID, true));
}

// The approval arrives in a snapshot while the question is still open. What counts is the state at
// the moment of the confirming click, not the one at the time the box opened.
TEST_F(DecisionsBoxTest, ApprovedMeanwhileTheConfirmationSendsNothingAndSaysSo) {
  QMessageBox* confirmation = openConfirmation();
  ASSERT_NE(confirmation, nullptr);
  TrustedBehavior approval;
  approval.ruleID = snapshot_.findings[0].ruleID;
  // Rule and subject both equal those of the finding, which is how the approval is matched to it.
  approval.subject = *snapshot_.findings[0].trustSubject;
  snapshot_.trustedBehaviors = {approval};
  fixture_->viewModel->applySnapshot(snapshot_);
  settle();
  EXPECT_EQ(window_->findChild<QAbstractButton*>("decisions.approve"), nullptr);  // the box shows it approved
  // The new snapshot must leave the open box alone; the same object is still there to be clicked.
  ASSERT_EQ(window_->findChild<QMessageBox*>("decisions.approvalConfirmation"), confirmation);
  confirmation->findChild<QAbstractButton*>("decisions.confirmApprove")->click();
  settle();
  EXPECT_EQ(trustUpdates(), 0u);
  EXPECT_EQ(fixture_->viewModel->trustUpdateError(), localizedText("这些发现没有可识别的程序，不能认可。"));
  EXPECT_NE(window_->findChild<QAbstractButton*>("decisions.revoke"), nullptr);
}

TEST_F(DecisionsBoxTest, BlockOpensTheSheetForTheProgramsPath) {
  auto* block = window_->findChild<QAbstractButton*>("decisions.block");
  ASSERT_NE(block, nullptr);
  // The length of the call log before the click. An equal length after the sheet is dismissed
  // shows that opening it sends nothing to the core either.
  const auto calls = fixture_->harness.core->log.size();
  block->click();
  settle();
  auto* sheet = window_->findChild<QDialog*>("blockSheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(sheet->isModal());
  sheet->reject();
  settle();
  EXPECT_EQ(fixture_->harness.core->log.size(), calls);  // dismissed: nothing blocked
}

TEST_F(DecisionsBoxTest, UnblockGoesStraightToTheCore) {
  BlockedProgram blocked;
  // The same path as the trust subject's in SetUp, so the box takes the selected program as
  // blocked and offers unblock instead of block.
  blocked.executablePath = "/tmp/.cache/updater";
  snapshot_.blockedPrograms = {blocked};
  fixture_->viewModel->applySnapshot(snapshot_);
  settle();
  EXPECT_EQ(window_->findChild<QAbstractButton*>("decisions.block"), nullptr);
  auto* unblock = window_->findChild<QAbstractButton*>("decisions.unblock");
  ASSERT_NE(unblock, nullptr);
  unblock->click();
  settle();
  const auto& log = fixture_->harness.core->log;
  // Counting the exact entry shows that there was no question in between and that one click sent
  // the call once.
  EXPECT_EQ(std::count(log.begin(), log.end(), "unblock /tmp/.cache/updater"), 1);
}

TEST_F(WindowTest, OverviewListsRecentRisksThatFitAndLeadsOn) {
  CoreSnapshotProjection snapshot = testing::fixtureSnapshot();
  const SecurityFinding first = snapshot.findings.front();
  snapshot.findings.clear();
  // Forty copies that differ by id, F-0 to F-39, are far more than the card has room for.
  for (int i = 0; i < 40; ++i) {
    SecurityFinding f = first;
    f.id = "F-" + std::to_string(i);
    snapshot.findings.push_back(f);
  }
  fixture_->viewModel->applySnapshot(snapshot);
  select(DashboardSection::overview);
  int visibleRows = 0;
  QAbstractButton* firstRow = nullptr;
  // All rows share one object name, so they are gathered as a list; rows that do not fit may exist
  // but are hidden, and are not counted.
  for (auto* row : window_->findChildren<QAbstractButton*>("overview.risk")) {
    if (!row->isVisibleTo(window_.get())) continue;
    ++visibleRows;
    if (!firstRow) firstRow = row;
  }
  // The bounds are loose on purpose of the check: how many rows fit depends on the font and the
  // window's height, but it must be several and well under 40.
  EXPECT_GE(visibleRows, 4);
  EXPECT_LE(visibleRows, 15);
  auto* all = window_->findChild<QAbstractButton*>("overview.allFindings");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->isVisibleTo(window_.get()));
  ASSERT_NE(firstRow, nullptr);
  firstRow->click();
  EXPECT_EQ(fixture_->viewModel->presentedFindingID(), std::optional<std::string>("F-0"));
  // Closes the finding again before the rules link is clicked and the events run.
  fixture_->viewModel->setPresentedFindingID(std::nullopt);
  window_->findChild<QAbstractButton*>("overview.rules")->click();
  settle();
  EXPECT_EQ(fixture_->viewModel->selectedSection(), DashboardSection::rules);
}

TEST_F(WindowTest, SetupCardShowsAFailedStartAndRetries) {
  fixture_->viewModel->setMonitoringStatus(MonitoringStatus::unavailable("filter gone"));
  select(DashboardSection::overview);
  auto* reason = window_->findChild<QLabel*>("setup.reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->text(), "filter gone");
  auto* retry = window_->findChild<QAbstractButton*>("setup.start");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), "重试");
  // The starts so far are remembered, so the check below holds however many the fixture has
  // already made.
  const int starts = fixture_->harness.provider->starts;
  retry->click();
  settle();
  EXPECT_EQ(fixture_->harness.provider->starts, starts + 1);
  fixture_->harness.provider->onStatus(MonitoringStatus::of(MonitoringStatus::Kind::activatingExtension));
  settle();
  // While starting, the card offers no button, only progress.
  EXPECT_EQ(window_->findChild<QAbstractButton*>("setup.start"), nullptr);
  EXPECT_NE(window_->findChild<QWidget*>("setup.progress"), nullptr);
}

TEST_F(WindowTest, FileSectionFollowsTheFileMonitoringStatus) {
  select(DashboardSection::files);
  // False for a missing widget as well as for a hidden one. Where it matters that a widget was not
  // made at all, the test compares findChild with null instead.
  const auto visible = [&](const char* name) {
    auto* w = window_->findChild<QWidget*>(name);
    return w && w->isVisibleTo(window_.get());
  };
  EXPECT_TRUE(visible("files.list"));
  EXPECT_TRUE(visible("files.retainedNote"));  // records kept while nothing is collected
  EXPECT_FALSE(visible("files.dropped"));

  // The second argument is the number of dropped events, and the note below repeats it as 1.
  fixture_->viewModel->fileStatusChanged(FileMonitoringStatus::fullDiskAccessRequired, 1);
  settle();
  // Nothing here opens a file access pane, so no button offers to.
  EXPECT_EQ(window_->findChild<QWidget*>("files.openAccess"), nullptr);
  EXPECT_TRUE(visible("files.guidedRetry"));
  EXPECT_FALSE(visible("files.directRetry"));
  EXPECT_TRUE(visible("files.dropped"));
  EXPECT_EQ(window_->findChild<QLabel*>("files.dropped")->text(), "当前会话的缓冲区已丢弃 1 条文件事件，记录不完整。");

  // A plain failure can be retried directly, while missing disk access led to the guided retry
  // above.
  fixture_->viewModel->fileStatusChanged(FileMonitoringStatus::failed, 0);
  settle();
  EXPECT_FALSE(visible("files.openAccess"));
  EXPECT_TRUE(visible("files.directRetry"));
  const auto before = fixture_->harness.provider->fileMonitoring.size();
  window_->findChild<QAbstractButton*>("files.directRetry")->click();
  settle();
  // The retry adds one request, and its value true asks for file monitoring to be on. The ASSERT
  // also makes sure that back() has an element to return.
  ASSERT_EQ(fixture_->harness.provider->fileMonitoring.size(), before + 1);
  EXPECT_TRUE(fixture_->harness.provider->fileMonitoring.back());

  // The empty state needs both: no records left to list, and monitoring that runs.
  CoreSnapshotProjection empty = testing::fixtureSnapshot();
  empty.fileActivities.clear();
  fixture_->viewModel->applySnapshot(empty);
  fixture_->viewModel->fileStatusChanged(FileMonitoringStatus::running, 0);
  settle();
  EXPECT_FALSE(visible("files.list"));
  EXPECT_TRUE(visible("files.empty"));
}

TEST_F(WindowTest, NoltAppFollowsTheLanguageSettingAndRefreshesEveryMinute) {
  auto& defaults = *fixture_->harness.defaults;
  // The last argument plays the system's language list, which is what the setting "system" falls
  // back to further down.
  NoltApp app(*fixture_->viewModel, *window_, fixture_->harness.defaults, fixture_->harness.main, {"zh-Hans-CN"});
  auto* overview = window_->findChild<QAbstractButton*>("sidebar.overview");
  ASSERT_NE(overview, nullptr);
  defaults.setString("appLanguage", "en");
  settle();
  EXPECT_EQ(currentUILanguage(), UILanguage::english);
  // The row is found again by name, so the check holds whether the language change reuses the old
  // row or builds a new one.
  EXPECT_EQ(window_->findChild<QAbstractButton*>("sidebar.overview")->text(), "Overview");
  defaults.setString("appLanguage", "system");
  settle();
  EXPECT_EQ(currentUILanguage(), UILanguage::simplifiedChinese);

  auto& core = *fixture_->harness.core;
  app.start(false);
  settle();
  const auto first = core.count("snapshot");
  EXPECT_GE(first, 1u);
  // count() covers requests not yet answered, so it drops to 0 here. The fake clock then shows the
  // minute: still 0 after 59 seconds, and 1 after the 60th, without any real waiting.
  core.answerAll("snapshot", testing::fixtureSnapshot());
  fixture_->harness.main->advance(std::chrono::seconds(59));
  EXPECT_EQ(core.count("snapshot"), 0u);
  fixture_->harness.main->advance(std::chrono::seconds(1));
  EXPECT_EQ(core.count("snapshot"), 1u);
}

// The notice depends on the blocked path equalling the program's path. The first flow is used
// because the screen selects it on appearance.
TEST_F(WindowTest, ConnectionDetailShowsTheBlockRuleOnlyForAProgramWithAPath) {
  CoreSnapshotProjection snapshot = testing::fixtureSnapshot();
  BlockedProgram blocked;
  blocked.executablePath = *snapshot.flows.front().application->executablePath;
  snapshot.blockedPrograms = {blocked};
  fixture_->viewModel->applySnapshot(snapshot);
  select(DashboardSection::connections);
  EXPECT_NE(window_->findChild<QWidget*>("connectionDetail.blockNotice"), nullptr);

  // The blocked list stays as it was; taking the path off the program is enough to make the notice
  // go.
  snapshot.flows.edit(0).application.edit().executablePath.reset();
  fixture_->viewModel->applySnapshot(snapshot);
  settle();
  EXPECT_EQ(window_->findChild<QWidget*>("connectionDetail.blockNotice"), nullptr);
}

TEST_F(WindowTest, TenThousandFlowsMakeNoWidgetPerRow) {
  select(DashboardSection::connections);
  // Counted with the small fixture already on screen, so the difference is what the 10,000 flows
  // add. The slack of 50 leaves room for changes in the detail pane.
  const auto before = window_->findChildren<QWidget*>().size();
  CoreSnapshotProjection big = testing::fixtureSnapshot();
  big.flows = testing::manyFlows(10'000);
  fixture_->viewModel->applySnapshot(big);
  settle();
  auto* screen = connections();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->shownCount(), 10'000);
  EXPECT_LT(window_->findChildren<QWidget*>().size(), before + 50);
}

// A label that re-wraps while it paints, or a layout that asks for its own
// next pass, keeps the window busy with nothing changed.
TEST(IdleWindow, EveryScreenPaintsNothingOnceShown) {
  // Each screen gets its own fixture and window, so work left over from one cannot be counted
  // against the next.
  for (const testing::IdleScreen& screen : testing::idleScreens()) {
    SCOPED_TRACE(screen.name);
    auto fixture = testing::makeUiFixture();
    DashboardWindow window(*fixture->viewModel);
    ASSERT_TRUE(testing::showIdleScreen(screen, *fixture, window));
    // Made after the screen is shown, so the first paints and layouts are not counted. qWait then
    // runs the event loop for a second with nothing changed.
    testing::IdleEventCounter counter;
    QTest::qWait(1000);
    EXPECT_EQ(counter.paints, 0) << counter.busiest().toStdString();
    EXPECT_EQ(counter.layouts, 0);
  }
}

// Going from a, b, c, d to e, c, a, d, the index on c follows it from row 2 to row 1, and the one
// on b becomes invalid. A model reset would drop both, and a view's selection with them, hence the
// count of resets.
TEST(KeyedListModelTest, SnapshotsMoveRowsByKeyAndKeepPersistentIndexes) {
  KeyedListModel<QString> model([](const QString& s) { return s; });
  model.setItems({"a", "b", "c", "d"});
  const QPersistentModelIndex c(model.index(2));
  const QPersistentModelIndex b(model.index(1));
  int resets = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  model.setItems({"e", "c", "a", "d"});  // b gone, e new, c moved up
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(model.rowCount(), 4);
  EXPECT_EQ(c.row(), 1);
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(*model.item(0), "e");
  EXPECT_EQ(model.rowOf("d"), 3);
  model.setItems({});
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_FALSE(c.isValid());
}

TEST(KeyedListModelTest, ScatteredRemovalsKeepEveryIndexTrue) {
  // Every other row goes (far more runs than are removed one by one), a few
  // new rows come in between, and the order of the kept rows holds.
  KeyedListModel<QString> model([](const QString& s) { return s; });
  std::vector<QString> before;
  for (int i = 0; i < 200; ++i) before.push_back(QString::number(i));
  model.setItems(before);
  // Attached after the first fill, it checks the model's signals against its contents during the
  // changes below and aborts at the first mismatch.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const QPersistentModelIndex kept(model.index(150));
  const QPersistentModelIndex gone(model.index(151));
  std::vector<QString> after;
  // The 100 even numbers stay and four new rows join them, after 0, 50, 100 and 150, which makes
  // 104 rows.
  for (int i = 0; i < 200; i += 2) {
    after.push_back(QString::number(i));
    if (i % 50 == 0) after.push_back("new" + QString::number(i));
  }
  model.setItems(after);
  ASSERT_EQ(model.rowCount(), static_cast<int>(after.size()));
  for (int row = 0; row < model.rowCount(); ++row) EXPECT_EQ(*model.item(row), after[static_cast<std::size_t>(row)]);
  // Row 150 moves to 78: 75 even numbers come before it, and "new0", "new50" and "new100".
  EXPECT_EQ(kept.row(), model.rowOf("150"));
  EXPECT_FALSE(gone.isValid());
  EXPECT_EQ(model.rowOf("151"), -1);
  EXPECT_EQ(model.rowOf("new100"), 53);  // behind 50 kept rows, "new0", "new50" and "100"
  model.setItems(before);                // and back: the ordinals still order every row
  for (int i = 0; i < 200; ++i) EXPECT_EQ(model.rowOf(QString::number(i)), i);
}

}  // namespace
}  // namespace nolt_app::ui
