/*
 * Runs the history dialog against a scripted core: a test opens it with a status, pumps the
 * executor and Qt's events by hand, then checks widgets found by object name or the bytes of the
 * exported file. The fixture swaps the process-wide file picker for one that returns a preset
 * path, and restores it when the test ends.
 */
#include "app/ui/ai/ai_history_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/model/ui_language.h"
#include "app/ui/testing/ai_fixture.h"

namespace nolt_app::ui::ai {
namespace {

nolt::v1::AiAuditRecord record(std::string id, std::int64_t sentAt, std::string status,
                               std::optional<std::string> errorCode = std::nullopt, std::string body = {}) {
  nolt::v1::AiAuditRecord r;
  r.set_request_id(std::move(id));
  r.set_sent_at_unix_ms(sentAt);
  r.set_status(std::move(status));
  // An unset code and an empty one differ in the export: the first is left out, the second appears
  // as "errorCode":"".
  if (errorCode) r.set_error_code(*errorCode);
  r.set_body(std::move(body));
  return r;
}

class AiHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    ai = nolt_app::ui::testing::makeAiFixture(executor);
    // Copied before the assignment below overwrites it, so TearDown can put it back.
    saveChooser = saveFileChooser();
    saveFileChooser() = [this](QWidget*, const QString& proposed) -> std::optional<QString> {
      proposedNames.push_back(proposed);
      return chosen;
    };
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override {
    // The dialog goes first, while the coordinator it points to still exists; the pump then runs
    // whatever its destruction queued.
    view.reset();
    pump();
    saveFileChooser() = saveChooser;
  }
  // The first pump lets the dialog's status request reach the core, and the second delivers the
  // answer to the rows. Without either, the checks would see an unfilled list.
  AiHistoryView& open(const nolt::v1::AiStatus& status, std::optional<std::string> exportError = std::nullopt) {
    view = std::make_unique<AiHistoryView>(*ai->coordinator, aiActionsFor(*ai->coordinator), std::move(exportError),
                                           nullptr);
    view->show();
    pump();
    ai->core.answer(status);  // the refresh on opening
    pump();
    return *view;
  }
  void pump() {
    // A task may post a Qt event and an event may queue a task, so a single pass could leave work
    // behind.
    for (int i = 0; i < 4; ++i) {
      executor.runPending();
      QApplication::processEvents();
    }
  }
  static QByteArray contents(const QString& path) {
    QFile f(path);
    // The marker tells a file that cannot be opened from one that is empty.
    if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
    return f.readAll();
  }
  bool errorShown() const {
    auto* error = view->findChild<QLabel*>("ai.history.error");
    return error && error->isVisibleTo(view.get());
  }

  // Members are destroyed in reverse order, so the executor outlives the fixture that was built on
  // it, and the view goes before both.
  ManualExecutor executor;
  std::unique_ptr<nolt_app::ui::testing::AiFixture> ai;
  ChooseSaveFile saveChooser;
  std::optional<QString> chosen;
  std::vector<QString> proposedNames;
  QTemporaryDir dir;
  std::unique_ptr<AiHistoryView> view;
};

TEST_F(AiHistoryTest, ExportWritesOnlyTheRecordsInTheDefaultJsonMapping) {
  nolt::v1::AiStatus status;
  status.set_remaining_cases_today(7);  // not exported
  *status.add_audit_records() = record("a", 86'400'000, "completed", std::nullopt, "\xFF");
  *status.add_audit_records() = record("b", 0, "failed", "ai.transport");
  *status.add_audit_records() = record("c", 0, "", "");
  open(status);
  chosen = dir.filePath("history.json");
  view->exportRecords();
  EXPECT_EQ(proposedNames, std::vector<QString>{"nolt-ai-history.json"});
  // The JSON mapping writes bytes as base64, so 0xFF becomes "/w==", and 64-bit integers as
  // strings. The zero times of b and c and the empty status of c are default values and are left
  // out.
  EXPECT_EQ(contents(*chosen),
            QByteArray(R"({"auditRecords":[)"
                       R"({"requestId":"a","body":"/w==","sentAtUnixMs":"86400000","status":"completed"},)"
                       R"({"requestId":"b","status":"failed","errorCode":"ai.transport"},)"
                       R"({"requestId":"c","errorCode":""}]})"));
  EXPECT_FALSE(errorShown());
}

TEST_F(AiHistoryTest, ClearingEmptiesTheListAndTheNextExportIsEmpty) {
  nolt::v1::AiStatus status;
  *status.add_audit_records() = record("a", 1, "completed");
  open(status);
  EXPECT_EQ(view->findChildren<QWidget*>("ai.history.row").size(), 1);
  view->findChild<QAbstractButton*>("ai.history.clear")->click();
  pump();
  ASSERT_FALSE(ai->core.commands.empty());
  EXPECT_TRUE(ai->core.commands.back().clear_history());
  // The click only sends the command; the row disappears once the core answers with a status that
  // has no records.
  ai->core.answer(nolt::v1::AiStatus());
  pump();
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->findChildren<QWidget*>("ai.history.row").size(), 0);
  chosen = dir.filePath("empty.json");
  view->exportRecords();
  EXPECT_EQ(contents(*chosen), "{}");
}

