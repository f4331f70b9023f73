/*
 * Checks the settings texts by comparing whole strings, mostly in Chinese first and then in
 * English. The interface language and the TZ variable are process-wide, so the fixture resets the
 * one and ScopedTimeZone restores the other, which keeps tests from affecting each other. Within a
 * test, english() holds until the end, so Chinese expectations have to come before it. The licence
 * test at the end works on real files in a temporary folder and does not use the fixture.
 */
#include "app/ui/settings/settings_derivations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <ctime>

#include "app/model/ui_language.h"

namespace nolt_app::ui::settings {
namespace {

using namespace std::chrono_literals;

// Each test starts in Chinese, and the reset afterwards also covers suites that run later in the
// same process.
class SettingsDerivations : public ::testing::Test {
 protected:
  void SetUp() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
  // Affects only texts built after the call, because the lookup happens when a text is made.
  static void english() { setCurrentUILanguage(UILanguage::english); }
};

// Runs with TZ set, restoring the old zone afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive the change. tzset then makes the C library read the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again rather than left empty, and tzset is
  // repeated so the library drops the temporary zone.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // None means TZ was not set at all, which differs from set but empty.
  std::optional<std::string> old_;
};

// "High" and "severe" show that neither a different case nor an unknown word is accepted; both end
// at medium, like a missing value.
TEST_F(SettingsDerivations, StoredAlertLevelReadsOnlyTheFourRawValues) {
  const std::vector<std::pair<std::optional<std::string>, RiskLevel>> cases{
      {std::nullopt, RiskLevel::medium}, {"low", RiskLevel::low},      {"high", RiskLevel::high},
      {"critical", RiskLevel::critical}, {"High", RiskLevel::medium},  {"", RiskLevel::medium},
      {"medium", RiskLevel::medium},     {"severe", RiskLevel::medium}};
  for (const auto& [stored, level] : cases) EXPECT_EQ(alertLevelFromStored(stored), level) << stored.value_or("<none>");
}

TEST_F(SettingsDerivations, AlertLevelTitlesInBothLanguages) {
  EXPECT_EQ(alertLevelTitle(RiskLevel::medium), "中及以上");
  EXPECT_EQ(alertLevelTitle(RiskLevel::critical), "严重及以上");
  english();
  // Collected in rising order of risk, so a swapped translation fails the comparison.
  const std::vector<std::string> expected{"Low and above", "Medium and above", "High and above", "Critical and above"};
  std::vector<std::string> titles;
  for (RiskLevel l : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical})
    titles.push_back(alertLevelTitle(l));
  EXPECT_EQ(titles, expected);
}

TEST_F(SettingsDerivations, NotificationStatusFollowsThePermission) {
  EXPECT_EQ(notificationStatusLook(std::nullopt).icon, NoltIcon::minusCircle);
  EXPECT_EQ(notificationStatusLook(true).text, "系统通知未关闭");
  const StatusLook off = notificationStatusLook(false);
  EXPECT_EQ(off.icon, NoltIcon::alert);
  // Compares the swatch rather than the whole colour token.
  EXPECT_EQ(off.tone.swatch, NoltPalette::warning.swatch);
  // The macOS place is replaced by the desktop's, in both languages.
  EXPECT_EQ(off.text.find("系统设置"), std::string::npos);
  english();
  EXPECT_NE(notificationStatusLook(false).text.find("your desktop's notification settings"), std::string::npos);
}

TEST_F(SettingsDerivations, FileRowOnlyWithFileActivities) {
  // Without a status there are three rows: two recorded kinds and the closing row of what is not
  // recorded.
  EXPECT_EQ(recordedItems(std::nullopt).size(), 3u);
  StorageStatus storage;
  EXPECT_EQ(recordedItems(storage).size(), 3u);
  storage.fileActivityCount = 1234;
  const auto items = recordedItems(storage);
  ASSERT_EQ(items.size(), 4u);
  // The file row takes index 2 and moves the closing row to 3. Its count is written without digit
  // grouping, as 1234.
  EXPECT_EQ(items[2].detail, "已保存 1234 条文件访问记录，可在本地数据与诊断中清除。");
  EXPECT_FALSE(items[3].recorded);
  english();
  EXPECT_EQ(recordedItems(storage)[2].detail,
            "This computer holds 1234 file access records. Clear them under Local data and diagnostics.");
}

