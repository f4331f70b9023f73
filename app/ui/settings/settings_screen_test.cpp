/*
 * Drives the settings screen and two of its sections through their widgets and checks what reaches
 * the defaults, the core, the alert center and the desktop. SettingsScreenTest builds the whole
 * screen on a UI fixture, with PlatformSpy in place of the desktop; LocalDataTest shows the
 * local-data section alone and records its two closures. Widgets are found by object name. Since
 * refreshes and answers are queued, a test changes something, calls settle and then looks. The
 * interface language and the platform set are process-wide, so the fixtures put both back after
 * each test.
 */
#include "app/ui/settings/settings_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/ui/settings/settings_platform.h"
#include "app/ui/settings/settings_sections.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::ui::settings {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop and records what the screen asked of it.
struct PlatformSpy {
  std::vector<std::string> preferred{"en-US"};
  std::vector<QString> copied;
  std::vector<QUrl> opened;
  int logViewers = 0;
  // The closures capture this, so they are valid only while the spy lives; the destructor replaces
  // them.
  PlatformSpy() {
    SettingsPlatform& p = settingsPlatform();
    p.preferredLanguages = [this] { return preferred; };
    p.copyText = [this](const QString& t) { copied.push_back(t); };
    p.openUrl = [this](const QUrl& u) { opened.push_back(u); };
    p.openLogViewer = [this] { ++logViewers; };
    p.kernelRelease = [] { return std::string("6.1.0-18-amd64"); };
    p.shortVersion = "2.1";
    p.buildVersion = "57";
  }
  // Assigns the whole set, which also brings back a member that a test replaced itself, such as
  // openLogViewer.
  ~PlatformSpy() { settingsPlatform() = realSettingsPlatform(); }
};

class SettingsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    fixture = nolt_app::ui::testing::makeUiFixture();
    vm = fixture->viewModel;
  }
  void TearDown() override {
    // The screen goes first, while the fixture and the view model it watches are still alive.
    screen.reset();
    setCurrentUILanguage(UILanguage::simplifiedChinese);
  }
  // Builds a new screen in the current language and replaces the earlier one, so widget pointers
  // found before the call must not be used after it. The null AI model leaves the AI section out.
  SettingsScreen& make() {
    screen = std::make_unique<SettingsScreen>(*vm, nullptr, ai::AiScreenActions{});
    screen->resize(900, 700);
    screen->show();
    settle();
    return *screen;
  }
  void settle() {
    // Work run by one queue may post to the other, so the two take turns. Four rounds is a fixed
    // number, not a wait until both are empty; a longer chain of posts would need more.
    for (int i = 0; i < 4; ++i) {
      QApplication::processEvents();
      fixture->harness.pump();
    }
  }
  template <typename T = QWidget>
  T* find(const char* name) const {
    // Gives null when no such widget exists, which the tests use to check that something is not
    // shown.
    return screen->findChild<T*>(QString::fromLatin1(name));
  }
  void click(const char* name) {
    auto* b = find<QAbstractButton>(name);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_NE(b, nullptr) << name;
    b->click();
    settle();
  }
  QString labelText(const char* name) const {
    auto* w = find<QWidget>(name);
    if (!w) return {};
    // A name may belong to a label or to a widget that contains one, such as the status line with
    // its icon. For the latter the first label inside is read; a missing widget gives an empty
    // text.
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    auto* inner = w->findChild<QLabel*>();
    return inner ? inner->text() : QString();
  }
  nolt_platform::MemoryUserDefaults& defaults() { return *fixture->harness.defaults; }

  PlatformSpy platform;
  std::unique_ptr<nolt_app::ui::testing::UiFixture> fixture;
  DashboardViewModel* vm = nullptr;
  std::unique_ptr<SettingsScreen> screen;
};

