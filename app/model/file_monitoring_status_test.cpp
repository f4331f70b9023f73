// File monitoring texts and the file access guide's fall-backs.

#include <gtest/gtest.h>

#include <set>

#include "app/model/file_monitoring_status.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

// Teardown puts Chinese back because the language is shared state: tests without this fixture,
// such as ChineseTextsAndCaseNames, expect Chinese texts in the same process.
struct EnglishInterface : ::testing::Test {
  void SetUp() override { setCurrentUILanguage(UILanguage::english); }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

TEST_F(EnglishInterface, EveryFileMonitoringStatusHasItsOwnTexts) {
  // Sets drop duplicates, so two statuses sharing a title or an explanation would leave fewer than
  // nine entries below.
  std::set<std::string> titles, explanations;
  for (auto status : allFileMonitoringStatuses()) {
    // The byte limit works on UTF-8: the Chinese full stop starts with 0xE3 and common ideographs
    // with 0xE4 or more, while a curly quote starts with 0xE2 and passes.
    const std::string t = title(status), e = explanation(status);
    // An English text never carries a Chinese character (a lookup miss would).
    for (const std::string* s : {&t, &e})
      for (unsigned char c : *s) ASSERT_LT(c, 0xE3) << toText(status) << ": " << *s;
    titles.insert(t);
    explanations.insert(e);
  }
  EXPECT_EQ(allFileMonitoringStatuses().size(), 9u);
  EXPECT_EQ(titles.size(), 9u);
  EXPECT_EQ(explanations.size(), 9u);
  EXPECT_EQ(title(FileMonitoringStatus::stopped), "File monitoring is off");
  // Each failure names the Linux reason the network filter found.
  const std::pair<FileMonitoringStatus, const char*> reasons[] = {
      {FileMonitoringStatus::notEntitled, "CAP_SYS_ADMIN"},
      {FileMonitoringStatus::fullDiskAccessRequired, "file system that holds your home folder"},
      {FileMonitoringStatus::notPrivileged, "fanotify"},
      {FileMonitoringStatus::tooManyClients, "fs.fanotify.max_user_groups"},
      {FileMonitoringStatus::failed, "the network filter's log names the reason"},
  };
  // Searches for a fragment, so the wording around each reason may change freely.
  for (const auto& [status, reason] : reasons)
    EXPECT_NE(explanation(status).find(reason), std::string::npos) << toText(status) << ": " << explanation(status);
}

TEST(FileMonitoringStatusTest, ChineseTextsAndCaseNames) {
  EXPECT_EQ(title(FileMonitoringStatus::running), "正在采集文件活动");
  EXPECT_EQ(toText(FileMonitoringStatus::tooManyClients), "tooManyClients");
  EXPECT_EQ(toText(FileAccessGuide::waitingForReturn), "waitingForReturn");
  EXPECT_NE(hashValue(FileAccessGuide::idle), hashValue(FileAccessGuide::checkingAfterEnable));
}

TEST(FileAccessGuideTest, OpensSettingsOrFallsBackOrAnswersFalse) {
  struct Case {
    const char* name;
    bool urlOpens;
    std::string appUrl;
    bool appOpens;
    bool expected;
    // The URLs expected at openUrl in order of attempt, refused ones included.
    std::vector<std::string> opened;
  };
  const std::string pane = "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
  const Case cases[] = {
      {"pane opens", true, "", false, true, {pane}},
      {"start page instead", false, "file:///settings.app", true, true, {pane, "file:///settings.app"}},
      {"settings app will not open", false, "file:///settings.app", false, false, {pane, "file:///settings.app"}},
      {"no settings app", false, "", true, false, {pane}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so attempts from one row don't show up in the next.
    std::vector<std::string> opened;
    std::vector<std::string> asked;
    DesktopWorkspace ws{[&](std::string_view url) {
                          // Recorded before answering, which is why a refused URL also appears in
                          // the list.
                          opened.emplace_back(url);
                          return url == pane ? c.urlOpens : c.appOpens;
                        },
                        [&](std::string_view id) {
                          asked.emplace_back(id);
                          return c.appUrl;
                        }};
    EXPECT_EQ(openFullDiskAccessSettings(ws), c.expected) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
    // Once the pane is refused, the application must be looked up exactly once, even when the
    // lookup finds nothing.
    if (!c.urlOpens) {
      EXPECT_EQ(asked, std::vector<std::string>{"com.apple.systempreferences"}) << c.name;
    }
  }
  // With neither function set the answer is a plain false, not a std::bad_function_call.
  EXPECT_FALSE(openFullDiskAccessSettings(DesktopWorkspace{}));
}

}  // namespace
}  // namespace nolt_app
