/*
 * Drives the assessment card, sample sheet, explanation card and leads view without a real core or
 * file panel. The fixture replaces the actions with recorders that keep the `done` callbacks, so a
 * test decides when a reply arrives and what it holds. Model state goes in through publish(), and
 * pump() lets queued work and Qt events run before the widgets are inspected. The save chooser is
 * process-wide, so SetUp stores it and TearDown puts it back.
 */
#include "app/ui/ai/ai_assessment_views.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/testing/ai_fixture.h"

namespace nolt_app::ui::ai {
namespace {

// Sets only the requested model, so modelLine falls back to it until a test adds an actual one. A
// nullopt finding leaves the finding id unset.
nolt::v1::AiAssessment assessment(std::string id, nolt::v1::AiPurpose purpose, std::optional<std::string> finding) {
  nolt::v1::AiAssessment a;
  a.set_id(std::move(id));
  a.set_purpose(purpose);
  if (finding) a.set_finding_id(*finding);
  a.set_requested_model("requested-m");
  return a;
}

// The views have no meta-object of their own, so they are found by name.
template <typename T>
std::vector<T*> named(const QObject& root, const char* name) {
  std::vector<T*> out;
  for (QObject* o : root.findChildren<QObject*>(QString::fromLatin1(name)))
    if (auto* t = dynamic_cast<T*>(o)) out.push_back(t);
  return out;
}
// Returns null when nothing matches, which lets a test assert that a sheet did not open.
template <typename T>
T* first(const QObject& root, const char* name) {
  auto all = named<T>(root, name);
  return all.empty() ? nullptr : all.front();
}

class AiAssessmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the language so the result does not depend on what an earlier test or the system
    // selected.
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    ai = nolt_app::ui::testing::makeAiFixture(executor);
    actions.prepare = [this](nolt::v1::AiPurpose purpose, std::optional<std::string> finding, bool,
                             std::function<void(AiScreenActions::Prepared)> done) {
      EXPECT_EQ(purpose, nolt::v1::AI_PURPOSE_EXPLANATION);
      // A missing finding is recorded as an empty string, so the entry still counts as one prepare
      // call.
      prepared.push_back(finding.value_or(""));
      prepares.push_back(std::move(done));
    };
    actions.sendFeedback = [this](const std::string& id, const std::string& value) {
      feedback.emplace_back(id, value);
    };
    actions.exportSample = [this](const std::string& id, std::function<void(std::optional<std::string>)> done) {
      exported.push_back(id);
      samples.push_back(std::move(done));
    };
    actions.cancel = [](const std::string&) {};
    saved = saveFileChooser();
    saveFileChooser() = [this](QWidget*, const QString& name) -> std::optional<QString> {
      proposed.push_back(name);
      return chosen;
    };
    window.resize(900, 700);
    window.show();
  }
  // The widget is destroyed while the model and executor still exist, and the pump then runs
  // whatever its destruction left queued.
  void TearDown() override {
    widget.reset();
    pump();
    saveFileChooser() = saved;
  }
  // Alternates the two queues a few times, because executor work can post Qt events and handling
  // those can queue more executor work; one round could stop halfway through such a chain.
  void pump() {
    for (int i = 0; i < 4; ++i) {
      executor.runPending();
      QApplication::processEvents();
    }
  }
  // Publishes `status` through the coordinator's own exchange.
  void publish(const nolt::v1::AiStatus& status) {
    while (!ai->core.calls.empty()) ai->core.answer(status);
    // The loop above has answered all earlier calls, so the answer below goes to the one refresh()
    // causes. The pump in between gives queued work the chance to make that call.
    ai->coordinator->refresh();
    pump();
    ai->core.answer(status);
    pump();
  }
  template <typename T = QWidget>
  QList<T*> all(const char* name) const {
    return widget->findChildren<T*>(QString::fromLatin1(name));
  }
  // False for a missing widget as well as a hidden one. isVisibleTo looks at the hidden state up
  // to the tested widget, so the result does not depend on the window being on screen.
  bool shown(const char* name) const {
    auto* w = widget->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(widget.get());
  }

