/*
 * Drives the real section against a fixture core that replies when a test calls answer() or
 * fail(). make() builds the section and settles its first status question; tests then click
 * widgets by object name, pump the queues and compare the visible state, the draft and the
 * commands sent. The prepare and retire actions are fakes that store their callbacks, so a test
 * can look at the state in between before it lets them finish.
 */
#include "app/ui/settings/ai_settings_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <QAbstractButton>
#include <QLabel>
#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/ui/testing/ai_fixture.h"

namespace nolt_app::ui::settings {
namespace {

// The limit of 20 lies inside the stepper's range, so loading it involves no clamping. The default
// service counts as not ready unless a test sets it.
nolt::v1::AiStatus statusWith(bool enabled, nolt::v1::AiProvider provider, std::string endpoint = {}) {
  nolt::v1::AiStatus s;
  auto* c = s.mutable_configuration();
  c->set_enabled(enabled);
  c->set_provider(provider);
  c->set_endpoint(std::move(endpoint));
  c->set_daily_case_limit(20);
  return s;
}

// The section is declared last and so destroyed first, while the coordinator, actions and executor
// it uses still exist.
class AiSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language comes before any section is built, because most texts are fixed in the
    // constructor and some tests compare the Chinese wording.
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    ai = nolt_app::ui::testing::makeAiFixture(executor);
    // Checks the arguments of a connection test and keeps the callback unanswered, so the test
    // decides when the preview arrives.
    actions.prepare = [this](nolt::v1::AiPurpose purpose, std::optional<std::string> finding, bool showFailures,
                             std::function<void(ai::AiScreenActions::Prepared)> done) {
      EXPECT_EQ(purpose, nolt::v1::AI_PURPOSE_CONNECTION_TEST);
      EXPECT_EQ(finding, std::nullopt);
      EXPECT_TRUE(showFailures);
      prepares.push_back(std::move(done));
    };
    actions.retireDefaultService = [this](std::function<void()> done) { retires.push_back(std::move(done)); };
    actions.cancel = [this](const std::string& id) { cancels.push_back(id); };
  }
  void TearDown() override {
    // Destroys the section first, then drains what its end left in the queues while the fixture is
    // still alive.
    view.reset();
    pump();
  }
  // Builds the section and answers its first status question.
  AiSettingsView& make(const nolt::v1::AiStatus& status) {
    // Can be called repeatedly in one test. The new section is constructed before the old one is
    // released, so for a moment both listen to the same coordinator.
    view = std::make_unique<AiSettingsView>(*ai->coordinator, actions, "https://ai.nolt.invalid");
    view->resize(700, 900);
    view->show();
    pump();
    answer(status);
    return *view;
  }
  void answer(const nolt::v1::AiStatus& status) {
    ai->core.answer(status);
    pump();
  }
  void pump() {
    // Executor work can queue Qt events and the other way round, so the two take turns. Four
    // rounds are the limit; a longer chain would need another pump().
    for (int i = 0; i < 4; ++i) {
      executor.runPending();
      QApplication::processEvents();
    }
  }
  template <typename T = QWidget>
  T* find(const char* name) const {
    return view->findChild<T*>(QString::fromLatin1(name));
  }
  // Visibility is judged relative to the section, so a widget inside a hidden group counts as not
  // shown. An unknown name also gives false, so names in negative checks must be spelled exactly.
  bool shown(const char* name) const {
    QWidget* w = find(name);
    return w && w->isVisibleTo(view.get());
  }
  void click(const char* name) {
    auto* b = find<QAbstractButton>(name);
    // A failed assertion leaves this helper, not the calling test. A disabled button is found but
    // ignores click(), which matters while a configure is pending.
    ASSERT_NE(b, nullptr) << name;
    b->click();
    pump();
  }
  // The configure commands the core received.
  std::vector<nolt::v1::AiConfiguration> configures() const {
    // Collects over the whole test in the order received, so index 0 is the first configure even
    // after several calls of make().
    std::vector<nolt::v1::AiConfiguration> out;
    for (const auto& c : ai->core.commands)
      if (c.has_configure()) out.push_back(c.configure());
    return out;
  }
  // The sheets have no meta-object of their own, so they are found by name.
  template <typename Sheet>
  Sheet* sheet() const {
    // Returns the first match, hidden sheets included, so a null result shows that earlier sheets
    // of this type have been deleted and not merely closed.
    for (QObject* o : view->findChildren<QDialog*>())
      if (auto* s = dynamic_cast<Sheet*>(o)) return s;
    return nullptr;
  }

  ManualExecutor executor;
  std::unique_ptr<nolt_app::ui::testing::AiFixture> ai;
  ai::AiScreenActions actions;
  std::vector<std::function<void(ai::AiScreenActions::Prepared)>> prepares;
  std::vector<std::function<void()>> retires;
  std::vector<std::string> cancels;
  std::unique_ptr<AiSettingsView> view;
};

