/*
 * Runs parse_user_dirs over small texts with /home/u as the home and compares the whole result, so
 * a missing, extra or reordered entry fails too. The cases separate lines that give no entry from
 * lines that give an entry without a path.
 */
#include "shared/base/user_dirs.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

TEST(UserDirs, ReadsEachFolderLine) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<UserDir> dirs;
  };
  // An unusable value expects nullopt beside its name; only the last case, where no line has both
  // the prefix and the suffix of a folder variable, expects an empty list.
  const Case cases[] = {
      {"the usual file",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       {{"XDG_DESKTOP_DIR", "/home/u/Desktop"}, {"XDG_DOWNLOAD_DIR", "/home/u/Downloads"}}},
      {"an absolute folder and spaces", "  XDG_MUSIC_DIR = \"/srv/music\"  \r\n", {{"XDG_MUSIC_DIR", "/srv/music"}}},
      {"the home itself", "XDG_TEMPLATES_DIR=\"$HOME\"", {{"XDG_TEMPLATES_DIR", "/home/u"}}},
      {"a relative folder", "XDG_DOCUMENTS_DIR=\"docs\"", {{"XDG_DOCUMENTS_DIR", std::nullopt}}},
      {"a variable that only starts like HOME",
       "XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"",
       {{"XDG_DOCUMENTS_DIR", std::nullopt}}},
      {"no quotes", "XDG_DOCUMENTS_DIR=$HOME/docs", {{"XDG_DOCUMENTS_DIR", std::nullopt}}},
      {"unterminated", "XDG_DOCUMENTS_DIR=\"$HOME/docs", {{"XDG_DOCUMENTS_DIR", std::nullopt}}},
      {"an escape or a command",
       "XDG_A_DIR=\"$HOME/a\\\"b\"\nXDG_B_DIR=\"$HOME/`id`\"",
       {{"XDG_A_DIR", std::nullopt}, {"XDG_B_DIR", std::nullopt}}},
      {"another variable or a comment", "HOME_DIR=\"/x\"\nXDG_CONFIG_HOME=\"/y\"\n# XDG_A_DIR=\"/z\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_user_dirs(c.text, "/home/u"), c.dirs);
  }
  // A zero byte inside a value (and none after it).
  using namespace std::string_view_literals;
  // The sv literal carries its full length. As a const char*, like the table's texts, it would end
  // at the zero byte and merely test an unterminated value.
  EXPECT_EQ(parse_user_dirs("XDG_A_DIR=\"/a\0b\""sv, "/home/u"), (std::vector<UserDir>{{"XDG_A_DIR", std::nullopt}}));
}

}  // namespace
}  // namespace nolt_shared
