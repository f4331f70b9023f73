/*
 * Opens the consent, retirement and preview sheets over a shown window, closes them by key, click
 * or deletion, and checks which callback ran and how often. present() opens a sheet and holds it
 * in a QPointer; settle() then lets its deferred deletion happen, so a null pointer afterwards
 * proves that the sheet destroyed itself. PreviewCalls records what the preview passes to its send
 * and cancel actions. The UI language outlives a single test, so the fixture sets it before and
 * after each one.
 */
#include "app/ui/ai/ai_sheets.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"

namespace nolt_app::ui::ai {
namespace {

class AiSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    window.resize(800, 600);
    window.show();
  }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
  // Returns a QPointer because a closed sheet deletes itself and a raw pointer would dangle.
  // open() returns at once, unlike exec(), so the test can go on to send events.
  template <typename Sheet>
  QPointer<Sheet> present(Sheet* sheet) {
    sheet->open();
    QApplication::processEvents();
    return sheet;
  }
  static void settle() {
    // Several passes, since handling one event can post another. processEvents() does not deliver
    // DeferredDelete events while no outer event loop runs, so those are sent explicitly, for
    // every receiver.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QWidget window;
};

enum class Close { escape, returnKey, cancelButton, confirmButton };

void closeBy(ConfirmationSheet* sheet, Close how) {
  switch (how) {
    case Close::escape: QTest::keyClick(sheet, Qt::Key_Escape); break;
    case Close::returnKey: QTest::keyClick(sheet, Qt::Key_Return); break;
    case Close::cancelButton: sheet->cancelButton()->click(); break;
    case Close::confirmButton: sheet->confirmButton()->click(); break;
  }
}

TEST_F(AiSheets, ConsentRunsEnableOnlyOnConfirmOrReturn) {
  struct Case {
    Close how;
    int enables;
    bool closed;
  };
  for (const Case& c : {Case{Close::escape, 0, true}, Case{Close::returnKey, 1, true},
                        Case{Close::cancelButton, 0, true}, Case{Close::confirmButton, 1, true}}) {
    int enables = 0;
    int finished = 0;
    auto sheet = present(new AiConsentView([&] { ++enables; }, &window));
    QObject::connect(sheet, &QDialog::finished, [&] { ++finished; });
    // The focused button must not take Return for itself.
    sheet->cancelButton()->setFocus();
    closeBy(sheet, c.how);
    settle();
    EXPECT_EQ(enables, c.enables) << static_cast<int>(c.how);
    // Confirming both runs the action and closes the sheet, and must still count as one closing.
    EXPECT_EQ(finished, 1) << static_cast<int>(c.how);
    EXPECT_TRUE(sheet.isNull());
  }
}

TEST_F(AiSheets, RetirementHasNoDefaultButton) {
  int retires = 0;
  auto sheet = present(new AiRetirementView([&] { ++retires; }, &window));
  EXPECT_FALSE(sheet->confirmButton()->isDefault());
  EXPECT_FALSE(sheet->confirmButton()->autoDefault());
  EXPECT_FALSE(sheet->cancelButton()->autoDefault());
  // QDialog hands Return to a focused button that has autoDefault. With it off on both, Return
  // must do nothing, whichever of them has the focus.
  for (QPushButton* focus : {sheet->confirmButton(), sheet->cancelButton()}) {
    focus->setFocus();
    QTest::keyClick(sheet, Qt::Key_Return);
    settle();
    // Fatal on failure, because the sheet is dereferenced right after.
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
  }
  EXPECT_EQ(retires, 0);
  QTest::keyClick(sheet, Qt::Key_Escape);
  settle();
  EXPECT_TRUE(sheet.isNull());
  EXPECT_EQ(retires, 0);

  auto again = present(new AiRetirementView([&] { ++retires; }, &window));
  again->confirmButton()->click();
  settle();
  EXPECT_EQ(retires, 1);
  EXPECT_TRUE(again.isNull());
}

// Records the calls of one preview. The actions capture `this`, so the object must stay in place
// and outlive the sheet.
struct PreviewCalls {
  std::vector<nolt::v1::AiPreparedRequest> sent;
  std::vector<std::string> cancelled;
  AiScreenActions actions() {
    AiScreenActions a;
    a.send = [this](const nolt::v1::AiPreparedRequest& p) { sent.push_back(p); };
    a.cancel = [this](const std::string& id) { cancelled.push_back(id); };
    return a;
  }
};

nolt::v1::AiPreparedRequest prepared(std::string body) {
  nolt::v1::AiPreparedRequest p;
  p.set_request_id("req-1");
  p.set_endpoint("https://api.example.test/v1/chat/completions");
  p.set_body(std::move(body));
  p.set_model_id("model-x");
  p.set_case_count(3);
  return p;
}

TEST_F(AiSheets, PreviewCancelsOnceAfterEveryClosingButSend) {
  for (Close how : {Close::escape, Close::cancelButton}) {
    PreviewCalls calls;
    auto sheet = present(new AiPreviewView(calls.actions(), prepared("{}"), &window));
    closeBy(sheet, how);
    // Not inside the closing itself.
    EXPECT_TRUE(calls.cancelled.empty());
    settle();
    EXPECT_EQ(calls.cancelled, std::vector<std::string>{"req-1"});
    EXPECT_TRUE(calls.sent.empty());
  }
  // The presenter dropping its request.
  PreviewCalls calls;
  auto sheet = present(new AiPreviewView(calls.actions(), prepared("{}"), &window));
  // Deleted without being closed first; the cancel must still arrive, and settle() would bring out
  // a second one.
  delete sheet.data();
  settle();
  EXPECT_EQ(calls.cancelled, std::vector<std::string>{"req-1"});
}

TEST_F(AiSheets, PreviewSendsTheUnchangedRequestAndNeverCancels) {
  // The 14 bytes hold an invalid UTF-8 pair (0xC3 needs a continuation byte, 0x28 is none), a
  // newline and two spaces. A body that had passed through the lossy display text would come back
  // different.
  const std::string body = std::string("{\"a\":\"\xC3\x28\"}\n  x", 14);
  for (Close how : {Close::returnKey, Close::confirmButton}) {
    PreviewCalls calls;
    auto sheet = present(new AiPreviewView(calls.actions(), prepared(body), &window));
    closeBy(sheet, how);
    settle();
    ASSERT_EQ(calls.sent.size(), 1u);
    EXPECT_EQ(calls.sent[0].body(), body);
    EXPECT_EQ(calls.sent[0].model_id(), "model-x");
    EXPECT_EQ(calls.sent[0].case_count(), 3u);
    EXPECT_TRUE(calls.cancelled.empty());
    EXPECT_TRUE(sheet.isNull());
  }
}

TEST_F(AiSheets, PreviewShowsBodiesLiterally) {
  PreviewCalls calls;
  auto sheet = present(new AiPreviewView(calls.actions(), prepared("<b>x</b>\xFF"), &window));
  EXPECT_EQ(sheet->bodyLabel()->textFormat(), Qt::PlainText);
  // 0xFF cannot occur in UTF-8 and shows as U+FFFD, the bytes EF BF BD. The cut-off sequence E2 82
  // below gives one such character, not two.
  EXPECT_EQ(sheet->bodyLabel()->text(), QString::fromUtf8("<b>x</b>\xEF\xBF\xBD"));
  EXPECT_EQ(previewBodyText("a\xE2\x82"), "a\xEF\xBF\xBD");
  EXPECT_EQ(previewBodyText(""), "");
  // Nothing but the endpoint and the body of the request is shown.
  for (QLabel* label : sheet->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains("model-x"));
    EXPECT_NE(label->textFormat(), Qt::AutoText) << label->text().toStdString();
  }
  sheet->reject();
  settle();
}