// Starts with AI off, adds a send record to reveal the history button, then goes through the
// service variants with AI on.
TEST_F(AiSettingsTest, GroupsFollowTheStoredState) {
  make(statusWith(false, nolt::v1::AI_PROVIDER_NOLT));
  EXPECT_TRUE(shown("settings.ai.off"));
  EXPECT_FALSE(shown("settings.ai.off.history"));
  EXPECT_FALSE(shown("settings.ai.on"));
  EXPECT_TRUE(shown("settings.ai.retire"));
  EXPECT_FALSE(shown("settings.ai.error"));

  auto records = statusWith(false, nolt::v1::AI_PROVIDER_NOLT);
  records.add_audit_records()->set_request_id("r1");
  make(records);
  EXPECT_TRUE(shown("settings.ai.off.history"));

  struct Case {
    nolt::v1::AiProvider provider;
    bool ready;
    bool defaultGroup, unavailable;
  };
  // The default service appears once not ready and once ready; the third case has the user's own
  // service chosen, where readiness must not surface.
  for (const Case& c :
       {Case{nolt::v1::AI_PROVIDER_NOLT, false, true, true}, Case{nolt::v1::AI_PROVIDER_NOLT, true, true, false},
        Case{nolt::v1::AI_PROVIDER_BYOS, false, false, false}}) {
    auto s = statusWith(true, c.provider, "https://api.example.test/v1");
    s.set_default_service_ready(c.ready);
    make(s);
    EXPECT_TRUE(shown("settings.ai.on"));
    EXPECT_FALSE(shown("settings.ai.off"));
    EXPECT_EQ(shown("settings.ai.default"), c.defaultGroup);
    // In the own-service case the notice's own flag is still on, as the service is not ready; it
    // counts as hidden because its group is.
    EXPECT_EQ(shown("settings.ai.unavailable"), c.unavailable);
    EXPECT_EQ(shown("settings.ai.own"), !c.defaultGroup);
    // A build without the default service neither recommends it nor promises it needs no key.
    const QString label = find<QAbstractButton>("settings.ai.service.default")->text();
    EXPECT_EQ(label, c.ready ? "Nolt AI 服务（推荐）" : "Nolt AI 服务（不可用）");
    bool promisesNoKey = false;
    // Searches all labels by text, since the operator line has no object name. It may be visible
    // just when the service is ready and its group is shown.
    for (const auto* l : view->findChildren<QLabel*>())
      if (l->text().contains("不需要 API Key") && l->isVisibleTo(view.get())) promisesNoKey = true;
    EXPECT_EQ(promisesNoKey, c.ready && c.defaultGroup);
  }
}

// Covers both directions between preset and endpoint: a stored address selects the picker's entry,
// and a picked entry fills endpoint and model.
TEST_F(AiSettingsTest, PresetsFillTheDraftAndStoredEndpointsSelectThem) {
  const std::string deepseek(findPreset("deepseek")->endpoint);
  // The stored address is the preset's plus "/chat/completions" and must still be recognized as
  // that preset.
  make(statusWith(true, nolt::v1::AI_PROVIDER_BYOS, deepseek + "/chat/completions"));
  EXPECT_EQ(view->provider(), "deepseek");
  EXPECT_EQ(find<QComboBox>("settings.ai.preset")->currentData().toString(), "deepseek");

  auto* model = find<QLineEdit>("settings.ai.model");
  auto* endpoint = find<QLineEdit>("settings.ai.endpoint");
  // Typed key by key, because the draft listens to textEdited, which setText() does not emit.
  QTest::keyClicks(model, "m-1");
  auto* picker = find<QComboBox>("settings.ai.preset");
  // setCurrentIndex() does not emit activated, so the signal is sent by hand to imitate a user's
  // choice.
  const auto choose = [&](const char* id) {
    const int index = picker->findData(QString::fromLatin1(id));
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
    pump();
  };
  choose("ollama");
  EXPECT_EQ(view->draft().endpoint(), findPreset("ollama")->endpoint);
  EXPECT_EQ(view->draft().model_id(), "qwen3:14b");
  // This preset names no model, so the one left by the previous preset must be cleared from field
  // and draft alike.
  choose("deepseek");
  EXPECT_EQ(endpoint->text().toStdString(), deepseek);
  EXPECT_EQ(model->text(), "");
  EXPECT_EQ(view->draft().model_id(), "");
  endpoint->clear();
  QTest::keyClicks(endpoint, "https://own.example.test/v1");
  QTest::keyClicks(model, "mine");
  // The custom entry has no values of its own and must leave the typed endpoint and model in
  // place.
  choose("custom");
  EXPECT_EQ(view->provider(), "custom");
  EXPECT_EQ(view->draft().endpoint(), "https://own.example.test/v1");
  EXPECT_EQ(view->draft().model_id(), "mine");

  // A bare trailing slash is not accepted as the preset's address, so the picker goes to custom.
  make(statusWith(true, nolt::v1::AI_PROVIDER_BYOS, deepseek + "/"));
  EXPECT_EQ(view->provider(), "custom");
}

