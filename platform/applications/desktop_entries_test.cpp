/*
 * Checks the parser on texts in memory and the icon map on a small real folder tree. The fixture
 * lays out user and system entry folders, a program folder and a link from bin/browser to
 * lib/browser. Each map test writes its entries first and builds the map afterwards, because the
 * files are read during construction.
 */
#include "platform/applications/desktop_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, ProgramIconAndHiddenFromTheEntryGroupOnly) {
  struct Case {
    const char* text;
    const char* name;
    // An empty program means the parser must return nothing at all; an empty icon means an entry
    // without one.
    std::optional<std::string> program, icon;
    bool hidden = false;
  };
  // The rows cover arguments and quotes cut from the program, blanks around values, the first of
  // repeated keys, a foreign group before the entry's own, a missing Exec=, a wrong file name, and
  // bytes that are not UTF-8. Such bytes in Exec= reject the entry, but in Icon= they cost only
  // the icon.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=firefox %u\nIcon=firefox\n", "firefox.desktop", "firefox", "firefox"},
      {"[Desktop Entry]\n  Exec=\"/opt/My App/run\" --x\nIcon= /opt/app/icon.png \n", "a.desktop", "/opt/My App/run",
       "/opt/app/icon.png"},
      {"[Desktop Entry]\nExec='/opt/app' %F\n", "a.desktop", "/opt/app", std::nullopt},
      {"[Desktop Entry]\nExec=one\nExec=two\nIcon=first\nIcon=second\n", "a.desktop", "one", "first"},
      {"[Desktop Action new]\nExec=other\nIcon=other\n[Desktop Entry]\nExec=main\n", "a.desktop", "main", std::nullopt},
      {"[Desktop Entry]\nExec=main\nHidden=true\n", "a.desktop", "main", std::nullopt, true},
      {"[Desktop Entry]\nIcon=lonely\n", "a.desktop", std::nullopt, std::nullopt},
      {"[Desktop Entry]\nExec=main\n", "a.txt", std::nullopt, std::nullopt},
      {"[Desktop Entry]\nExec=\xff\xfe\n", "a.desktop", std::nullopt, std::nullopt},
      {"[Desktop Entry]\nExec=main\nIcon=\xff\n", "a.desktop", "main", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entry = parseDesktopEntry(c.text, c.name);
    ASSERT_EQ(entry.has_value(), c.program.has_value());
    // A row that expects nothing is done here, since the checks below read through both optionals.
    if (!entry) continue;
    EXPECT_EQ(entry->program, *c.program);
    EXPECT_EQ(entry->icon, c.icon);
    EXPECT_EQ(entry->hidden, c.hidden);
    EXPECT_EQ(entry->desktopId, std::string(c.name, std::string_view(c.name).size() - 8));
  }
}

class DesktopEntryIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("nolt-desktop-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root_);
    for (const char* d : {"user", "system/kde4", "bin", "lib"}) fs::create_directories(root_ / d);
    for (const char* f : {"bin/editor", "lib/browser", "bin/viewer"}) write(f, "");
    fs::create_symlink(root_ / "lib/browser", root_ / "bin/browser");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the map
  // is built.
  void write(const std::string& relative, const std::string& text) { std::ofstream(root_ / relative) << text; }
  DesktopEntryIcons icons() const {
    return DesktopEntryIcons({(root_ / "user").string(), (root_ / "system").string()}, {(root_ / "bin").string()});
  }
  std::string path(const char* relative) const { return (root_ / relative).string(); }
  fs::path root_;
};

TEST_F(DesktopEntryIconsTest, ProgramsFindTheIconOfTheEntryThatStartsThem) {
  write("system/editor.desktop", "[Desktop Entry]\nExec=editor %F\nIcon=accessories-text-editor\n");
  write("system/browser.desktop", "[Desktop Entry]\nExec=browser\nIcon=" + path("lib/browser.png") + "\n");
  write("system/kde4/viewer.desktop", "[Desktop Entry]\nExec=" + path("bin/viewer") + "\nIcon=viewer\n");
  // Starts the same program as editor.desktop but has no icon. It is skipped before anything is
  // stored, so the result does not depend on which of the two the directory walk meets first.
  write("system/noicon.desktop", "[Desktop Entry]\nExec=" + path("bin/editor") + "\n");
  // No file named absent is in the program folder, so this entry adds nothing.
  write("system/missing.desktop", "[Desktop Entry]\nExec=absent\nIcon=absent\n");
  // An absolute program is kept even though its file is missing, under the path with the ".."
  // worked out.
  write("system/gone.desktop", "[Desktop Entry]\nExec=/opt/gone/../gone/run\nIcon=gone\n");
  const DesktopEntryIcons found = icons();
  EXPECT_EQ(found.iconFor(path("bin/editor")), "accessories-text-editor");
  // The entry starts the link; the process runs the file it points to.
  EXPECT_EQ(found.iconFor(path("lib/browser")), path("lib/browser.png"));
  EXPECT_EQ(found.iconFor(path("bin/browser")), path("lib/browser.png"));
  EXPECT_EQ(found.iconFor(path("bin/viewer")), "viewer") << "one level of sub-folders";
  EXPECT_EQ(found.iconFor(path("bin/absent")), std::nullopt);
  EXPECT_EQ(found.iconFor("editor"), std::nullopt) << "only absolute paths";
  EXPECT_EQ(found.iconFor("/opt/gone/run"), "gone") << "a program no longer on disk keeps its path";
  // Editor, browser, viewer and gone are stored; noicon and missing are not.
  EXPECT_EQ(found.size(), 4u);
}

TEST_F(DesktopEntryIconsTest, TheUsersEntryHidesTheSystemOneOfItsId) {
  write("system/editor.desktop", "[Desktop Entry]\nExec=editor\nIcon=system-editor\n");
  write("system/browser.desktop", "[Desktop Entry]\nExec=browser\nIcon=system-browser\n");
  write("user/editor.desktop", "[Desktop Entry]\nExec=editor\nIcon=my-editor\n");
  // Has no icon and is marked hidden, yet it takes the id browser.desktop first, so the system's
  // entry is never read.
  write("user/browser.desktop", "[Desktop Entry]\nExec=browser\nHidden=true\n");
  const DesktopEntryIcons found = icons();
  EXPECT_EQ(found.iconFor(path("bin/editor")), "my-editor");
  EXPECT_EQ(found.iconFor(path("lib/browser")), std::nullopt) << "deleted by the user";
}

TEST_F(DesktopEntryIconsTest, UnreadableFoldersAndOversizedEntriesGiveNothing) {
  // The first lines alone would make a valid entry for a program that exists. Only the size, above
  // the 64 KiB limit, keeps it out.
  write("system/big.desktop", "[Desktop Entry]\nExec=editor\nIcon=big\n" + std::string(70 * 1024, '#'));
  // The missing folder comes first, so the walk must get past it to reach the oversized entry.
  const DesktopEntryIcons found({path("nowhere"), path("system")}, {path("bin")});
  EXPECT_EQ(found.size(), 0u);
}

}  // namespace
}  // namespace nolt_platform