TEST_F(SettingsScreenTest, AlertLevelReadsAndWritesTheUserDefault) {
  for (const char* stored : {"", "extreme"}) {
    // The first round writes nothing and tests a missing value; the second stores a word that is
    // no level. Both must show medium.
    if (*stored) defaults().setString(kAlertLevelKey, stored);
    make();
    EXPECT_EQ(find<QComboBox>("settings.alerts.level")->currentText(), "中及以上") << stored;
  }
  auto* picker = find<QComboBox>("settings.alerts.level");
  picker->setCurrentIndex(2);
  // setCurrentIndex does not emit activated, the signal the screen listens to, so the test emits
  // it as a user's choice would. Index 2 is high in the order low, medium, high, critical.
  Q_EMIT picker->activated(2);
  EXPECT_EQ(defaults().stringValue(kAlertLevelKey), "high");
  EXPECT_EQ(screen->alertLevel(), RiskLevel::high);

  setCurrentUILanguage(UILanguage::english);
  // Texts are read while the screen is built, so the new language needs a new screen. The level
  // stored above must still be selected in it.
  make();
  QStringList entries;
  auto* english = find<QComboBox>("settings.alerts.level");
  for (int i = 0; i < english->count(); ++i) entries << english->itemText(i);
  EXPECT_EQ(entries, QStringList({"Low and above", "Medium and above", "High and above", "Critical and above"}));
  EXPECT_EQ(english->currentText(), "High and above");
}

TEST_F(SettingsScreenTest, TestNotificationDisablesTheButtonUntilTheAnswer) {
  make();
  auto& alerts = *fixture->harness.alerts;
  // The second round starts with the result of the first on screen, which is what makes the check
  // for a vanished result meaningful.
  for (bool sent : {false, true}) {
    click("settings.alerts.test");
    ASSERT_EQ(alerts.testNotifications.size(), 1u);
    EXPECT_TRUE(screen->sendingTestNotification());
    EXPECT_FALSE(find<QAbstractButton>("settings.alerts.test")->isEnabled());
    EXPECT_EQ(find<QWidget>("settings.alerts.result"), nullptr);  // the old result is gone while sending
    // The fake alert center keeps the callback until the test calls it, so the sending state can
    // be examined for as long as needed. Removing it afterwards brings the count back to one in
    // the next round.
    alerts.testNotifications.front()(sent);
    alerts.testNotifications.pop_front();
    settle();
    EXPECT_TRUE(find<QAbstractButton>("settings.alerts.test")->isEnabled());
    EXPECT_EQ(labelText("settings.alerts.result").toStdString(), testNotificationResultText(sent));
  }
}

TEST_F(SettingsScreenTest, NotificationStatusFollowsThePermission) {
  make();
  // No permission has been reported yet, so the status line says it is still being read.
  EXPECT_EQ(labelText("settings.alerts.status"), "正在读取系统通知状态");
  vm->notificationAuthorizationChanged({false, false});
  settle();
  EXPECT_TRUE(labelText("settings.alerts.status").contains("桌面环境的通知设置"));
}

TEST_F(SettingsScreenTest, FileRowAppearsWithFileActivities) {
  make();
  const auto rows = [&] { return screen->findChildren<QWidget*>("settings.recorded.row").size(); };
  for (std::uint64_t files : {0ull, 1234ull}) {
    auto snapshot = nolt_app::ui::testing::fixtureSnapshot();
    snapshot.storage = StorageStatus{};
    snapshot.storage->fileActivityCount = files;
    vm->applySnapshot(snapshot);
    settle();
    // With a count of 0 there are three rows; with 1234 the file row makes four.
    EXPECT_EQ(rows(), files ? 4 : 3);
  }
  bool found = false;
  // Searches all the details, so the place of the file row in the list is not fixed by this test.
  for (QLabel* detail : screen->findChildren<QLabel*>("settings.recorded.detail"))
    found = found || detail->text() == "已保存 1234 条文件访问记录，可在本地数据与诊断中清除。";
  EXPECT_TRUE(found);
}

TEST_F(SettingsScreenTest, StorageLimitForwardsOnlyTheChoices) {
  make();
  auto& core = *fixture->harness.core;
  // Drops whatever was recorded earlier, so that only the two calls below count.
  core.limits.clear();
  screen->setStorageLimit(30);
  screen->setStorageLimit(100);
  // 30 is no option and never arrives. 100 arrives once, converted from megabytes to bytes: 100 ×
  // 1,048,576 = 104,857,600.
  EXPECT_EQ(core.limits, std::vector<std::uint64_t>{100ull * 1'048'576});
}