TEST_F(AiSettingsTest, SaveSendsMaskLinesAndEmptiesTheKeyWhateverTheAnswer) {
  const auto s = statusWith(true, nolt::v1::AI_PROVIDER_BYOS, "https://own.example.test/v1/chat/completions");
  make(s);
  // Four pieces of text give two entries: the empty ones are dropped, while the spaces around "b"
  // are kept because they may belong to the value to be masked.
  find<QPlainTextEdit>("settings.ai.masks")->setPlainText("a\n\n  b  \n");
  QTest::keyClicks(find<QLineEdit>("settings.ai.key"), "sk-secret");
  click("settings.ai.saveAnalysis");
  EXPECT_EQ(find<QLineEdit>("settings.ai.key")->text(), "");
  ASSERT_EQ(configures().size(), 1u);
  const auto sent = configures().back();
  ASSERT_EQ(sent.always_mask_size(), 2);
  EXPECT_EQ(sent.always_mask(0), "a");
  EXPECT_EQ(sent.always_mask(1), "  b  ");
  // The configure is still unanswered here, so the disabled container takes the button with it.
  EXPECT_FALSE(find("settings.ai.saveAnalysis")->isEnabled() &&
               find("settings.ai.saveAnalysis")->isEnabledTo(view.get()));
  answer(s);
  // The key is stored once the core has accepted the configuration, together with the endpoint it
  // belongs to.
  EXPECT_EQ(ai->savedKeys,
            (std::vector<std::pair<std::string, std::string>>{{"sk-secret", s.configuration().endpoint()}}));
  EXPECT_TRUE(find("settings.ai.saveAnalysis")->isEnabledTo(view.get()));

  // An empty key keeps the stored one; a refused save still empties the field.
  click("settings.ai.saveService");
  // The field was empty this time, so the count of stored keys stays at one.
  answer(s);
  EXPECT_EQ(ai->savedKeys.size(), 1u);
  QTest::keyClicks(find<QLineEdit>("settings.ai.key"), "sk-2");
  click("settings.ai.saveService");
  EXPECT_EQ(find<QLineEdit>("settings.ai.key")->text(), "");
  // A refusal must neither store the second key nor bring it back into the field.
  ai->core.fail("ai.invalid_request");
  pump();
  EXPECT_EQ(ai->savedKeys.size(), 1u);
  EXPECT_TRUE(shown("settings.ai.error"));
  // The draft keeps the user's edits.
  EXPECT_EQ(view->draft().always_mask_size(), 2);
}

// The test saves before it prepares, so a refused configure must stop the chain before the prepare
// action is reached.
TEST_F(AiSettingsTest, RefusedTestOpensNoPreviewAcceptedOneDoes) {
  const auto s = statusWith(true, nolt::v1::AI_PROVIDER_BYOS, "https://own.example.test/v1/chat/completions");
  make(s);
  click("settings.ai.test");
  ai->core.fail("ai.invalid_request");
  pump();
  EXPECT_TRUE(prepares.empty());
  EXPECT_EQ(sheet<ai::AiPreviewView>(), nullptr);

  // The same button has to work again after the refusal, which also shows that the section was
  // re-enabled.
  click("settings.ai.test");
  answer(s);
  ASSERT_EQ(prepares.size(), 1u);
  nolt::v1::AiPreparedRequest prepared;
  prepared.set_request_id("t1");
  prepared.set_body("{}");
  // Answering the stored callback opens the sheet and fills preview().
  prepares[0](prepared);
  pump();
  auto* preview = sheet<ai::AiPreviewView>();
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(view->preview().has_value());
  // Rejecting the sheet drops the prepared request and cancels it under its own id.
  preview->reject();
  pump();
  EXPECT_FALSE(view->preview().has_value());
  EXPECT_EQ(cancels, std::vector<std::string>{"t1"});
}

