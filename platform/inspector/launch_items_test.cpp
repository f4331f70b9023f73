/*
 * Checks how property lists, systemd units and desktop entries become launch items. The first two
 * tests feed text straight to LaunchItemDefinition::fromDictionary and parseTimeSpan. The
 * LaunchRoot tests lay out real files in a temporary directory used as the file system root, then
 * read them back through launchItems, readPropertyList or launchItemInventory. SetUp makes the
 * root and TearDown deletes it, so a test writes its files first and lists them afterwards.
 */
#include "platform/inspector/launch_items.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolt_inspector {
namespace {

namespace fs = std::filesystem;

// Wraps the keys and values in a property list whose top level is a dictionary. `root` stays null
// when the XML does not parse, so callers must check the result before use; otherwise the
// PlistDict frees the node.
PlistDict dictFromXml(const std::string& body) {
  const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  return PlistDict(root);
}

TEST(LaunchItemDefinition, ReadsKeysByTheirRules) {
  struct Case {
    const char* body;
    LaunchItemDefinition want;
  };
  // Text is trimmed and blank text counts as missing, so a blank Program falls back to the first
  // of ProgramArguments. An empty KeepAlive dictionary is off, but one holding a condition is on
  // even if that condition is false. Intervals of 0 or -5 give none, and 4294967296, one more than
  // 32 bits can hold, is capped at 4294967295.
  const Case cases[] = {
      {"", {}},
      {"<key>Label</key><string>  com.x  </string>", {.label = "com.x"}},
      {"<key>Label</key><string>   </string>", {}},
      {"<key>Label</key><integer>3</integer>", {}},
      {"<key>Program</key><string> /bin/a </string><key>ProgramArguments</key><array><string>/bin/b</string></array>",
       {.programPath = "/bin/a"}},
      {"<key>Program</key><string>  </string><key>ProgramArguments</key><array><string>/bin/b</string><string>-x</string></array>",
       {.programPath = "/bin/b"}},
      {"<key>ProgramArguments</key><array></array>", {}},
      {"<key>ProgramArguments</key><array><integer>1</integer></array>", {}},
      {"<key>KeepAlive</key><dict></dict>", {}},
      {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>", {.keepAlive = true}},
      {"<key>KeepAlive</key><string>yes</string>", {}},
      {"<key>KeepAlive</key><true/>", {.keepAlive = true}},
      {"<key>StartInterval</key><integer>0</integer>", {}},
      {"<key>StartInterval</key><integer>-5</integer>", {}},
      {"<key>StartInterval</key><integer>300</integer>", {.startIntervalSeconds = 300}},
      {"<key>StartInterval</key><integer>4294967296</integer>", {.startIntervalSeconds = 4294967295u}},
      {"<key>StartInterval</key><string>300</string>", {}},
      {"<key>StartCalendarInterval</key><array></array>", {.hasCalendarSchedule = true}},
      {"<key>RunAtLoad</key><true/><key>Disabled</key><true/>", {.runAtLoad = true, .disabled = true}},
  };
  for (const auto& c : cases) {
    const auto dict = dictFromXml(c.body);
    ASSERT_TRUE(dict) << c.body;
    // operator== compares all fields, so those a case leaves out of `want` must still hold their
    // defaults.
    EXPECT_EQ(LaunchItemDefinition::fromDictionary(dict.get()), c.want) << c.body;
  }
}

TEST(LaunchItemDefinition, TimeSpans) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // A bare number is in seconds and the parts add up: "1h 30s" is 3600 + 30 = 3630, and "1w" is 7
  // * 86400 = 604800. Empty text, an unknown unit or a minus sign gives nothing, not 0.
  for (const Case c : {Case{"300", 300},
                       {"5min", 300},
                       {"1h 30s", 3630},
                       {"2d", 172800},
                       {"1w", 604800},
                       {"", std::nullopt},
                       {"5 parsecs", std::nullopt},
                       {"-3", std::nullopt}}) {
    EXPECT_EQ(parseTimeSpan(c.text), c.seconds) << c.text;
  }
}

class LaunchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the roots of tests running side by side apart.
    root_ = fs::temp_directory_path() / ("nolt-launch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    signing_ = std::make_unique<nolt_platform::CodeSigning>((root_ / "nodpkg").string(), root_.string());
    inspector_ = std::make_unique<ExecutableInspector>(*signing_);
  }
  // The mode is put back first because AnUnlistableFolderFailsAll takes all access from this
  // folder, and remove_all has to list it to empty it. Where the folder does not exist the chmod
  // fails and is ignored.
  void TearDown() override {
    ::chmod((root_ / "Library/LaunchAgents").c_str(), 0755);
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  std::vector<nolt::v1::LaunchItem> items(std::size_t& unreadable) {
    auto out = launchItems(*inspector_, launchFolders(root_.string(), "/home/u"), unreadable);
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function with a result cannot
    // do. The empty list then fails the caller's size check.
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<nolt::v1::LaunchItem>{});
  }
  fs::path root_;
  std::unique_ptr<nolt_platform::CodeSigning> signing_;
  std::unique_ptr<ExecutableInspector> inspector_;
};