// Records the interface language at the moment the choice is stored.
class LanguageSpyDefaults final : public nolt_platform::UserDefaults {
 public:
  // The getters for other types answer as if nothing were stored, and their setters drop the
  // value; only the language key matters here.
  std::optional<bool> boolValue(std::string_view) const override { return std::nullopt; }
  std::optional<std::int64_t> integerValue(std::string_view) const override { return std::nullopt; }
  std::optional<Date> dateValue(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> stringValue(std::string_view key) const override {
    if (key == kAppLanguageKey) return stored;
    return std::nullopt;
  }
  void setBool(std::string_view, bool) override {}
  void setInteger(std::string_view, std::int64_t) override {}
  void setDate(std::string_view, Date) override {}
  void setString(std::string_view key, std::string_view value) override {
    if (key != kAppLanguageKey) return;
    stored = std::string(value);
    // Takes the language in force during the write itself, which shows whether it was set before
    // or after the choice was stored.
    languageWhenStored.push_back(currentUILanguage());
  }
  void remove(std::string_view) override {}
  std::optional<std::string> stored;
  std::vector<UILanguage> languageWhenStored;
};

TEST_F(SettingsScreenTest, LanguageIsSetBeforeTheChoiceIsStored) {
  struct Case {
    std::vector<std::string> preferred;
    AppLanguage choice;
    UILanguage shown;
    const char* stored;
  };
  // Under the system choice the first preferred language the app has decides: fr-FR is passed over
  // and zh-Hans-CN taken, while en-GB wins over a later zh-Hans. With no match or an empty list
  // the result is English. An explicit choice ignores the list, as zh-CN with English shows.
  const std::vector<Case> cases{
      {{"fr-FR", "zh-Hans-CN", "en-US"}, AppLanguage::system, UILanguage::simplifiedChinese, "system"},
      {{"en-GB", "zh-Hans"}, AppLanguage::system, UILanguage::english, "system"},
      {{"de-DE"}, AppLanguage::system, UILanguage::english, "system"},
      {{}, AppLanguage::system, UILanguage::english, "system"},
      {{"zh-CN"}, AppLanguage::english, UILanguage::english, "en"},
      {{"en-US"}, AppLanguage::simplifiedChinese, UILanguage::simplifiedChinese, "zh-Hans"},
  };
  for (const Case& c : cases) {
    // Starts from the opposite language, so the expected one can only come from the section's own
    // handling of the choice.
    setCurrentUILanguage(c.shown == UILanguage::english ? UILanguage::simplifiedChinese : UILanguage::english);
    platform.preferred = c.preferred;
    // Declared before the section, so it outlives the section that uses it.
    LanguageSpyDefaults spy;
    int changes = 0;
    LanguageSection section(spy, [&] { ++changes; });
    auto* picker = section.picker();
    const int index = picker->findData(static_cast<int>(c.choice));
    Q_EMIT picker->activated(index);
    EXPECT_EQ(spy.stored, c.stored);
    // One entry is added per write, so comparing with a single-element vector also checks that the
    // choice was stored exactly once.
    EXPECT_EQ(spy.languageWhenStored, std::vector<UILanguage>{c.shown});
    EXPECT_EQ(changes, 1);
  }
}

TEST_F(SettingsScreenTest, UnknownStoredLanguageSelectsFollowSystem) {
  LanguageSpyDefaults spy;
  spy.stored = "klingon";
  platform.preferred = {"fr-FR", "zh-Hans-CN"};
  // The change callback is empty because this test picks nothing.
  LanguageSection section(spy, {});
  EXPECT_EQ(section.picker()->currentData().toInt(), static_cast<int>(AppLanguage::system));
  // The entry for the system choice also names the language it leads to, here Chinese because
  // fr-FR is passed over. The two fixed entries below carry their own names.
  EXPECT_EQ(section.picker()->currentText(), "跟随系统（当前：简体中文）");
  EXPECT_EQ(section.picker()->itemText(1), "简体中文");
  EXPECT_EQ(section.picker()->itemText(2), "English");
}

// The local-data section alone, with recording closures.
class LocalDataTest : public SettingsScreenTest {
 protected:
  void SetUp() override {
    SettingsScreenTest::SetUp();
    // The closures only record. In particular done is kept and not called, so a clear stays in
    // progress until the test answers it.
    section = std::make_unique<LocalDataSummary>([this](std::int64_t mb) { applied.push_back(mb); },
                                                 [this](std::function<void(bool)> done) { clears.push_back(done); });
    section->resize(700, 500);
    section->show();
  }
  void TearDown() override {
    // The section goes before the vectors its closures write to.
    section.reset();
    SettingsScreenTest::TearDown();
  }
  template <typename T = QWidget>
  T* child(const char* name) const {
    return section->findChild<T*>(QString::fromLatin1(name));
  }
  void press(const char* name) {
    auto* b = child<QAbstractButton>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
    settle();
  }
  void pick(std::int64_t mb) {
    auto* picker = child<QComboBox>("settings.localData.limit");
    // Sends only the signal and does not move the current index itself, so what the picker shows
    // afterwards is the section's doing.
    Q_EMIT picker->activated(picker->findData(QVariant::fromValue<qint64>(mb)));
    settle();
  }
  // Null while no confirmation for a lower limit is open.
  QMessageBox* dialog() const { return section->findChild<QMessageBox*>("settings.localData.lowerDialog"); }