TEST_F(AiSettingsTest, SwitchingOnAsksConsentSwitchingOffDoesNot) {
  make(statusWith(false, nolt::v1::AI_PROVIDER_NOLT));
  auto* toggle = find<NoltSwitch>("settings.ai.enabled");
  toggle->click();
  pump();
  EXPECT_FALSE(toggle->isOn());  // the switch shows what is stored
  auto* consent = sheet<ai::AiConsentView>();
  ASSERT_NE(consent, nullptr);
  // Escape closes the consent sheet without confirming, so no configure may reach the core.
  QTest::keyClick(consent, Qt::Key_Escape);
  pump();
  EXPECT_TRUE(configures().empty());

  toggle->click();
  pump();
  // Confirming sends one configure with AI enabled; the switch turns on after the answer below,
  // not before.
  sheet<ai::AiConsentView>()->confirmButton()->click();
  pump();
  ASSERT_EQ(configures().size(), 1u);
  EXPECT_TRUE(configures()[0].enabled());
  answer(statusWith(true, nolt::v1::AI_PROVIDER_NOLT));
  EXPECT_TRUE(toggle->isOn());
  EXPECT_TRUE(shown("settings.ai.on"));
  // The daily leads switch writes the draft.
  auto* leads = find<NoltSwitch>("settings.ai.dailyLeads");
  const bool leadsBefore = leads->isOn();
  leads->click();
  EXPECT_EQ(leads->isOn(), !leadsBefore);

  // Switching off sends its configure at once, the second of this test, with no sheet in between.
  toggle->click();
  pump();
  EXPECT_EQ(sheet<ai::AiConsentView>(), nullptr);
  ASSERT_EQ(configures().size(), 2u);
  EXPECT_FALSE(configures()[1].enabled());
}

// Values below and above the range are pulled to its ends, 0 to 1 and 500 to 200, and 37 passes
// unchanged. Each step differs from the value before it, because valueChanged stays silent when
// nothing changes.
TEST_F(AiSettingsTest, StepperStaysWithinItsRangeAndLabelFollows) {
  make(statusWith(true, nolt::v1::AI_PROVIDER_NOLT));
  auto* stepper = find<QSpinBox>("settings.ai.dailyLimit");
  for (auto [set, shownValue] : std::vector<std::pair<int, int>>{{0, 1}, {500, 200}, {37, 37}}) {
    stepper->setValue(set);
    EXPECT_EQ(stepper->value(), shownValue);
    EXPECT_EQ(view->draft().daily_case_limit(), static_cast<std::uint32_t>(shownValue));
    EXPECT_EQ(find<QLabel>("settings.ai.dailyLimitLabel")->text().toStdString(), dailyCaseLimitText(shownValue));
  }
}

// Uses AI off and the user's own service, the state in which the rest of the default service's
// controls are hidden.
TEST_F(AiSettingsTest, RetirementOpensEvenWithAiOffAndRunsOnce) {
  make(statusWith(false, nolt::v1::AI_PROVIDER_BYOS));
  click("settings.ai.retire");
  auto* sheetView = sheet<ai::AiRetirementView>();
  ASSERT_NE(sheetView, nullptr);
  sheetView->confirmButton()->click();
  pump();
  ASSERT_EQ(retires.size(), 1u);
  // The fake action tells the coordinator nothing, so the indicator seen here comes from the
  // section's own flag, which the stored callback clears.
  EXPECT_TRUE(shown("settings.ai.retiring"));
  retires[0]();
  pump();
  EXPECT_FALSE(shown("settings.ai.retiring"));
}

// Markup in an error must appear literally, so the label's text format is checked as well as its
// text.
TEST_F(AiSettingsTest, ErrorsFromTheCoordinatorShowAsPlainText) {
  make(statusWith(false, nolt::v1::AI_PROVIDER_NOLT));
  ai->coordinator->setError("<b>x</b>");
  pump();
  auto* error = find<QLabel>("settings.ai.error");
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(error->text(), "<b>x</b>");
}

TEST_F(AiSettingsTest, EnglishSectionShowsNoChineseText) {
  // Set before make(), since the constructor picks up the texts in the current language.
  setCurrentUILanguage(UILanguage::english);
  for (auto provider : {nolt::v1::AI_PROVIDER_NOLT, nolt::v1::AI_PROVIDER_BYOS}) {
    for (bool enabled : {false, true}) {
      make(statusWith(enabled, provider, "https://own.example.test/v1"));
      // Collects labels, buttons, placeholders and picker entries whether visible or not, so
      // hidden groups are covered too.
      QStringList texts;
      for (QLabel* l : view->findChildren<QLabel*>()) texts << l->text();
      for (QAbstractButton* b : view->findChildren<QAbstractButton*>()) texts << b->text();
      for (QLineEdit* e : view->findChildren<QLineEdit*>()) texts << e->placeholderText();
      auto* preset = find<QComboBox>("settings.ai.preset");
      for (int i = 0; i < preset->count(); ++i) texts << preset->itemText(i);
      // The range is the block of common Chinese characters, U+4E00 to U+9FFF; full-width
      // punctuation lies outside it and is not detected.
      for (const QString& t : texts)
        for (QChar c : t) EXPECT_FALSE(c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) << t.toStdString();
    }
  }
  // The language setting outlives the fixture, so it is put back for tests that run later.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::ui::settings