TEST_F(AiHistoryTest, SendTimesAreUtcWholeSecondsWhateverTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
  // tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Shanghai is eight hours ahead, so a local-time rendering would show 08:00:00 here.
  EXPECT_EQ(historyTimeText(86'400'000), "1970-01-02 00:00:00 +0000");
  EXPECT_EQ(historyTimeText(86'400'999), "1970-01-02 00:00:00 +0000");
  EXPECT_EQ(historyTimeText(-1), "1969-12-31 23:59:59 +0000");
  nolt::v1::AiStatus status;
  *status.add_audit_records() = record("a", 86'400'000, "expired");
  open(status);
  EXPECT_EQ(view->findChild<QLabel*>("ai.history.when")->text(), "1970-01-02 00:00:00 +0000 · expired");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(AiHistoryTest, BodyIsDecodedOnlyWhenOpenedAndShownLiterally) {
  nolt::v1::AiStatus status;
  *status.add_audit_records() = record("a", 1, "completed", std::nullopt, "<b>x</b>\xC3");
  open(status);
  EXPECT_EQ(view->findChild<QLabel*>("ai.history.body"), nullptr);
  view->findChild<QAbstractButton*>("ai.history.disclosure")->click();
  pump();
  auto* body = view->findChild<QLabel*>("ai.history.body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  // The tags stay visible as text, and the lone 0xC3, the start of a two-byte sequence that never
  // completes, turns into U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(body->text(), QString::fromUtf8("<b>x</b>\xEF\xBF\xBD"));
}

TEST_F(AiHistoryTest, CancelledPanelClearsTheOldErrorAndWritesNothing) {
  open(nolt::v1::AiStatus(), std::string("无法保存文件，请重试。"));
  EXPECT_TRUE(errorShown());
  // An empty optional from the replaced picker stands for the user cancelling.
  chosen.reset();
  view->exportRecords();
  EXPECT_FALSE(errorShown());
  EXPECT_EQ(view->exportError(), std::nullopt);
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(AiHistoryTest, FailedWriteKeepsTheOldFileAndItsTextSurvivesAClear) {
  nolt::v1::AiStatus status;
  *status.add_audit_records() = record("a", 1, "completed");
  open(status);
  // A folder that does not exist can never be written.
  chosen = dir.filePath("missing/history.json");
  view->exportRecords();
  EXPECT_EQ(view->exportError(), "无法保存文件，请重试。");
  EXPECT_TRUE(errorShown());
  view->clearRecords();
  pump();
  // The new status rebuilds the rows but does not touch the error label, which only another export
  // resets.
  ai->core.answer(nolt::v1::AiStatus());
  pump();
  EXPECT_TRUE(errorShown());

  // A read-only folder keeps the file it holds (root may write anyway).
  const QString folder = dir.filePath("locked");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString target = folder + "/history.json";
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  ::chmod(folder.toLocal8Bit().constData(), 0555);
  // Without write permission on the folder no temporary file can be created next to the target, so
  // the write fails before the old contents are at risk.
  chosen = target;
  view->exportRecords();
  if (::geteuid() != 0) {
    EXPECT_EQ(view->exportError(), "无法保存文件，请重试。");
    EXPECT_EQ(contents(target), "old");
  }
  ::chmod(folder.toLocal8Bit().constData(), 0755);
  // The message is looked up when the export fails, so the next failure comes out in the new
  // language.
  setCurrentUILanguage(UILanguage::english);
  chosen = dir.filePath("missing/again.json");
  view->exportRecords();
  EXPECT_EQ(view->exportError(), "Unable to save the file. Please try again.");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::ui::ai