const char* kPlist =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>L</string>"
    "<key>Program</key><string>/usr/bin/p</string></dict></plist>";

TEST_F(LaunchRoot, FoldersInOrderFilesByNameWithLinuxMappings) {
  write("home/u/Library/LaunchAgents/b.plist", kPlist);
  write("Library/LaunchAgents/a.plist", kPlist);
  write("Library/LaunchAgents/notes.txt", "x");
  write("home/u/.config/autostart/app.desktop",
        "[Desktop Entry]\nName=App\nExec=/opt/app/run --quiet %U\nX-GNOME-Autostart-enabled=false\n");
  write("etc/xdg/autostart/hidden.desktop", "[Desktop Entry]\nExec=\"/usr/bin/h\"\nHidden=true\n");
  // The empty ExecStart= must not become the program, and the "-" before the path is a systemd
  // prefix, not part of the path. Restart=on-failure makes the item keepAlive.
  write("etc/systemd/system/web.service",
        "[Unit]\nDescription=w\n[Service]\nExecStart=\nExecStart=-/usr/sbin/web --port 80\nRestart=on-failure\n");
  write("etc/systemd/system/backup.service", "[Service]\nExecStart=@/usr/bin/backup backup\n");
  // The timer is no item of its own: its 1h becomes 3600 seconds on backup.service, and OnCalendar
  // sets that item's calendar flag.
  write("etc/systemd/system/backup.timer", "[Timer]\nOnUnitActiveSec=1h\nOnCalendar=daily\n");
  fs::create_directories(root_ / "etc/systemd/system/multi-user.target.wants");
  // This link makes web.service run at load; backup.service has none and is expected not to.
  fs::create_symlink("../web.service", root_ / "etc/systemd/system/multi-user.target.wants/web.service");
  // A unit linked to /dev/null is masked: it is still listed, disabled and without a program, and
  // does not count as unreadable.
  fs::create_symlink("/dev/null", root_ / "etc/systemd/system/masked.service");

  // Starting at 9 shows that launchItems resets the count; adding to it would leave 9 here, not 0.
  std::size_t unreadable = 9;
  const auto got = items(unreadable);
  EXPECT_EQ(unreadable, 0u);
  struct Want {
    std::string identifier;
    nolt::v1::LaunchItemKind kind;
    const char* program;  // nullptr: none
    bool runAtLoad, keepAlive, disabled;
    std::optional<std::uint32_t> interval;
    bool calendar;
  };
  const std::string r = root_.string();
  // clang-format off
  const Want want[] = {
      {r + "/home/u/Library/LaunchAgents/b.plist", nolt::v1::LAUNCH_ITEM_KIND_USER_AGENT, "/usr/bin/p", false, false, false, {}, false},
      {r + "/Library/LaunchAgents/a.plist", nolt::v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "/usr/bin/p", false, false, false, {}, false},
      {r + "/home/u/.config/autostart/app.desktop", nolt::v1::LAUNCH_ITEM_KIND_USER_AGENT, "/opt/app/run", true, false, true, {}, false},
      {r + "/etc/xdg/autostart/hidden.desktop", nolt::v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "/usr/bin/h", true, false, true, {}, false},
      {r + "/etc/systemd/system/backup.service", nolt::v1::LAUNCH_ITEM_KIND_DAEMON, "/usr/bin/backup", false, false, false, 3600, true},
      {r + "/etc/systemd/system/masked.service", nolt::v1::LAUNCH_ITEM_KIND_DAEMON, nullptr, false, false, true, {}, false},
      {r + "/etc/systemd/system/web.service", nolt::v1::LAUNCH_ITEM_KIND_DAEMON, "/usr/sbin/web", true, true, false, {}, false},
  };
  // clang-format on
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(g.identifier(), w.identifier) << i;
    EXPECT_EQ(g.kind(), w.kind) << i;
    EXPECT_EQ(g.has_program(), w.program != nullptr) << i;
    if (w.program) {
      EXPECT_EQ(g.program().path(), w.program) << i;
    }
    EXPECT_EQ(g.run_at_load(), w.runAtLoad) << i;
    EXPECT_EQ(g.keep_alive(), w.keepAlive) << i;
    EXPECT_EQ(g.disabled(), w.disabled) << i;
    EXPECT_EQ(g.has_start_interval_seconds(), w.interval.has_value()) << i;
    if (w.interval) {
      EXPECT_EQ(g.start_interval_seconds(), *w.interval) << i;
    }
    EXPECT_EQ(g.has_calendar_schedule(), w.calendar) << i;
  }
  EXPECT_EQ(got[0].label(), "L");
  EXPECT_EQ(got[6].label(), "web.service");
}