  ManualExecutor executor;
  std::unique_ptr<nolt_app::ui::testing::AiFixture> ai;
  AiScreenActions actions;
  std::vector<std::string> prepared;
  std::vector<std::function<void(AiScreenActions::Prepared)>> prepares;
  std::vector<std::pair<std::string, std::string>> feedback;
  std::vector<std::string> exported;
  std::vector<std::function<void(std::optional<std::string>)>> samples;
  ChooseSaveFile saved;
  // What the fake panel returns; nullopt stands for a user who cancelled.
  std::optional<QString> chosen;
  std::vector<QString> proposed;
  QWidget window;
  // Declared after window so that it is destroyed first. The window is its QObject parent and
  // would otherwise delete the widget while this pointer still owned it.
  std::unique_ptr<QWidget> widget;
};

TEST_F(AiAssessmentTest, CardShowsListsModelAndReferences) {
  auto a = assessment("x", nolt::v1::AI_PURPOSE_EXPLANATION, "f1");
  widget = std::make_unique<AiAssessmentView>(actions, a, &window);
  EXPECT_EQ(all<QLabel>("ai.assessment.model").front()->text(), "requested-m");
  EXPECT_TRUE(all("ai.assessment.benign").isEmpty());
  EXPECT_TRUE(all("ai.assessment.concern").isEmpty());
  EXPECT_TRUE(all("ai.assessment.step").isEmpty());
  EXPECT_EQ(widget->findChildren<QLabel*>().size(), 2);  // the title and the model line; the row holds buttons

  // Covers the cases that are easy to lose: repeated items both stay, markup stays literal, and a
  // concern without references keeps its empty refs label.
  a.set_actual_model("actual-m");
  a.add_benign_explanations("<b>same</b>");
  a.add_benign_explanations("<b>same</b>");
  auto* bare = a.add_concerns();
  bare->set_text("no refs");
  auto* referenced = a.add_concerns();
  referenced->set_text("two refs");
  referenced->add_evidence_refs("a");
  referenced->add_evidence_refs("b");
  a.add_verification_steps("check it");
  static_cast<AiAssessmentView*>(widget.get())->setAssessment(a);
  // No pump is needed before looking: the rebuild deletes the old labels at once, so front() is
  // already the new one.
  EXPECT_EQ(all<QLabel>("ai.assessment.model").front()->text(), "actual-m");
  const auto benign = all<QLabel>("ai.assessment.benign");
  ASSERT_EQ(benign.size(), 2);
  EXPECT_EQ(benign[0]->text(), "<b>same</b>");
  EXPECT_EQ(benign[0]->textFormat(), Qt::PlainText);
  const auto refs = all<QLabel>("ai.assessment.refs");
  ASSERT_EQ(refs.size(), 2);
  EXPECT_EQ(refs[0]->text(), "");
  EXPECT_EQ(refs[1]->text(), "a, b");
  EXPECT_EQ(all("ai.assessment.step").size(), 1);
}

TEST_F(AiAssessmentTest, FeedbackStaysPressableAndShowsTheMark) {
  auto a = assessment("x", nolt::v1::AI_PURPOSE_LEADS, std::nullopt);
  widget = std::make_unique<AiAssessmentView>(actions, a, &window);
  EXPECT_TRUE(all("ai.assessment.feedbackRecorded").isEmpty());
  all<QAbstractButton>("ai.assessment.useful").front()->click();
  // The click alone only reports the feedback. The mark needs a new copy of the assessment with
  // the field set, as a status update would bring.
  a.set_feedback("useful");
  static_cast<AiAssessmentView*>(widget.get())->setAssessment(a);
  EXPECT_EQ(all("ai.assessment.feedbackRecorded").size(), 1);
  for (const char* name : {"ai.assessment.useful", "ai.assessment.falsePositive"})
    EXPECT_TRUE(all<QAbstractButton>(name).front()->isEnabled());
  // The button is looked up again because the update rebuilt the card and deleted the earlier one.
  // Two clicks must give two entries, as repeats are not filtered.
  all<QAbstractButton>("ai.assessment.falsePositive").front()->click();
  all<QAbstractButton>("ai.assessment.falsePositive").front()->click();
  EXPECT_EQ(feedback, (std::vector<std::pair<std::string, std::string>>{
                          {"x", "useful"}, {"x", "false_positive"}, {"x", "false_positive"}}));
}