TEST_F(AiSheets, TextsNameNoMacFacilityAndQuoteTheServiceHost) {
  for (UILanguage language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    // Indexes 0 to 9 are the consent paragraphs and 10 to 13 the retirement ones, so texts[10]
    // below is the first retirement paragraph.
    std::vector<std::string> texts = consentParagraphs();
    for (const auto& t : retirementParagraphs()) texts.push_back(t);
    ASSERT_EQ(texts.size(), 14u);
    for (const std::string& t : texts) {
      for (const char* word : {"钥匙串", "Keychain", "macOS", "Mac "}) EXPECT_EQ(t.find(word), std::string::npos) << t;
    }
    EXPECT_NE(texts[0].find(NOLT_AI_SERVICE_HOST), std::string::npos);
    EXPECT_NE(texts[10].find(NOLT_AI_SERVICE_HOST), std::string::npos);
  }
  // English is still set here, from the last round of the loop.
  EXPECT_NE(consentParagraphs()[9].find("Secret Service"), std::string::npos);
}

TEST_F(AiSheets, EnglishSheetsShowNoChineseText) {
  setCurrentUILanguage(UILanguage::english);
  std::vector<QDialog*> sheets{new AiConsentView([] {}, &window), new AiRetirementView([] {}, &window),
                               new AiPreviewView({}, prepared("{}"), &window)};
  for (QDialog* sheet : sheets) {
    QStringList texts;
    for (QLabel* l : sheet->findChildren<QLabel*>()) texts << l->text();
    for (QAbstractButton* b : sheet->findChildren<QAbstractButton*>()) texts << b->text();
    // The range is the CJK Unified Ideographs block.
    for (const QString& t : texts)
      for (QChar c : t) EXPECT_FALSE(c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) << t.toStdString();
    delete sheet;
  }
  settle();
}

}  // namespace
}  // namespace nolt_app::ui::ai
