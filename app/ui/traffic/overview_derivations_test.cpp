// The overview's, set-up card's and file section's derivations, without a QApplication.
#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/traffic/collection_setup_view.h"
#include "app/ui/traffic/file_activity_derivations.h"
#include "app/ui/traffic/overview_derivations.h"

namespace nolt_app::ui {
namespace {

// Makes a list with the given number of rules per state, grouped as active, skipped, disabled. The
// rules are otherwise default-built, since the card texts read nothing but the state.
std::vector<DetectionRule> rules(int active, int skipped, int disabled) {
  std::vector<DetectionRule> list;
  const auto add = [&](int count, DetectionRule::State state) {
    for (int i = 0; i < count; ++i) {
      DetectionRule rule;
      rule.state = state;
      list.push_back(rule);
    }
  };
  add(active, DetectionRule::Active{});
  // Skipped carries the data it lacks. The name here is a filler that neither card text reads.
  add(skipped, DetectionRule::Skipped{{"file_events"}});
  add(disabled, DetectionRule::Disabled{});
  return list;
}

// Switches the interface language for the rest of a scope. The destructor sets simplified Chinese
// rather than the language found at the start, so the tests rely on Chinese being the language
// between them, and nesting two of these would not bring back the outer one.
struct Language {
  explicit Language(UILanguage l) { setCurrentUILanguage(l); }
  ~Language() { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// Checks the connection figure with the store ahead, absent and behind, then both texts of the
// rule card. The published count wins in the last two: 12 against no store, and 12 against 3.
TEST(OverviewCards, ConnectionTotalAndRuleCard) {
  StorageStatus store;
  store.flowCount = 1200;
  EXPECT_EQ(connectionTotal(12, store), 1200u);
  EXPECT_EQ(connectionTotal(12, std::nullopt), 12u);
  store.flowCount = 3;
  EXPECT_EQ(connectionTotal(12, store), 12u);

  struct Case {
    int active, skipped, disabled;
    const char* count;
    const char* status;
    const char* english;
  };
  // The totals are the sums of the first three columns: 21 + 3 + 1 gives the 25 in "21/25". The
  // rows cover no rules, both parts together, each part alone and no part at all.
  const Case cases[] = {
      {0, 0, 0, "\xE2\x80\x94", "规则不可用", "Rules unavailable"},
      {21, 3, 1, "21/25", "3 条缺数据跳过，1 条已停用", "3 skipped for missing data, 1 turned off"},
      {4, 2, 0, "4/6", "2 条缺数据跳过", "2 skipped for missing data"},
      {5, 0, 0, "5/5", "全部运行中", "All running"},
      {2, 0, 1, "2/3", "1 条已停用", "1 turned off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto list = rules(c.active, c.skipped, c.disabled);
    EXPECT_EQ(ruleCountText(list), c.count);
    EXPECT_EQ(ruleStatusText(list), c.status);
    // Made after the Chinese checks and destroyed at the end of each pass, so the next case starts
    // in Chinese again.
    Language english(UILanguage::english);
    EXPECT_EQ(ruleStatusText(list), c.english);
  }
}

// Fixes the order of the notice's parts, their separators and the closing full stop, as well as
// the limit's exact boundary.
TEST(OverviewNotices, LocalDataPartsInOrder) {
  StorageStatus atLimit;
  // Exactly 50 × 1,048,576 bytes, the limit used in the cases below. The comparison is strict, so
  // this size raises no notice and one byte more does.
  atLimit.databaseBytes = 52'428'800;
  StorageStatus overLimit;
  overLimit.databaseBytes = 52'428'801;
  IngestDiagnostics malformed;
  // One of three counters that lead to the same sentence; any of them being nonzero is enough.
  malformed.unreadableStoredRecords = 1;
  IngestDiagnostics diskFull;
  diskFull.heldWhileDiskFull = 300;
  diskFull.notKeptWhileDiskFull = 7;
  struct Case {
    const char* name;
    LocalDataFacts facts;
    std::optional<std::string> notice;
  };
  // The fields are set by position: refused limit, storage, limit in megabytes, diagnostics,
  // dropped events. Reordering LocalDataFacts would change what these rows mean.
  const Case cases[] = {
      {"all well", {false, std::nullopt, 50, {}, 0}, std::nullopt},
      {"exactly at the limit", {false, atLimit, 50, {}, 0}, std::nullopt},
      {"one byte over", {false, overLimit, 50, {}, 0}, "数据库超过上限。"},
      {"over and malformed", {false, overLimit, 50, malformed, 0}, "数据库超过上限；本次运行丢弃了格式异常的数据。"},
      {"dropped events only, no grouping",
       {false, std::nullopt, 50, {}, 12345},
       "App 繁忙时丢弃了 12345 条连接事件，连接列表可能不完整。"},
      {"refused limit first", {true, overLimit, 50, {}, 0}, "数据库上限设置失败；数据库超过上限。"},
      {"a full disk: held, then not kept",
       {false, std::nullopt, 50, diskFull, 0},
       "磁盘已满：300 条记录等待保存，空间恢复后自动写入；磁盘已满时有 7 条记录未能保存。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localDataNotice(c.facts), c.notice);
  }
  // Lasts to the end of the test, so the Chinese table has to come before it.
  Language english(UILanguage::english);
  EXPECT_EQ(localDataNotice({false, overLimit, 50, malformed, 0}),
            "Database over its limit; Malformed data was dropped this run.");
  EXPECT_EQ(localDataNotice({false, std::nullopt, 50, diskFull, 0}),
            "The disk is full: 300 records are waiting and will be saved when space returns; 7 records could not be "
            "kept while the disk was full.");
  // An empty list gives no notice at all, rather than a sentence with a gap where the names
  // belong.
  EXPECT_EQ(missingDataNotice({}), std::nullopt);
  EXPECT_EQ(missingDataNotice({"A", "B"}),
            "Missing data: A, B. Rules that depend on it are skipped, so this can't be read as no risk.");
}

// Runs the two functions as the panel does, passing the row count on to the link test. With 15
// findings and room for 9, nine rows show and the link appears because 9 < 15; with room for 15
// nothing is left to link to.
TEST(OverviewRecentRisks, RowsForThreeFifteenAndFortyFindings) {
  struct Case {
    std::size_t published, fitting, shown;
    bool link;
  };
  // A `fitting` of 0 stands for a panel with no room: the first four rows, or all of them when
  // there are fewer, must still show.
  const Case cases[] = {
      {3, 0, 3, false}, {3, 10, 3, false},                        // all three, never a link
      {15, 0, 4, true}, {15, 9, 9, true},   {15, 15, 15, false},  // only all fifteen drop the link
      {40, 0, 4, true}, {40, 30, 15, true},                       // never more than fifteen
      {0, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.published << " findings, " << c.fitting << " fit");
    const std::size_t shown = recentRiskRowCount(c.published, c.fitting);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(showsAllFindingsLink(shown, c.published), c.link);
  }
}

// The state depends on the failure first and the status second, and the stopped case also checks
// that the status title is filled into the sentence.
TEST(OverviewRecentRisks, EmptyStateByFailureAndStatus) {
  using K = MonitoringStatus::Kind;
  // The status is running on purpose: the failure must win over it, and its text must come through
  // unchanged.
  EXPECT_EQ(noRisksState(std::string("core gone"), MonitoringStatus::of(K::running)),
            (OverviewEmptyState{NoltIcon::minusCircle, "未在检测", "core gone"}));
  EXPECT_EQ(noRisksState(std::nullopt, MonitoringStatus::of(K::running)),
            (OverviewEmptyState{NoltIcon::shieldCheck, "暂无风险", "真实连接进入后会自动分析。"}));
  EXPECT_EQ(noRisksState(std::nullopt, MonitoringStatus::of(K::stopped)).detail,
            "采集未开启，开始采集后才会分析连接。");
  Language english(UILanguage::english);
  EXPECT_EQ(noRisksState(std::nullopt, MonitoringStatus::of(K::stopped)).detail,
            "Collection is off. Connections are analyzed once collection starts.");
}

}  // namespace
}  // namespace nolt_app::ui

namespace nolt_app::ui {
namespace {

// Maps each monitoring status to the card's icon, title and control, and checks that every title
// has an English form.
TEST(SetupChecklist, HeaderPerStatus) {
  using K = MonitoringStatus::Kind;
  using C = SetupHeader::Control;
  struct Case {
    MonitoringStatus status;
    NoltIcon icon;
    bool coloured;
    const char* title;
    C control;
  };
  // The two waiting states that need the user's consent are coloured although their control is
  // still the progress one. The last two rows differ only in their reason, which must not change
  // the header.
  const Case cases[] = {
      {MonitoringStatus::of(K::stopped), NoltIcon::checklist, false, "开始采集前需要完成以下步骤", C::start},
      {MonitoringStatus::of(K::activatingExtension), NoltIcon::checklist, false, "正在启动采集", C::progress},
      {MonitoringStatus::of(K::connectingToProvider), NoltIcon::checklist, false, "正在启动采集", C::progress},
      {MonitoringStatus::of(K::awaitingUserApproval), NoltIcon::hand, true, "需要你在系统设置中允许", C::progress},
      {MonitoringStatus::of(K::enablingFilter), NoltIcon::hand, true, "需要你在 macOS 弹窗中点击“允许”", C::progress},
      {MonitoringStatus::unavailable("boom"), NoltIcon::alert, true, "采集没有启动", C::retry},
      // The daemon went away while collection ran: it did start, protection stopped.
      {MonitoringStatus::protectionLost("gone"), NoltIcon::alert, true, "保护已停止", C::retry},
      {MonitoringStatus::protectionLost("gone").withReason("gone; prompts released"), NoltIcon::alert, true,
       "保护已停止", C::retry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const SetupHeader h = setupHeader(c.status);
    EXPECT_EQ(h.icon, c.icon);
    // Only the presence of a colour is compared here; which colour it is gets checked for two
    // statuses after the loop.
    EXPECT_EQ(h.color.has_value(), c.coloured);
    EXPECT_EQ(h.title, c.title);
    EXPECT_EQ(h.control, c.control);
    // The title is a lookup key that is itself Chinese, so a missing translation would come back
    // unchanged. Chinese is set again before the next pass.
    setCurrentUILanguage(UILanguage::english);
    EXPECT_NE(localizedText(h.title), h.title) << "no English title";
    setCurrentUILanguage(UILanguage::simplifiedChinese);
  }
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(localizedText(setupHeader(MonitoringStatus::protectionLost("x")).title), "Protection stopped");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(setupHeader(MonitoringStatus::unavailable("x")).color->swatch.light, NoltPalette::danger.swatch.light);
  EXPECT_EQ(setupHeader(MonitoringStatus::of(K::enablingFilter)).color->swatch.light,
            NoltPalette::warning.swatch.light);
}

// Checks how a step's state decides its marker, emphasis and detail, and how the step itself
// decides whether there is a button.
TEST(SetupChecklist, StepPerIdAndState) {
  using S = CollectionSetupStepState;
  using ID = CollectionSetupStepID;
  using M = SetupStepLook::Marker;
  struct Case {
    ID id;
    S state;
    M marker;
    bool emphasized, secondary, detail;
    std::optional<std::string> button;
  };
  // The same state can differ by step: a failed extension approval offers the system settings,
  // while a failed connection offers no button. A finished step shows neither detail nor button.
  const Case cases[] = {
      {ID::installLocation, S::done, M::check, false, false, false, std::nullopt},
      {ID::installLocation, S::needsAction, M::numberOnWarning, true, false, true, "在访达中显示 Nolt"},
      {ID::approveExtension, S::pending, M::numberOutline, false, true, true, std::nullopt},
      {ID::approveExtension, S::inProgress, M::numberOnAccent, true, false, true, "打开系统设置"},
      {ID::approveExtension, S::failed, M::cross, true, false, true, "打开系统设置"},
      {ID::allowFilter, S::needsAction, M::numberOnWarning, true, false, true, std::nullopt},  // never a button
      {ID::connect, S::failed, M::cross, true, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Packs step and state into one number for the failure message: the last digit is the state as
    // long as its value stays below ten.
    SCOPED_TRACE(static_cast<int>(c.id) * 10 + static_cast<int>(c.state));
    const SetupStepLook look = setupStepLook({c.id, c.state});
    EXPECT_EQ(look.marker, c.marker);
    EXPECT_EQ(look.emphasized, c.emphasized);
    EXPECT_EQ(look.secondaryTitle, c.secondary);
    EXPECT_EQ(look.showsDetail, c.detail);
    EXPECT_EQ(look.button, c.button);
    EXPECT_FALSE(look.title.empty());
  }
  // The lookup gives every text a Linux English form.
  setCurrentUILanguage(UILanguage::english);
  // The failed state is used for all steps because the detail text is compared as well.
  for (ID id : allCollectionSetupStepIDs()) {
    const SetupStepLook look = setupStepLook({id, S::failed});
    EXPECT_NE(localizedText(look.title), look.title);
    EXPECT_NE(localizedText(look.detail), look.detail);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app::ui

namespace nolt_app::ui {
namespace {

// Follows the guide that leads the user to grant file access. Each call returns the next guide
// state together with two flags for what to do now.
TEST(FileActivityGuide, Transitions) {
  using G = FileAccessGuide;
  using S = FileMonitoringStatus;
  // Only the combination of both arguments being true starts a check; the other two tried here go
  // to idle.
  EXPECT_EQ(guideAfterSwitch(true, true), (GuideStep{G::checkingAfterEnable, false, false}));
  EXPECT_EQ(guideAfterSwitch(true, false), (GuideStep{G::idle, false, false}));
  EXPECT_EQ(guideAfterSwitch(false, true), (GuideStep{G::idle, false, false}));

  struct Case {
    G from;
    S status;
    GuideStep to;
  };
  // The same report, fullDiskAccessRequired, has three outcomes depending on the state it meets.
  // Only checkingAfterEnable opens the settings, and by moving on to waitingForReturn it keeps a
  // repeated report from opening them again.
  const Case cases[] = {
      {G::checkingAfterEnable, S::starting, {G::checkingAfterEnable, false, false}},
      {G::waitingForReturn, S::starting, {G::idle, false, false}},
      {G::checkingAfterEnable, S::fullDiskAccessRequired, {G::waitingForReturn, true, false}},  // opens once
      {G::idle, S::fullDiskAccessRequired, {G::idle, false, false}},
      {G::waitingForReturn, S::fullDiskAccessRequired, {G::waitingForReturn, false, false}},
      {G::checkingAfterEnable, S::running, {G::idle, false, false}},
      {G::waitingForReturn, S::failed, {G::idle, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toText(c.from)) + " + " + std::string(toText(c.status)));
    EXPECT_EQ(guideAfterStatus(c.from, c.status), c.to);
  }
  // A whole switch-on: starting, then missing access opens the settings once; a later report opens nothing.
  GuideStep step = guideAfterSwitch(true, true);
  // Just the guide state is passed on. The flags belong to a single transition and must not be
  // carried into the next one.
  step = guideAfterStatus(step.guide, S::starting);
  step = guideAfterStatus(step.guide, S::fullDiskAccessRequired);
  EXPECT_TRUE(step.openSettings);
  step = guideOnReturn(step.guide, S::fullDiskAccessRequired);
  EXPECT_EQ(step, (GuideStep{G::idle, false, true}));
  // The guide is idle by now, so the same missing-access report leaves the settings closed.
  EXPECT_FALSE(guideAfterStatus(step.guide, S::fullDiskAccessRequired).openSettings);

  // Returning with access granted ends the guide and sets no flag. Returning during the check
  // changes nothing, since the settings were not opened yet.
  EXPECT_EQ(guideOnReturn(G::waitingForReturn, S::running), (GuideStep{G::idle, false, false}));
  EXPECT_EQ(guideOnReturn(G::checkingAfterEnable, S::fullDiskAccessRequired),
            (GuideStep{G::checkingAfterEnable, false, false}));
  // Both conditions are needed; either one being false holds the retry back.
  EXPECT_TRUE(guidedRetrySends(true, true));
  EXPECT_FALSE(guidedRetrySends(false, true));
  EXPECT_FALSE(guidedRetrySends(true, false));
}

// Checks the file section's texts, and which statuses offer a direct retry.
TEST(FileActivityStatus, TitlesRetryDroppedAndEmpty) {
  using S = FileMonitoringStatus;
  // The second argument separates a pause from being switched off, though the status is stopped in
  // both.
  EXPECT_EQ(fileStatusTitle(S::stopped, true), "文件采集已暂停");
  EXPECT_EQ(fileStatusTitle(S::stopped, false), "文件采集已关闭");
  for (S s : allFileMonitoringStatuses()) {
    // The five statuses that must offer a retry are spelled out here. The loop runs over the whole
    // status list, so a status added there without a retry passes, and one added with it fails
    // until it is named here.
    const bool retry =
        s == S::notEntitled || s == S::notPrivileged || s == S::tooManyClients || s == S::failed || s == S::unsupported;
    EXPECT_EQ(offersDirectRetry(s), retry) << toText(s);
  }
  // No dropped events means no text at all, so the caller can leave the line out.
  EXPECT_EQ(droppedFileEventsText(0), std::nullopt);
  EXPECT_EQ(droppedFileEventsText(1), "当前会话的缓冲区已丢弃 1 条文件事件，记录不完整。");
  EXPECT_EQ(emptyFileListTitle(S::running), "等待文件活动");
  EXPECT_EQ(emptyFileListTitle(S::stopped), "本机没有文件记录");
}

}  // namespace
}  // namespace nolt_app::ui