TEST_F(AiAssessmentTest, SampleIsSavedByteForByte) {
  QTemporaryDir dir;
  widget =
      std::make_unique<AiAssessmentView>(actions, assessment("x", nolt::v1::AI_PURPOSE_LEADS, std::nullopt), &window);
  all<QAbstractButton>("ai.assessment.sample").front()->click();
  ASSERT_EQ(exported, std::vector<std::string>{"x"});
  samples[0](std::nullopt);  // no sample, no sheet
  pump();
  EXPECT_EQ(first<AiSampleSheet>(window, "ai.sample"), nullptr);
  all<QAbstractButton>("ai.assessment.sample").front()->click();
  // The explicit length covers ten bytes, with a lone 0xFF that is not valid UTF-8. The label must
  // show the replacement character, encoded as EF BF BD, while the saved file must still hold the
  // single FF.
  const std::string bytes("{\"a\":\"\xFF\"}\n", 10);
  samples[1](bytes);
  pump();
  QPointer<AiSampleSheet> sheet = first<AiSampleSheet>(window, "ai.sample");
  ASSERT_FALSE(sheet.isNull());
  EXPECT_EQ(sheet->findChild<QLabel*>("ai.sample.text")->text(), QString::fromUtf8("{\"a\":\"\xEF\xBF\xBD\"}\n"));
  EXPECT_EQ(sheet->findChild<QWidget*>("ai.sample.guide"), nullptr) << "no guide is published to link to";

  chosen.reset();  // a cancelled panel keeps the sheet and writes nothing
  sheet->save();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(proposed, std::vector<QString>{"nolt-ai-sample.json"});

  // The directory does not exist, so the write fails and the sheet has to stay open with its
  // message.
  chosen = dir.filePath("missing/sample.json");
  sheet->save();
  EXPECT_TRUE(sheet->exportError());
  EXPECT_TRUE(sheet->findChild<QWidget*>("ai.sample.error")->isVisibleTo(sheet));

  chosen = dir.filePath("sample.json");
  // The earlier failure is gone before the panel opens.
  saveFileChooser() = [&](QWidget*, const QString&) -> std::optional<QString> {
    EXPECT_FALSE(sheet->exportError());
    return chosen;
  };
  sheet->save();
  pump();
  QFile f(*chosen);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), bytes);
  // Accepts either state, since the closed sheet may be already deleted or merely hidden at this
  // point.
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
}

TEST_F(AiAssessmentTest, ExplanationCardShowsOnlyThisFindingsExplanations) {
  // Of these five only e1 and e3 belong to the card for f1: l1 has the right finding but is a
  // lead, e2 is for another finding, and e4 names none. The expected order is also that of the
  // status.
  auto status = nolt::v1::AiStatus();
  *status.add_assessments() = assessment("e1", nolt::v1::AI_PURPOSE_EXPLANATION, "f1");
  *status.add_assessments() = assessment("l1", nolt::v1::AI_PURPOSE_LEADS, "f1");
  *status.add_assessments() = assessment("e2", nolt::v1::AI_PURPOSE_EXPLANATION, "f2");
  *status.add_assessments() = assessment("e3", nolt::v1::AI_PURPOSE_EXPLANATION, "f1");
  *status.add_assessments() = assessment("e4", nolt::v1::AI_PURPOSE_EXPLANATION, std::nullopt);
  widget = std::make_unique<AiFindingExplanationView>(*ai->coordinator, actions, "f1", &window);
  widget->show();
  pump();
  publish(status);  // AI off: no button, the stored explanations still show
  EXPECT_FALSE(shown("ai.explanation.button"));
  EXPECT_TRUE(shown("ai.explanation.enableFirst"));
  std::vector<std::string> ids;
  for (auto* card : named<AiAssessmentView>(*widget, "ai.assessment")) ids.push_back(card->assessment().id());
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3"}));
  // A finding without an id of its own matches the explanation without one.
  EXPECT_EQ(explanationsOf(status, "").size(), 1u);
}