TEST_F(SettingsDerivations, FollowSystemTitleNamesWhatTheSystemGives) {
  struct Case {
    std::vector<std::string> preferred;
    std::string chinese;
  };
  // The first supported language in the list wins: French is passed over and Chinese comes before
  // English in the first case. German alone and an empty list end at English. "ZH-TW" shows that
  // case is ignored and that another Chinese region still gives simplified Chinese.
  const std::vector<Case> cases{
      {{"fr-FR", "zh-Hans-CN", "en-US"}, "跟随系统（当前：简体中文）"},
      {{"en-GB", "zh-Hans"}, "跟随系统（当前：English）"},
      {{"de-DE"}, "跟随系统（当前：English）"},
      {{}, "跟随系统（当前：English）"},
      {{"ZH-TW"}, "跟随系统（当前：简体中文）"},
  };
  for (const Case& c : cases) EXPECT_EQ(languageChoiceTitle(AppLanguage::system, c.preferred), c.chinese);
  english();
  // The resolved language stays English while the surrounding words now follow the interface.
  EXPECT_EQ(languageChoiceTitle(AppLanguage::system, {"de-DE"}), "Follow system (now: English)");
  // The languages' own names are never translated.
  EXPECT_EQ(languageChoiceTitle(AppLanguage::simplifiedChinese, {}), "简体中文");
  EXPECT_EQ(languageChoiceTitle(AppLanguage::english, {}), "English");
}

TEST_F(SettingsDerivations, LimitOptionTitlesCarryGroupedEstimatesAndOneDefault) {
  // Each estimate is rounded down: 20 MB is 20,971,520 bytes, or 9.1 times 2,300,000, so 9,000;
  // 500 MB comes to 227.9 and shows 227,000, not 228,000. Only the 50 MB entry is marked as the
  // default.
  const std::vector<std::string> chinese{"20 MB（约 9,000 条连接）", "50 MB（约 22,000 条连接，默认）",
                                         "100 MB（约 45,000 条连接）", "200 MB（约 91,000 条连接）",
                                         "500 MB（约 227,000 条连接）"};
  std::vector<std::string> titles;
  for (std::int64_t mb : storageLimitOptions()) titles.push_back(limitOptionTitle(mb));
  EXPECT_EQ(titles, chinese);
  english();
  EXPECT_EQ(limitOptionTitle(50), "50 MB (about 22,000 connections, default)");
  EXPECT_EQ(limitOptionTitle(500), "500 MB (about 227,000 connections)");
}

TEST_F(SettingsDerivations, LimitChoicesAndTheLowerConfirmation) {
  for (std::int64_t mb : {20, 50, 100, 200, 500}) EXPECT_TRUE(isStorageLimitOption(mb));
  // 51 and -50 sit close to a valid choice in value or digits, so a range test or a lost sign
  // would be caught.
  for (std::int64_t mb : {0, 30, 51, -50, 1000}) EXPECT_FALSE(isStorageLimitOption(mb));
  // Lower, equal and higher in turn; equal has to apply without a question.
  EXPECT_EQ(limitChoice(20, 50), LimitChoice::confirmLower);
  EXPECT_EQ(limitChoice(50, 50), LimitChoice::apply);
  EXPECT_EQ(limitChoice(100, 50), LimitChoice::apply);
}

TEST_F(SettingsDerivations, OverLimitStartsOneByteAboveTheLimit) {
  StorageStatus s;
  // Exactly 50 MB, or 52,428,800 bytes, which is still within the limit; the next byte is not.
  s.databaseBytes = 50ull * 1'048'576;
  EXPECT_FALSE(isOverLimit(s, 50));
  s.databaseBytes += 1;
  EXPECT_TRUE(isOverLimit(s, 50));
  // The largest 64-bit value, used for the comparison and then for the cast to a signed size in
  // databaseLineText.
  s.databaseBytes = ~0ull;
  EXPECT_TRUE(isOverLimit(s, 500));
  EXPECT_FALSE(databaseLineText(s, 500).empty());  // the largest count still formats
}