  std::unique_ptr<LocalDataSummary> section;
  std::vector<std::int64_t> applied;
  std::vector<std::function<void(bool)>> clears;
};

TEST_F(LocalDataTest, LowerLimitWaitsForConfirmationOthersApplyAtOnce) {
  // The current limit is 100, so picking 100 or 200 does not lower it and both are applied at
  // once.
  section->setValues({std::nullopt, {}, 100, std::nullopt});
  pick(100);
  pick(200);
  EXPECT_EQ(applied, (std::vector<std::int64_t>{100, 200}));
  EXPECT_EQ(dialog(), nullptr);

  pick(20);
  EXPECT_EQ(section->pendingLimit(), 20);
  // While 20 waits for an answer, the picker keeps showing the limit in force.
  EXPECT_EQ(child<QComboBox>("settings.localData.limit")->currentData().toLongLong(), 100);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(applied.size(), 2u);
  dialog()->findChild<QPushButton*>("settings.localData.lowerCancel")->click();
  settle();
  EXPECT_EQ(section->pendingLimit(), std::nullopt);
  EXPECT_EQ(applied.size(), 2u);

  // The cancelled 20 left nothing behind: 50 asks again, and only the confirming button applies
  // it.
  pick(50);
  ASSERT_NE(dialog(), nullptr);
  dialog()->findChild<QPushButton*>("settings.localData.lower")->click();
  settle();
  EXPECT_EQ(applied.back(), 50);
  EXPECT_EQ(section->pendingLimit(), std::nullopt);
}

TEST_F(LocalDataTest, ClearWaitsForTheOutcomeAndShowsFailure) {
  section->setValues({StorageStatus{}, {}, 50, std::nullopt});
  press("settings.localData.clear");
  EXPECT_EQ(section->clearStep(), LocalDataSummary::ClearStep::confirming);
  press("settings.localData.cancelClear");
  EXPECT_EQ(section->clearStep(), LocalDataSummary::ClearStep::idle);
  // Opening the confirmation and cancelling it must not reach the clear closure.
  EXPECT_TRUE(clears.empty());

  press("settings.localData.clear");
  press("settings.localData.confirmClear");
  ASSERT_EQ(clears.size(), 1u);
  // While the outcome is open neither button can be pressed, so the same clear cannot be started
  // twice or cancelled halfway.
  EXPECT_FALSE(child<QAbstractButton>("settings.localData.confirmClear")->isEnabled());
  EXPECT_FALSE(child<QAbstractButton>("settings.localData.cancelClear")->isEnabled());
  EXPECT_EQ(child("settings.localData.cleared"), nullptr);
  clears[0](false);
  settle();
  // A failure returns to idle with an error text, so the user can try again; only a success
  // reaches done.
  EXPECT_EQ(section->clearStep(), LocalDataSummary::ClearStep::idle);
  EXPECT_EQ(child("settings.localData.cleared"), nullptr);
  ASSERT_NE(child("settings.localData.clearError"), nullptr);
  EXPECT_TRUE(child("settings.localData.clearError")->findChild<QLabel*>()->text().startsWith("清除数据未完成。"));

  press("settings.localData.clear");  // the next try drops the old failure
  EXPECT_EQ(child("settings.localData.clearError"), nullptr);
  press("settings.localData.confirmClear");
  // The second attempt has its own callback; the first one was already answered with false.
  clears[1](true);
  settle();
  EXPECT_EQ(section->clearStep(), LocalDataSummary::ClearStep::done);
  EXPECT_NE(child("settings.localData.cleared"), nullptr);
  press("settings.localData.ok");
  EXPECT_EQ(section->clearStep(), LocalDataSummary::ClearStep::idle);
}

TEST_F(LocalDataTest, NewStorageFiguresKeepTheLimitPicker) {
  // An open menu must survive the snapshots that arrive while it is open.
  StorageStatus s;
  section->setValues({s, {}, 50, std::nullopt});
  // The QPointer becomes null if the picker is destroyed, which tells a kept picker from a rebuilt
  // one with the same name.
  QPointer<QComboBox> picker = child<QComboBox>("settings.localData.limit");
  s.flowCount = 99;
  section->setValues({s, {}, 100, std::nullopt});
  settle();
  ASSERT_FALSE(picker.isNull());
  // The kept picker still has to follow the new limit, from 50 to 100.
  EXPECT_EQ(picker->currentData().toLongLong(), 100);
}

TEST_F(LocalDataTest, StorageAndDroppedDataLines) {
  StorageStatus s;
  // Exactly 50 MB, the limit itself, does not count as over it; the single byte added further down
  // does.
  s.databaseBytes = 50ull * 1'048'576;
  IngestDiagnostics d;
  // A rejection code alone shows nothing as long as the count of rejected observations is 0. Once
  // that is 1 the codes line appears, with the 2 taken from the code's own entry.
  d.rejections = {{"flow.bad", 2}};
  section->setValues({s, d, 50, std::string("本地 Nolt Core 不可用。")});
  EXPECT_EQ(child("settings.localData.overLimit"), nullptr);
  EXPECT_NE(child("settings.localData.nothingDropped"), nullptr);
  EXPECT_EQ(child("settings.localData.codes"), nullptr);
  EXPECT_NE(child("settings.localData.limitError"), nullptr);
  s.databaseBytes += 1;
  d.rejectedObservations = 1;
  section->setValues({s, d, 50, std::nullopt});
  EXPECT_NE(child("settings.localData.overLimit"), nullptr);
  EXPECT_NE(child("settings.localData.dropped"), nullptr);
  EXPECT_EQ(child<QLabel>("settings.localData.codes")->text(), "flow.bad × 2");
  EXPECT_EQ(child("settings.localData.limitError"), nullptr);
}

TEST_F(SettingsScreenTest, LocationSectionFollowsTheUpdateState) {
  make();
  // The test accepts a fixture with or without location data; the version line just has to agree
  // with it.
  const bool hasData = vm->locationData().has_value();
  EXPECT_EQ(find("settings.location.version") != nullptr, hasData);
  vm->updateLocationDatabasesNow();
  settle();
  // The check may already have ended after settle, so the texts for a running check are compared
  // only while it is still in that state.
  if (vm->locationUpdate().kind == LocationUpdateStatus::Kind::checking) {
    EXPECT_FALSE(find<QAbstractButton>("settings.location.check")->isEnabled());
    EXPECT_EQ(labelText("settings.location.status"), "正在检查更新…");
  }
  // Compares with the value before the click, so the default of the switch does not matter.
  const bool before = vm->locationAutoUpdate();
  find<NoltSwitch>("settings.location.autoUpdate")->click();
  settle();
  EXPECT_EQ(vm->locationAutoUpdate(), !before);
  EXPECT_EQ(find<NoltSwitch>("settings.location.autoUpdate")->isOn(), !before);
}

TEST_F(SettingsScreenTest, CopiedLooksLastTwoSecondsFromTheFirstPress) {
  make();
  auto& main = *fixture->harness.main;
  click("settings.about.copy");
  ASSERT_EQ(platform.copied.size(), 1u);
  // The spy's kernel release is 6.1.0-18-amd64; the copied text keeps only the part before the
  // first hyphen.
  EXPECT_TRUE(platform.copied[0].startsWith("Nolt 2.1 (57)\nLinux 6.1.0\n"));
  EXPECT_EQ(find<QAbstractButton>("settings.about.copy")->text(), "已复制");
  main.advance(1s);
  settle();
  click("settings.about.copy");
  EXPECT_EQ(platform.copied.size(), 2u);
  // 1 s + 999 ms puts the clock at 1.999 s after the first press, just inside the two seconds. The
  // 2 ms below bring it to 2.001 s, when the look must end although the second press was only
  // 1.001 s ago.
  main.advance(999ms);
  settle();
  EXPECT_TRUE(screen->about()->copied());
  main.advance(2ms);
  settle();
  EXPECT_FALSE(screen->about()->copied());
  EXPECT_EQ(find<QAbstractButton>("settings.about.copy")->text(), "复制诊断信息");
  main.advance(2s);  // the second press's reset changes nothing more
  settle();
  EXPECT_FALSE(screen->about()->copied());
  click("settings.about.logs");
  EXPECT_EQ(platform.logViewers, 1);
}

TEST_F(SettingsScreenTest, WithoutALogViewerNoButtonOffersOne) {
  // Set before the screen is built, and it overrides the closure the spy installed.
  settingsPlatform().openLogViewer = nullptr;
  make();
  EXPECT_NE(find<QAbstractButton>("settings.about.copy"), nullptr);
  EXPECT_EQ(screen->findChild<QAbstractButton*>("settings.about.logs"), nullptr);
}

TEST_F(SettingsScreenTest, NoShownTextNamesAMacFacility) {
  for (UILanguage language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    // A refused permission brings up the text that points to the notification settings, so that
    // text is checked too.
    vm->notificationAuthorizationChanged({false, false});
    make();
    for (QLabel* label : screen->findChildren<QLabel*>()) {
      const QString t = label->text();
      for (const char* word : {"钥匙串", "Keychain", "控制台", "Console", "统一日志", "unified log", "系统设置",
                               "System Settings", "macOS", "this Mac"})
        EXPECT_FALSE(t.contains(QString::fromUtf8(word))) << t.toStdString();
    }
    for (QAbstractButton* b : screen->findChildren<QAbstractButton*>())
      EXPECT_FALSE(b->text().contains("Console") || b->text().contains("控制台")) << b->text().toStdString();
  }
}

// True for a Han character: an English screen showing one missed the table.
bool hasHan(const QString& text) {
  // Covers the block U+4E00 to U+9FFF. Full-width punctuation lies outside it and does not count
  // as Chinese text here.
  for (QChar c : text)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

TEST_F(SettingsScreenTest, EnglishScreenShowsNoChineseText) {
  setCurrentUILanguage(UILanguage::english);
  vm->notificationAuthorizationChanged({false, false});
  make();
  // Opens the confirmation step, so its texts are collected as well.
  click("settings.localData.clear");
  std::vector<QString> texts;
  for (QLabel* label : screen->findChildren<QLabel*>()) texts.push_back(label->text());
  for (QAbstractButton* b : screen->findChildren<QAbstractButton*>()) texts.push_back(b->text());
  // Entries naming Simplified Chinese are left out, because that language is written in its own
  // script even on an English screen.
  for (QComboBox* c : screen->findChildren<QComboBox*>())
    for (int i = 0; i < c->count(); ++i)
      if (c->itemText(i) != "简体中文" && !c->itemText(i).contains("简体中文")) texts.push_back(c->itemText(i));
  for (const QString& t : texts) EXPECT_FALSE(hasHan(t)) << t.toStdString();
}

}  // namespace
}  // namespace nolt_app::ui::settings