TEST_F(LaunchRoot, OversizedOrBadFilesAreCounted) {
  write("Library/LaunchDaemons/big.plist", std::string(kMaxLaunchFileBytes + 1, ' '));
  write("Library/LaunchDaemons/bad.plist", "not a property list");
  write("Library/LaunchDaemons/ok.plist", kPlist);
  std::size_t unreadable = 0;
  auto got = items(unreadable);
  // big.plist is one byte over the limit and bad.plist does not parse. Neither stops the folder's
  // good file from being listed.
  EXPECT_EQ(unreadable, 2u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].identifier(), root_.string() + "/Library/LaunchDaemons/ok.plist");

  // Exactly the limit is read (and then fails to parse as a list: counted too).
  write("Library/LaunchDaemons/big.plist", std::string(kMaxLaunchFileBytes, ' '));
  EXPECT_FALSE(readPropertyList(root_.string() + "/Library/LaunchDaemons/big.plist"));
}

TEST_F(LaunchRoot, AnUnlistableFolderFailsAll) {
  // Root ignores permission bits, so mode 0 would not make the folder unlistable.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  write("Library/LaunchDaemons/ok.plist", kPlist);
  std::size_t unreadable = 0;
  write("Library/LaunchAgents/a.plist", kPlist);
  ::chmod((root_ / "Library/LaunchAgents").c_str(), 0);
  // The readable ok.plist in the other folder does not help: one folder that exists but cannot be
  // listed gives no result at all, not a partial list.
  EXPECT_FALSE(launchItems(*inspector_, launchFolders(root_.string(), "/home/u"), unreadable).has_value());
}

TEST_F(LaunchRoot, InventoryOfNoItemsIsCompleteAndEmpty) {
  // Folders that do not exist are not a failure. The inventory case must be set even with no
  // items, so that an empty list can be told from no answer.
  const auto inv = launchItemInventory(*inspector_, root_.string());
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_EQ(inv.inventory_case(), nolt::v1::HostInventory::kLaunchItems);
  EXPECT_EQ(inv.launch_items().items_size(), 0);
}

}  // namespace
}  // namespace nolt_inspector