TEST_F(SettingsDerivations, RetentionHoursAreTruncated) {
  StorageStatus s;
  // 24 hours exactly, an hour and a half, and one second short of an hour. Rounding to the nearest
  // would give 2 and 1 for the last two.
  for (auto [seconds, hours] :
       std::vector<std::pair<double, std::string>>{{86'400, "24"}, {5'400, "1"}, {3'599, "0"}}) {
    s.retention = seconds;
    EXPECT_TRUE(retentionText(s).starts_with("最多保留最近 " + hours + " 小时。")) << seconds;
  }
}

TEST_F(SettingsDerivations, EvictionLineNamesWhatWasDeleted) {
  StorageStatus s;
  EXPECT_EQ(evictionText(s), std::nullopt);
  s.evictedFileActivities = 7;
  // File activities alone are enough for a line, and the connection count is then still written as
  // 0.
  EXPECT_EQ(evictionText(s), "因上限已提前删除 0 条连接、7 条文件活动。");
  english();
  EXPECT_EQ(evictionText(s), "0 connections already deleted for the limit, 7 file activities.");
  s.evictedFileActivities = 0;
  s.evictedFlows = 12;
  // One day after the epoch, which is midnight on January 2, 1970 in UTC.
  s.oldestFlowAt = Timestamp{} + 86'400s;
  // Has to be in place before the text is built, because the date is formatted in local time; in
  // another zone the expected hour or day would differ.
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(
      evictionText(s),
      "12 connections already deleted for the limit; the oldest connection record left is from Jan 2, 1970, 12:00 AM, "
      "so earlier activity is no longer available.");
}

TEST_F(SettingsDerivations, DroppedDataListsOnlyNonZeroCounters) {
  IngestDiagnostics d;
  d.rejections = {{"flow.bad", 2}};
  EXPECT_EQ(droppedDataText(d), std::nullopt);  // codes alone say nothing was dropped
  // The inventory counter stays at zero, so its part must be missing from the sentence and only
  // one separator remains.
  d.rejectedObservations = 3;
  d.unreadableStoredRecords = 1;
  EXPECT_EQ(droppedDataText(d),
            "本次运行已丢弃3 条格式异常的记录、1 条无法读取的已存记录，采集继续进行；这些数据没有参与分析。");
  // A second code shows the separator, which is "，" in Chinese here and not the "、" used between
  // the dropped kinds.
  d.rejections.push_back({"inventory.bad", 5});
  EXPECT_EQ(rejectionCodesText(d.rejections), "flow.bad × 2，inventory.bad × 5");
  english();
  EXPECT_EQ(rejectionCodesText(d.rejections), "flow.bad × 2, inventory.bad × 5");
  EXPECT_EQ(rejectionCodesText({}), "");
}

TEST_F(SettingsDerivations, LocationLines) {
  using Kind = LocationDatabaseState::Kind;
  EXPECT_EQ(locationStateLook(LocationDatabaseState::of(Kind::available)).icon, NoltIcon::checkCircle);
  // The reason is passed through as it is, without a translation.
  const StatusLook failed = locationStateLook(LocationDatabaseState::failed("坏文件"));
  EXPECT_EQ(failed.text, "IP 位置数据库打开失败：坏文件");
  EXPECT_EQ(failed.icon, NoltIcon::alert);

  EXPECT_EQ(locationVersionText(std::nullopt), std::nullopt);
  LocationDatabasePair pair;
  pair.month = "2026-02";
  pair.bundled = true;
  EXPECT_EQ(locationVersionText(pair), "数据版本 2026-02（App 内置）");
  // Only the flag changes, so the month must stay and just the note in parentheses may differ.
  pair.bundled = false;
  EXPECT_EQ(locationVersionText(pair), "数据版本 2026-02（已更新）");

  using U = LocationUpdateStatus;
  // Idle is the one state that depends on the last check. Without one there is no text at all,
  // while the three states after it give theirs despite the missing time.
  EXPECT_EQ(locationUpdateStatusText(U::of(U::Kind::idle), std::nullopt), std::nullopt);
  EXPECT_EQ(locationUpdateStatusText(U::of(U::Kind::checking), std::nullopt), "正在检查更新…");
  EXPECT_EQ(locationUpdateStatusText(U::updated("2026-03"), std::nullopt), "已更新到 2026-03 的数据");
  EXPECT_EQ(locationUpdateStatusText(U::failed("HTTP 503"), std::nullopt), "更新失败：HTTP 503");
  ScopedTimeZone utc("UTC");
  // The same moment is formatted twice: a 24-hour clock in Chinese and a 12-hour one with AM in
  // English.
  EXPECT_EQ(locationUpdateStatusText(U::of(U::Kind::idle), Timestamp{} + 86'400s), "上次检查：1970年1月2日 00:00");
  english();
  EXPECT_EQ(locationUpdateStatusText(U::of(U::Kind::idle), Timestamp{} + 86'400s),
            "Last checked: Jan 2, 1970, 12:00 AM");
}

TEST_F(SettingsDerivations, VersionRowAddsADifferentBuild) {
  // An equal build adds nothing, so the version is not printed twice.
  EXPECT_EQ(aboutVersionText("2.1", "2.1"), "2.1");
  EXPECT_EQ(aboutVersionText("2.1", "57"), "2.1 (57)");
  EXPECT_EQ(aboutVersionText("2.1", std::nullopt), "2.1");
  EXPECT_EQ(aboutVersionText(std::nullopt, "57"), "未知");
}

TEST_F(SettingsDerivations, RuleCountCountsOnlyActiveRules) {
  EXPECT_EQ(ruleCountText({}), "规则不可用");
  // rules[0] keeps its default state, which the expected count of one running rule takes to be
  // active.
  std::vector<DetectionRule> rules(3);
  rules[1].state = DetectionRule::Disabled{};
  rules[2].state = DetectionRule::Skipped{{"file_events"}};
  EXPECT_EQ(ruleCountText(rules), "3 条（运行 1 条）");
}

TEST_F(SettingsDerivations, KernelLineAlwaysHasThreeNumbers) {
  // Covers a suffix after the patch number, a missing patch, a plain release, an empty string and
  // text without digits. The last two still have to give three zeros.
  const std::vector<std::pair<std::string, std::string>> cases{{"6.1.0-18-amd64", "Linux 6.1.0"},
                                                               {"5.15", "Linux 5.15.0"},
                                                               {"6.8.12", "Linux 6.8.12"},
                                                               {"", "Linux 0.0.0"},
                                                               {"x.y", "Linux 0.0.0"}};
  for (const auto& [release, line] : cases) EXPECT_EQ(kernelVersionLine(release), line) << release;
}

// Sets just the fields the report tests look at. The rest keep the struct's defaults, so there are
// no rules and no storage status unless a test adds them.
DiagnosticsInput diagnostics() {
  DiagnosticsInput in;
  in.version = "2.1 (57)";
  in.systemLine = "Linux 6.1.0";
  in.enforcement = EnforcementState::notSynced;
  in.storageLimitMB = 50;
  return in;
}

TEST_F(SettingsDerivations, DiagnosticsHaveNineLinesWithoutStorageAndTenWithIt) {
  DiagnosticsInput in = diagnostics();
  const std::string nine = diagnosticsText(in);
  // Eight line feeds make nine lines, because the last line has none after it.
  EXPECT_EQ(std::count(nine.begin(), nine.end(), '\n'), 8);
  EXPECT_TRUE(nine.starts_with("Nolt 2.1 (57)\nLinux 6.1.0\n采集："));
  // Checks adjacent lines as one string, which fixes their order as well as their wording,
  // including the words used for empty lists.
  EXPECT_NE(nine.find("\n阻断：notSynced\n检测规则：规则不可用\nCore 已停止采集：否\n暂缺的数据：无\n丢弃的数据：无\n"),
            std::string::npos);
  EXPECT_TRUE(nine.ends_with("App 繁忙时丢弃的连接事件：0"));

  // A default status is enough to bring in the database line; findingCount is left alone and has
  // to print as 0.
  in.storage = StorageStatus{};
  in.storage->databaseBytes = 1234;
  in.storage->flowCount = 5;
  in.coreFailed = true;
  in.missingItems = {"进程事件", "文件事件"};
  in.ingest.rejections = {{"a", 1}, {"b", 2}};
  in.droppedFlowEvents = 9;
  const std::string ten = diagnosticsText(in);
  EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 9);
  // The size must appear as the plain number 1234 with no unit conversion.
  EXPECT_NE(ten.find("\n数据库：1234 字节 / 上限 50 MB，连接 5 条，发现 0 条\n"), std::string::npos);
  EXPECT_NE(ten.find("Core 已停止采集：是"), std::string::npos);
  EXPECT_NE(ten.find("暂缺的数据：进程事件、文件事件"), std::string::npos);
  EXPECT_NE(ten.find("丢弃的数据：a × 1，b × 2"), std::string::npos);
  EXPECT_FALSE(ten.ends_with("\n"));
}

TEST_F(SettingsDerivations, DiagnosticsInEnglishKeepTheFixedLines) {
  english();
  const std::string text = diagnosticsText(diagnostics());
  EXPECT_TRUE(text.starts_with("Nolt 2.1 (57)\nLinux 6.1.0\nCollection: "));
  // The labels are translated, but notSynced stays as it is because state names are fixed
  // identifiers.
  EXPECT_NE(text.find("\nBlocking: notSynced\nDetection rules: Rules unavailable\nCore stopped collection: No\n"
                      "Missing data: None\nDropped data: None\n"),
            std::string::npos);
  // Nothing names a macOS facility.
  EXPECT_EQ(text.find("macOS"), std::string::npos);
}

TEST_F(SettingsDerivations, PresetIDMatchesExactEndpointsOnly) {
  const std::string openai(findPreset("openai")->endpoint);
  const std::string ollama(findPreset("ollama")->endpoint);
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {openai, "openai"},
      {openai + "/chat/completions", "openai"},
      {openai + "/", "custom"},
      {openai + "/chat/completions/", "custom"},
      {"HTTPS://API.OPENAI.COM/V1", "custom"},
      {ollama + "/chat/completions", "ollama"},
      {"http://127.0.0.1:11434/v1", "custom"},
      {std::string(findPreset("deepseek")->endpoint) + "/chat/completions", "deepseek"},
      {"", "custom"},
      {"https://ai.nolt.invalid", "custom"},
  };
  for (const auto& [endpoint, id] : cases) EXPECT_EQ(presetID(endpoint), id) << endpoint;
  EXPECT_EQ(findPreset("custom"), nullptr);
  // Guards the table itself: an endpoint ending in a slash would break the path match, and two
  // rows with the same endpoint would make the second resolve to the first one's id.
  for (const AiProviderPreset& p : aiProviderPresets()) {
    EXPECT_FALSE(p.endpoint.ends_with("/"));
    EXPECT_EQ(presetID(p.endpoint), p.id);
  }
}

TEST_F(SettingsDerivations, MaskLinesKeepSpacesAndDropEmptyLines) {
  // A line holding a single space is an entry, while an empty line is not, and a missing final
  // line feed does not lose the last entry.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"a\n\n  b  \n", {"a", "  b  "}}, {"", {}}, {"\n\n", {}}, {"one", {"one"}}, {" \n", {" "}}};
  for (const auto& [text, entries] : cases) EXPECT_EQ(maskEntries(text), entries) << text;
  // The joined text ends without a line feed, even where the text first read had one.
  EXPECT_EQ(maskText({"a", "  b  "}), "a\n  b  ");
  EXPECT_EQ(maskText({}), "");
}

TEST_F(SettingsDerivations, CountTemplates) {
  EXPECT_EQ(dailyCaseLimitText(20), "每天最多分析 20 项新的可疑行为");
  EXPECT_EQ(sendRecordCountText(3), "最近 24 小时共 3 条发送记录");
  english();
  EXPECT_EQ(dailyCaseLimitText(200), "Analyze up to 200 new cases per day");
  EXPECT_EQ(presetTitle("ark"), "Volcano Ark");
  // "custom" has no preset row, so its title comes from the fallback.
  EXPECT_EQ(presetTitle("custom"), "Other OpenAI-compatible service");
}

TEST(AboutSection, TheLicenceLinkOpensTheShippedPage) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("nolt-licence-" + std::to_string(::getpid()));
  // Clears what a stopped run with the same id may have left, since a stray page would change
  // which path is chosen.
  fs::remove_all(root);
  // bin and build share one parent, so both lead to the same installed path. share/nolt is left
  // out for now so that the installed page is missing at first.
  fs::create_directories(root / "bin");
  fs::create_directories(root / "build");
  const std::string installed = (root / "share/nolt/product-license.html").string();
  // Neither shipped: the installed place, which the install fills.
  EXPECT_EQ(licenseFile((root / "bin").string()), installed);
  // The temporary stream is closed at the end of this statement, so the file exists before
  // licenseFile looks for it. This has to run before the installed page is written, because that
  // one is preferred.
  std::ofstream((root / "build/product-license.html").string()) << "x";
  EXPECT_EQ(licenseFile((root / "build").string()), (root / "build/product-license.html").string());
  fs::create_directories(root / "share/nolt");
  std::ofstream(installed) << "x";
  EXPECT_EQ(licenseFile((root / "bin").string()), installed);
  fs::remove_all(root);
  // Only the scheme is checked, as the rest depends on where the test program lies. The third
  // slash starts the absolute path after an empty host.
  EXPECT_TRUE(std::string(licenseURL()).starts_with("file:///")) << licenseURL();
}

}  // namespace
}  // namespace nolt_app::ui::settings