TEST_F(AiAssessmentTest, ExplanationButtonPreparesAndPreviews) {
  auto status = nolt::v1::AiStatus();
  status.mutable_configuration()->set_enabled(true);
  widget = std::make_unique<AiFindingExplanationView>(*ai->coordinator, actions, "f1", &window);
  widget->show();
  pump();
  publish(status);
  ASSERT_TRUE(shown("ai.explanation.button"));
  EXPECT_FALSE(shown("ai.explanation.running"));
  auto* view = static_cast<AiFindingExplanationView*>(widget.get());
  widget->findChild<QAbstractButton*>("ai.explanation.button")->click();
  ASSERT_EQ(prepared, std::vector<std::string>{"f1"});
  // Mimics a refused prepare: the reason goes to the model and the callback gets nothing. The card
  // must open no sheet and show the reason in its error line.
  ai->coordinator->setError("被拒绝");
  prepares[0](std::nullopt);
  pump();
  EXPECT_EQ(first<AiPreviewView>(window, "ai.preview"), nullptr);
  EXPECT_TRUE(shown("ai.explanation.error"));
  EXPECT_EQ(widget->findChild<QLabel*>("ai.explanation.error")->text(), "被拒绝");

  widget->findChild<QAbstractButton*>("ai.explanation.button")->click();
  nolt::v1::AiPreparedRequest request;
  request.set_request_id("r");
  prepares[1](request);
  pump();
  auto* sheet = first<AiPreviewView>(window, "ai.preview");
  ASSERT_NE(sheet, nullptr);
  // The view holds the request exactly while the sheet is open; rejecting it must clear the
  // request through the finished signal.
  EXPECT_TRUE(view->preview().has_value());
  sheet->reject();
  pump();
  EXPECT_FALSE(view->preview().has_value());
}

TEST_F(AiAssessmentTest, LeadsDrawOnlyWithAiOnOrALead) {
  struct Case {
    bool enabled;
    bool lead;
    bool drawn, emptyText;
  };
  for (const Case& c : {Case{false, false, false, false}, Case{false, true, true, false}, Case{true, false, true, true},
                        Case{true, true, true, false}}) {
    // A new fixture for each case keeps the previous status and command count out of it. The
    // explanation added to every status must not count as a lead: with AI off and no lead, the
    // section stays hidden despite it.
    ai = nolt_app::ui::testing::makeAiFixture(executor);
    auto status = nolt::v1::AiStatus();
    status.mutable_configuration()->set_enabled(c.enabled);
    if (c.lead) *status.add_assessments() = assessment("l1", nolt::v1::AI_PURPOSE_LEADS, std::nullopt);
    *status.add_assessments() = assessment("e1", nolt::v1::AI_PURPOSE_EXPLANATION, "f1");
    publish(status);
    // Counted after publishing, so a higher number later can only come from the view. For AI off
    // with one lead the view must draw one card, show no empty text and still send its request.
    const std::size_t before = ai->core.commands.size();
    widget = std::make_unique<AiLeadsView>(*ai->coordinator, actions, &window);
    widget->show();
    pump();
    EXPECT_EQ(shown("ai.leads.section"), c.drawn);
    // A list that draws nothing asks the core nothing.
    EXPECT_EQ(ai->core.commands.size() > before, c.drawn);
    if (c.drawn) {
      EXPECT_EQ(shown("ai.leads.empty"), c.emptyText);
      EXPECT_EQ(named<AiAssessmentView>(*widget, "ai.assessment").size(), c.lead ? 1u : 0u);
    }
    // The view is destroyed before the next pass replaces the model it is connected to.
    widget.reset();
    pump();
  }
}

}  // namespace
}  // namespace nolt_app::ui::ai
