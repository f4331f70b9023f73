// The finding detail, block sheet, trust button and banner offscreen, against
// the view model's fakes: which calls each control makes, and what it shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/risk/block_sheet.h"
#include "app/ui/risk/finding_detail.h"
#include "app/ui/risk/trust_button.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::risk {
namespace {

using nolt_app::testing::ViewModelHarness;

// Searches all descendants of root by object name. The cast gives null both when nothing has that
// name and when the widget found is of another type, so either mistake is reported under the same
// name.
template <typename T = QWidget>
T* child(QWidget* root, const char* name) {
  // Our widgets carry no meta-object of their own: find by name, then cast.
  T* found = dynamic_cast<T*>(root->findChild<QWidget*>(name));
  // A non-fatal check, since ASSERT macros need a function returning void. The null still goes
  // back to the caller, and callers that use the result with -> do not test it again.
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// isVisibleTo asks whether w would show if root were shown, so hidden sections are told apart from
// shown ones whether or not root itself is on screen. A null w counts as not visible.
bool visibleTo(QWidget* w, QWidget* root) { return w && w->isVisibleTo(root); }

// Runs the posted events a few times over, because handling one event can post another. The tests
// call it before checking that a closed dialog is really gone, as its deletion comes after the
// close.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Every text a person could read in the widget tree under root.
QStringList visibleTexts(QWidget* root) {
  // Hidden labels and buttons are left out, so an error line must be made visible before its text
  // is covered. Text typed into a field is not collected either, just its placeholder.
  QStringList texts;
  for (auto* label : root->findChildren<QLabel*>())
    if (label->isVisibleTo(root) || label->isVisible()) texts << label->text();
  for (auto* button : root->findChildren<QAbstractButton*>())
    if (button->isVisibleTo(root)) texts << button->text() << button->toolTip();
  for (auto* edit : root->findChildren<QLineEdit*>()) texts << edit->placeholderText();
  // A message box keeps its texts as properties, so they are read from there as well as from
  // whatever labels it builds. QMessageBox has a meta-object, which is why qobject_cast works
  // here.
  if (auto* box = qobject_cast<QMessageBox*>(root)) texts << box->text() << box->informativeText();
  texts << root->windowTitle();
  return texts;
}

void expectNoHan(QWidget* root) {
  // Compiled once and reused. \p{Han} matches by script, so ideographs fail the check, while
  // full-width punctuation such as "：" belongs to the common script and passes.
  static const QRegularExpression han("\\p{Han}");
  for (const QString& text : visibleTexts(root)) EXPECT_FALSE(text.contains(han)) << text.toStdString();
}

// Without a scope argument the entry has no scope at all, which is different from a BlockScope
// left at its defaults.
BlockedProgram blockedEntry(std::string path, std::optional<BlockScope> scope = std::nullopt) {
  BlockedProgram p;
  p.executablePath = std::move(path);
  p.scope = std::move(scope);
  return p;
}

// Replaces both lists of the fixture snapshot. Leaving out trusted therefore empties the trusted
// behaviours rather than keeping the fixture's own. The result can be given to the fake core as an
// answer, or dereferenced and applied directly to the view model.
SnapshotResult snapshotWith(std::vector<BlockedProgram> blocked, std::vector<TrustedBehavior> trusted = {}) {
  auto s = ui::testing::fixtureSnapshot();
  s.blockedPrograms = std::move(blocked);
  s.trustedBehaviors = std::move(trusted);
  return s;
}

// This has to stay the path of the program in fixture finding F-1: the detail tests block, approve
// and measure that finding's program and compare with this constant.
constexpr const char* kUpdater = "/tmp/.cache/updater";

// ---- Block sheet ----

TEST(BlockSheet, ReturnSendsTheTrimmedScopeAndEscapeSendsNothing) {
  auto fixture = ui::testing::makeUiFixture();
  // The fake core records calls for the whole test, so the counts below run on across both sheets.
  auto& core = *fixture->harness.core;
  {
    BlockProgramSheet sheet(*fixture->viewModel, kUpdater, std::string("APP-PATH-001"));
    sheet.open();
    // Spaces and capitals are there on purpose: the host must arrive as "a.b", trimmed and in
    // lower case, and the port text " 443 " as the number 443.
    child<QLineEdit>(&sheet, "blockSheet.host")->setText(" A.B ");
    child<QLineEdit>(&sheet, "blockSheet.port")->setText(" 443 ");
    child<QCheckBox>(&sheet, "blockSheet.pin")->setChecked(true);
    // Return is pressed inside the port field, not on the button, so this also covers submitting
    // from the keyboard while a field is being edited.
    QTest::keyClick(child<QLineEdit>(&sheet, "blockSheet.port"), Qt::Key_Return);
    ASSERT_EQ(core.blockUpdates.size(), 1u);
    const auto& sent = core.blockUpdates[0];
    EXPECT_EQ(sent.path, kUpdater);
    EXPECT_TRUE(sent.blocked);
    EXPECT_EQ(sent.ruleID, std::optional<std::string>("APP-PATH-001"));
    ASSERT_TRUE(sent.scope.has_value());
    EXPECT_EQ(sent.scope->host, "a.b");
    EXPECT_EQ(sent.scope->port, 443u);
    // Nothing in the sheet was told to expire, and zero is the value sent for a block without an
    // end.
    EXPECT_EQ(sent.scope->expiresAtUnixMs, 0);
    EXPECT_TRUE(sent.pinIdentity);
    // The fake core has not answered yet, so the first update is still under way. The button stays
    // disabled, and Return, which does not go through the button, must be ignored too.
    EXPECT_FALSE(child<ui::NoltButton>(&sheet, "blockSheet.block")->isEnabled()) << "submitted";
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(core.blockUpdates.size(), 1u) << "one press, one update";
  }
  // A fresh sheet for the Escape path. The count must stay at the one update sent by the sheet
  // above.
  BlockProgramSheet sheet(*fixture->viewModel, kUpdater, std::nullopt);
  sheet.open();
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_EQ(sheet.result(), QDialog::Rejected);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(core.blockUpdates.size(), 1u);
}

// Empty fields are valid and mean everything, so the sheet starts with Block enabled. Each edit is
// checked straight after setText, without settle(): validation has to run inside the text change.
TEST(BlockSheet, InvalidPortShowsInTheScopeLineAndDisablesBlock) {
  auto fixture = ui::testing::makeUiFixture();
  BlockProgramSheet sheet(*fixture->viewModel, kUpdater, std::nullopt);
  sheet.open();
  auto* block = child<ui::NoltButton>(&sheet, "blockSheet.block");
  EXPECT_TRUE(block->isEnabled());
  EXPECT_FALSE(visibleTo(child(&sheet, "blockSheet.portError"), &sheet));
  EXPECT_EQ(child<QLabel>(&sheet, "blockSheet.scope")->text(), "阻断范围：所有目标 · 所有端口 · 所有协议 · 永久");
  // The second character is the letter o. The scope line goes on showing the text as typed, so the
  // person can see what was not understood.
  child<QLineEdit>(&sheet, "blockSheet.port")->setText("8o");
  EXPECT_FALSE(block->isEnabled());
  EXPECT_TRUE(visibleTo(child(&sheet, "blockSheet.portError"), &sheet));
  EXPECT_TRUE(child<QLabel>(&sheet, "blockSheet.scope")->text().contains("端口 8o"));
  // A wildcard host gets an error of its own, next to the port's, which is still invalid at this
  // point.
  child<QLineEdit>(&sheet, "blockSheet.host")->setText("*.example.com");
  EXPECT_TRUE(visibleTo(child(&sheet, "blockSheet.destinationError"), &sheet));
  // Return reaches the sheet even though the button is disabled, so submitting has to check the
  // fields itself. The sheet stays open with nothing sent.
  QTest::keyClick(&sheet, Qt::Key_Return);
  EXPECT_TRUE(fixture->harness.core->blockUpdates.empty());
  EXPECT_TRUE(sheet.isVisible());
}

// Two separate reactions to the view model: a failed update gives the button back and keeps the
// sheet, while the program becoming blocked closes the sheet as accepted.
TEST(BlockSheet, ANewErrorReenablesBlockAndTurningBlockedCloses) {
  auto fixture = ui::testing::makeUiFixture();
  auto& core = *fixture->harness.core;
  BlockProgramSheet sheet(*fixture->viewModel, kUpdater, std::nullopt);
  sheet.open();
  auto* block = child<ui::NoltButton>(&sheet, "blockSheet.block");
  QTest::mouseClick(block, Qt::LeftButton);
  EXPECT_FALSE(block->isEnabled());
  // answer() supplies the fake core's result and pump() lets it reach the view model. The button
  // is checked after both, because until then the update counts as unanswered.
  core.answer("block", nolt_app::testing::failure("core.storage", "disk full"));
  fixture->harness.pump();
  EXPECT_TRUE(block->isEnabled());
  EXPECT_TRUE(visibleTo(child(&sheet, "blockSheet.error"), &sheet));
  EXPECT_TRUE(sheet.isVisible());

  // Blocked by anyone (another screen's update here): the sheet closes.
  fixture->viewModel->applySnapshot(*snapshotWith({blockedEntry(kUpdater)}));
  // The sheet's own request has already failed, so it is the change from not blocked to blocked
  // that closes it, within applySnapshot itself.
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

// The program is blocked before the sheet opens, so the answer brings no change from not blocked
// to blocked. The sheet has to notice that its own update succeeded, or it would stay open after
// narrowing an existing block to port 53.
TEST(BlockSheet, OwnSuccessClosesEvenWhenAlreadyBlocked) {
  auto fixture = ui::testing::makeUiFixture();
  fixture->viewModel->applySnapshot(*snapshotWith({blockedEntry(kUpdater)}));
  BlockProgramSheet sheet(*fixture->viewModel, kUpdater, std::nullopt);
  sheet.open();
  child<QLineEdit>(&sheet, "blockSheet.port")->setText("53");
  sheet.submit();
  fixture->harness.core->answer("block", snapshotWith({blockedEntry(kUpdater)}));
  fixture->harness.pump();
  EXPECT_FALSE(sheet.isVisible());
}

TEST(BlockSheet, WithoutACoreShowsTheInitializationErrorAndSendsNothing) {
  // Declared before the sheet so that it is destroyed after it: the sheet holds on to the view
  // model that the harness made.
  ViewModelHarness harness;
  DashboardViewModel& vm = harness.make(false, std::string("boom"));
  BlockProgramSheet sheet(vm, kUpdater, std::nullopt);
  sheet.open();
  sheet.submit();
  EXPECT_EQ(vm.blockUpdateError(), std::optional<std::string>("boom"));
  // With no core there is nothing to wait for. The error is there as soon as submit() returns, and
  // the button must not be left in its submitted state.
  EXPECT_TRUE(child<ui::NoltButton>(&sheet, "blockSheet.block")->isEnabled());
  EXPECT_EQ(child<ui::ErrorNote>(&sheet, "blockSheet.error")->textLabel()->text(), "boom");
}

// ---- Trust button ----

TEST(TrustButton, WithoutACoreOrADigestThereIsNoDialog) {
  {
    // Made without an initialization error this time, so the view model falls back to its general
    // message that the core is unavailable.
    ViewModelHarness harness;
    DashboardViewModel& vm = harness.make(false);
    TrustAppButton button(vm, {kUpdater, "ad_hoc"});
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(vm.trustUpdateError(), std::optional<std::string>("本地 Nolt Core 不可用。"));
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.confirmation(), nullptr);
  }
  auto fixture = ui::testing::makeUiFixture();
  auto& core = *fixture->harness.core;
  TrustAppButton button(*fixture->viewModel, {kUpdater, "ad_hoc"});
  // With a core, the click first asks for a fingerprint of the executable. The question comes
  // after the result, so the button is disabled in between to keep a second click from starting
  // another measurement.
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_FALSE(button.isEnabled()) << "measuring";
  ASSERT_EQ(core.fingerprints.size(), 1u);
  // The fake keeps the callback of each fingerprint request, and the test calls it itself. An
  // empty result means the file could not be measured: the button comes back, an error is set, and
  // no trust is sent or even offered.
  core.fingerprints.front()(std::nullopt);
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(button.confirmation(), nullptr);
  EXPECT_EQ(fixture->viewModel->trustUpdateError(),
            std::optional<std::string>("无法核验这个程序的可执行文件。未授予信任，提醒保持开启。"));
  EXPECT_TRUE(core.binaryUpdates.empty());
}

TEST(TrustButton, ConfirmingTrustsTheMeasuredSubjectAndDigest) {
  auto fixture = ui::testing::makeUiFixture();
  auto& core = *fixture->harness.core;
  QWidget host;
  const TrustSubject subject{kUpdater, "team_signed:ABCDE12345"};
  // The host window owns the button, so it is not deleted here.
  auto* button = new TrustAppButton(*fixture->viewModel, subject, &host);
  host.show();
  // Planted so that the check below can tell clearing the error from never having had one.
  fixture->viewModel->setTrustUpdateError(std::string("old"));
  QTest::mouseClick(button, Qt::LeftButton);
  // Thirty-two raw bytes, the size of a SHA-256 digest, not its printed form.
  const std::string digest(32, '\xab');
  core.fingerprints.front()(digest);
  EXPECT_EQ(fixture->viewModel->trustUpdateError(), std::nullopt) << "a measurement clears the old error";
  QMessageBox* box = button->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->text(), "信任 updater 的所有行为？");
  // The dialog prints the digest in hex, two characters a byte. The expected text starts as 64
  // times "a", and replacing each of its 32 pairs "aa" with "ab" gives "abab…", the bytes 0xab
  // written out.
  EXPECT_TRUE(box->informativeText().endsWith(QString(kUpdater) + "\n\nSHA-256 " +
                                              QString(64, 'a').replace(QRegularExpression("aa"), "ab")))
      << box->informativeText().toStdString();
  QTest::mouseClick(child<QPushButton>(box, "trustButton.confirm"), Qt::LeftButton);
  ASSERT_EQ(core.binaryUpdates.size(), 1u);
  EXPECT_EQ(core.binaryUpdates[0].first, subject);
  // What is sent is the raw digest that was measured before the question, so the trust covers the
  // very file the person was asked about.
  EXPECT_EQ(core.binaryUpdates[0].second, std::optional<std::string>(digest));
  settle();
  EXPECT_EQ(button->confirmation(), nullptr);
}

// ---- Finding detail ----

struct DetailFixture {
  // Declared first and so destroyed last: the window, with the details it owns, goes while the
  // view model still exists.
  std::unique_ptr<ui::testing::UiFixture> ui = ui::testing::makeUiFixture();
  QWidget window;
  DashboardViewModel& vm() { return *ui->viewModel; }
  // Shows the detail of the fixture finding with this id. An unknown id fails the test and gives
  // null. The detail deletes itself on close, so tests that may close it hold it in a QPointer,
  // which then turns null.
  FindingDetailView* open(const char* id) {
    window.resize(1200, 820);
    window.show();
    for (const auto& f : vm().findings())
      if (f.id == id) {
        auto* detail = new FindingDetailView(vm(), f, &window);
        detail->setAttribute(Qt::WA_DeleteOnClose);
        detail->open();
        return detail;
      }
    ADD_FAILURE() << id;
    return nullptr;
  }
};

// Walks one detail through block, unblock, approve and trust, and checks after each step what
// reached the fake core. The steps build on each other: the unblock button is used after the
// answer has made the program blocked.
TEST(FindingDetail, BlocksWithAScopeUnblocksApprovesAndTrustsByTheRightCalls) {
  DetailFixture f;
  auto& core = *f.ui->harness.core;
  QPointer<FindingDetailView> detail = f.open("F-1");
  ASSERT_TRUE(detail);
  EXPECT_TRUE(visibleTo(child(detail, "findingDetail.connections"), detail));
  EXPECT_TRUE(visibleTo(child(detail, "findingDetail.fileActivity"), detail));
  EXPECT_TRUE(visibleTo(child(detail, "findingDetail.pathOnlyWarning"), detail)) << "unsigned";
  // The related connections are the connection list's own rows, with the whole explanation.
  std::vector<ui::FlowRow*> rows;  // FlowRow has no meta-object of its own: cast each child
  // Looks at direct children, because each row has widgets nested inside it that are not rows.
  for (QWidget* w : child(detail, "findingDetail.connectionRows")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (auto* row = dynamic_cast<ui::FlowRow*>(w)) rows.push_back(row);
  ASSERT_EQ(rows.size(), 2u);
  QStringList texts;
  for (auto* label : rows.front()->findChildren<QLabel*>()) texts << label->text();
  // The expected text comes from the same view model and formatter as the row's, and the first row
  // must stand for the first related flow.
  const auto related = f.vm().relatedFlows(f.vm().findings().front());
  ASSERT_FALSE(related.empty());
  EXPECT_TRUE(texts.contains(QString::fromStdString(ui::destinationContextSummary(related.front(), false))))
      << texts.join(" | ").toStdString();

  QTest::mouseClick(child<ui::NoltButton>(detail, "findingDetail.block"), Qt::LeftButton);
  BlockProgramSheet* sheet = detail->blockSheet();
  ASSERT_NE(sheet, nullptr);
  child<QLineEdit>(sheet, "blockSheet.host")->setText("203.0.113.9");
  QTest::mouseClick(child<ui::NoltButton>(sheet, "blockSheet.block"), Qt::LeftButton);
  ASSERT_EQ(core.blockUpdates.size(), 1u);
  // The detail passes its finding's rule on to the sheet, so the block records which rule led to
  // it.
  EXPECT_EQ(core.blockUpdates[0].ruleID, std::optional<std::string>("APP-PATH-001"));
  EXPECT_EQ(core.blockUpdates[0].scope->host, "203.0.113.9");
  BlockScope stored;
  stored.host = "203.0.113.9";
  // The answer carries the entry with its scope. That closes the sheet and also fills the detail's
  // scope line, which is built from the stored entry.
  core.answer("block", snapshotWith({blockedEntry(kUpdater, stored)}));
  f.ui->harness.pump();
  settle();
  EXPECT_EQ(detail->blockSheet(), nullptr) << "closed once blocked";
  EXPECT_TRUE(child<QLabel>(detail, "findingDetail.blockScope")->text().startsWith("仅 203.0.113.9 · "));

  QTest::mouseClick(child<ui::NoltButton>(detail, "findingDetail.unblock"), Qt::LeftButton);
  ASSERT_EQ(core.blockUpdates.size(), 2u);
  // An unblock lifts the whole entry: it carries neither the scope nor the rule that the block was
  // made with.
  EXPECT_FALSE(core.blockUpdates[1].blocked);
  EXPECT_FALSE(core.blockUpdates[1].scope.has_value());
  EXPECT_FALSE(core.blockUpdates[1].ruleID.has_value());

  // Approving asks first in a modal box. The update is sent when that box is confirmed, naming the
  // rule and true for approved.
  detail->confirmApproval();
  ASSERT_NE(detail->approvalConfirmation(), nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), detail->approvalConfirmation());
  QTest::mouseClick(child<QPushButton>(detail->approvalConfirmation(), "findingDetail.approvalConfirm"),
                    Qt::LeftButton);
  ASSERT_EQ(core.trustUpdates.size(), 1u);
  EXPECT_EQ(core.trustUpdates[0], std::make_pair(std::string("APP-PATH-001"), true));

  QTest::mouseClick(detail->trustButton(), Qt::LeftButton);
  // The trust button inside the detail starts with a measurement of the finding's program, so the
  // last logged call is a fingerprint and not yet a trust.
  EXPECT_EQ(core.log.back(), std::string("fingerprint ") + kUpdater);
}

TEST(FindingDetail, RelatedConnectionsFitTheDetailInEnglish) {
  // Set before the widgets are built, so that they are laid out with English texts. The language
  // is shared by the whole process, and other tests here compare Chinese texts, so it is put back
  // at the end.
  setCurrentUILanguage(UILanguage::english);
  DetailFixture f;
  QPointer<FindingDetailView> detail = f.open("F-1");
  settle();
  auto* scroll = detail->findChild<QScrollArea*>("findingDetail.scroll");
  ASSERT_NE(scroll, nullptr);
  // Wider content would be cut at the scroll bar.
  EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// Each Escape goes to the active modal widget, as a real key press would. The sheet is on top and
// takes the first, and the detail takes the second. The QPointers show that each was deleted, not
// just hidden.
TEST(FindingDetail, EscapeOverTheDetailClosesOnlyTheSheet) {
  DetailFixture f;
  QPointer<FindingDetailView> detail = f.open("F-1");
  detail->showBlockSheet();
  QPointer<BlockProgramSheet> sheet = detail->blockSheet();
  ASSERT_TRUE(sheet);
  ASSERT_EQ(QApplication::activeModalWidget(), sheet.data());
  QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(sheet) << "the sheet is gone";
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->isVisible());
  QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(detail);
}

TEST(FindingDetail, ClosesWhenTrustTurnsTrueNotWhenAlreadyTrusted) {
  TrustedBehavior approval;
  approval.ruleID = "APP-PATH-001";
  // Rule, path and signer must all be those of F-1 for the approval to count for that finding.
  approval.subject = {kUpdater, "unsigned"};
  {
    DetailFixture f;
    QPointer<FindingDetailView> detail = f.open("F-1");
    // The detail was opened while the finding was untrusted, so this snapshot is a change to
    // trusted and closes it.
    f.vm().applySnapshot(*snapshotWith({}, {approval}));
    settle();
    EXPECT_FALSE(detail);
  }
  DetailFixture f;
  // Here the approval is in place before the detail opens. A later snapshot that still has it is
  // no change, so someone who opens an already trusted finding to read it keeps it open, even as
  // the block list changes.
  f.vm().applySnapshot(*snapshotWith({}, {approval}));
  QPointer<FindingDetailView> detail = f.open("F-1");
  f.vm().applySnapshot(*snapshotWith({blockedEntry(kUpdater)}, {approval}));
  settle();
  EXPECT_TRUE(detail && detail->isVisible());
}

TEST(FindingDetail, LeavesOutWhatTheFindingLacks) {
  DetailFixture f;
  auto snapshot = ui::testing::fixtureSnapshot();
  snapshot.findings[1].connectionIDs.clear();  // count stays 1, no flows
  // A platform signer is more than a bare path, so the warning about trusting a path alone does
  // not apply.
  snapshot.findings[1].trustSubject = TrustSubject{"/usr/sbin/sshd", "platform"};
  f.vm().applySnapshot(snapshot);
  QPointer<FindingDetailView> detail = f.open("F-2");
  EXPECT_FALSE(visibleTo(child(detail, "findingDetail.connections"), detail));
  EXPECT_FALSE(visibleTo(child(detail, "findingDetail.fileActivity"), detail));
  // Looked up directly rather than with child(), which would fail the test for a missing widget.
  // The two sections above exist but are hidden, whereas these two are not created at all.
  EXPECT_EQ(detail->findChild<QWidget*>("findingDetail.pathOnlyWarning"), nullptr) << "platform signer";
  EXPECT_EQ(detail->findChild<QWidget*>("findingDetail.block"), nullptr) << "nothing blockable";
  EXPECT_TRUE(child<QLabel>(detail, "findingDetail.evidenceNote")->text().startsWith("证据只来自 Nolt 记录的连接（"));
}

TEST(FindingDetail, EnglishShowsNoHanCharacter) {
  setCurrentUILanguage(UILanguage::english);
  {
    DetailFixture f;
    // Starts from a blocked program so that the texts of the blocked state are checked as well.
    f.vm().applySnapshot(*snapshotWith({blockedEntry(kUpdater)}));
    QPointer<FindingDetailView> detail = f.open("F-1");
    detail->refreshNow();
    expectNoHan(detail);
    detail->showBlockSheet();
    // The invalid port brings up the sheet's error text, which visibleTexts() would otherwise skip
    // as hidden.
    child<QLineEdit>(detail->blockSheet(), "blockSheet.port")->setText("8o");
    expectNoHan(detail->blockSheet());
    detail->blockSheet()->reject();
    detail->confirmApproval();
    expectNoHan(detail->approvalConfirmation());
    FindingAlertBanner banner(f.vm().findings()[0], {}, {});
    expectNoHan(&banner);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// ---- Presenter and banner ----

TEST(FindingPresenter, BannerOpensTheDetailAndClosingClearsThePresentedFinding) {
  auto fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  QWidget window;
  window.resize(1200, 820);
  window.show();
  FindingPresenter presenter(vm, &window);
  EXPECT_EQ(presenter.banner(), nullptr);
  // Hands over a finding as newly found, which puts up the banner without opening the detail.
  vm.presentNewFindings({vm.findings()[0]});
  ASSERT_NE(presenter.banner(), nullptr);
  EXPECT_EQ(child<QLabel>(presenter.banner(), "findingBanner.title")->text(),
            QString::fromStdString("新的高风险：" + vm.findings()[0].title));
  // View does three things at once: it clears the banner, switches to the findings section and
  // presents the detail of that finding.
  QTest::mouseClick(child<ui::NoltButton>(presenter.banner(), "findingBanner.view"), Qt::LeftButton);
  settle();
  EXPECT_EQ(vm.alertBanner(), std::nullopt);
  EXPECT_EQ(presenter.banner(), nullptr);
  EXPECT_EQ(vm.selectedSection(), DashboardSection::findings);
  ASSERT_NE(presenter.detail(), nullptr);
  EXPECT_EQ(presenter.detail()->finding().id, "F-1");
  // Closing by the keyboard must also clear the presented id in the view model, or the view model
  // would still name a finding whose detail is gone.
  QTest::keyClick(presenter.detail(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(vm.presentedFindingID(), std::nullopt);
  EXPECT_EQ(presenter.detail(), nullptr);

  // Dismissing takes the banner away but never presents the finding, unlike View above.
  vm.presentNewFindings({vm.findings()[1]});
  QTest::mouseClick(child<QAbstractButton>(presenter.banner(), "findingBanner.dismiss"), Qt::LeftButton);
  settle();
  EXPECT_EQ(vm.alertBanner(), std::nullopt);
  EXPECT_EQ(vm.presentedFindingID(), std::nullopt);
}

// The prompts take the banner's place while connections wait; both float
// 76 below the top, 560 wide, centred right of a 232-wide sidebar.
// A 1200-wide window with a presenter of overlays beside a 232-wide sidebar.
struct OverlayWindow {
  // The order of these members matters: vm is taken from the fixture, and the presenter, declared
  // last, is destroyed before the window and view model it works on.
  std::unique_ptr<ui::testing::UiFixture> fixture = ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  QWidget window;
  std::unique_ptr<FindingPresenter> presenter;
  OverlayWindow() {
    window.resize(1200, 820);
    window.show();
    presenter = std::make_unique<FindingPresenter>(vm, &window, 232, 76);
  }
};

TEST(FindingPresenter, PromptsHideTheBannerAndBothCentreOverTheDetailArea) {
  OverlayWindow w;
  DashboardViewModel& vm = w.vm;
  QWidget& window = w.window;
  FindingPresenter& presenter = *w.presenter;
  vm.presentNewFindings({vm.findings()[0]});
  vm.receiveEnforcementReport(ui::testing::fixtureReport(true));
  settle();
  ASSERT_TRUE(presenter.prompts()->isVisible());
  // Worked out: 1200 - 232 leaves 968 for the detail area, 968 - 560 leaves 408, half of that is
  // 204, so x is 436.
  EXPECT_EQ(presenter.prompts()->x(), 232 + (1200 - 232 - 560) / 2);
  EXPECT_EQ(presenter.prompts()->y(), 76);
  EXPECT_EQ(presenter.prompts()->width(), 560);
  EXPECT_LE(presenter.prompts()->height(), 300);
  ASSERT_NE(presenter.banner(), nullptr);
  EXPECT_FALSE(presenter.banner()->isVisible());
  // A second finding arriving while the prompts are up must not bring the banner to the front.
  vm.presentNewFindings({vm.findings()[1]});
  settle();
  ASSERT_NE(presenter.banner(), nullptr);
  EXPECT_FALSE(presenter.banner()->isVisible()) << "a new finding waits behind the prompts too";

  // The last prompt answered: the banner shows in the prompts' place.
  vm.receiveEnforcementReport(ui::testing::fixtureReport(false));
  settle();
  EXPECT_FALSE(presenter.prompts()->isVisible());
  ASSERT_TRUE(presenter.banner()->isVisible());
  EXPECT_EQ(presenter.banner()->geometry().topLeft(), QPoint(232 + (1200 - 232 - 560) / 2, 76));
  EXPECT_EQ(presenter.banner()->width(), 560);
  // Resizing must move the banner as well: (1500 - 232 - 560) / 2 is 354, so x goes from 436 to
  // 586.
  window.resize(1500, 820);
  settle();
  EXPECT_EQ(presenter.banner()->x(), 232 + (1500 - 232 - 560) / 2);
}

TEST(FindingPresenter, ALongBannerTitleWrapsRatherThanBeingCut) {
  OverlayWindow w;
  DashboardViewModel& vm = w.vm;
  FindingPresenter& presenter = *w.presenter;
  // Each language its own finding: a banner already showing one stays.
  const std::pair<UILanguage, std::size_t> cases[] = {{UILanguage::english, 0}, {UILanguage::simplifiedChinese, 1}};
  for (const auto& [language, index] : cases) {
    setCurrentUILanguage(language);
    // A copy, so lengthening the title and subject leaves the view model's own finding as it was.
    SecurityFinding finding = vm.findings()[index];
    finding.title += " from a folder any user can write to";
    finding.subject = "/home/user/.local/share/applications/some/deeply/nested/folder/updater";
    vm.presentNewFindings({finding});
    settle();
    ASSERT_NE(presenter.banner(), nullptr);
    auto* title = presenter.banner()->findChild<QLabel*>("findingBanner.title");
    auto* subject = presenter.banner()->findChild<QLabel*>("findingBanner.subject");
    auto* view = presenter.banner()->findChild<QWidget*>("findingBanner.view");
    ASSERT_TRUE(title && subject && view);
    // heightForWidth gives the height the wrapped text needs at the label's real width. A label
    // lower than that would cut off its last line.
    EXPECT_GE(title->height(), title->heightForWidth(title->width())) << "every line of the title shows";
    // More than one and a half line heights means at least two lines, which proves that the title
    // was long enough to test wrapping.
    EXPECT_GT(title->height(), title->fontMetrics().height() * 3 / 2) << "on more than one line";
    // The subject stays on one line, so the text it holds must fit its width even though the full
    // path is long.
    EXPECT_LE(subject->fontMetrics().horizontalAdvance(subject->text()), subject->width());
    EXPECT_LE(title->geometry().right(), view->geometry().left());
    EXPECT_EQ(presenter.banner()->width(), 560);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::risk
