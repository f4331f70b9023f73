#include "platform/file_events/user_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

TEST(UserPlaces, ParsesTheFoldersOfUserDirs) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"the usual file",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       {"/home/u/Desktop", "/home/u/Downloads"}},
      {"an absolute folder and spaces", "  XDG_MUSIC_DIR = \"/srv/music\"  \r\n", {"/srv/music"}},
      {"the home itself", "XDG_TEMPLATES_DIR=\"$HOME\"", {"/home/u"}},
      {"a relative folder", "XDG_DOCUMENTS_DIR=\"docs\"", {}},
      {"a variable that only starts like HOME", "XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"", {}},
      {"no quotes", "XDG_DOCUMENTS_DIR=$HOME/docs", {}},
      {"an escape or a command", "XDG_A_DIR=\"$HOME/a\\\"b\"\nXDG_B_DIR=\"$HOME/`id`\"", {}},
      {"another variable", "HOME_DIR=\"/x\"\nXDG_CONFIG_HOME=\"/y\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUserDirs(c.text, "/home/u"), c.dirs);
  }
  // A zero byte inside a value (and none after it).
  using namespace std::string_view_literals;
  EXPECT_EQ(parseUserDirs("XDG_A_DIR=\"/a\0b\""sv, "/home/u"), std::vector<std::string>{});
}

class UserPlacesOnDisk : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kUser = 4242;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
    base_ = fs::temp_directory_path() / ("nolt-places-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    home_ = (base_ / "home").string();
    for (const char* dir : {"home/Downloads", "home/.config", "home/Music", "elsewhere", "theirs"})
      fs::create_directories(base_ / dir);
    fs::create_symlink("/", base_ / "home/root-link");
    fs::create_symlink(base_ / "elsewhere", base_ / "home/Pictures");
    for (const char* owned : {"home", "home/Downloads", "home/.config", "home/Music", "elsewhere"})
      ASSERT_EQ(::chown((base_ / owned).c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }
  void writeUserDirs(const std::string& text, std::uint32_t owner = kUser) {
    const auto file = base_ / "home/.config/user-dirs.dirs";
    std::ofstream(file) << text;
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  }
  std::string place(const char* relative) const { return (base_ / relative).string() + "/"; }

  fs::path base_;
  std::string home_;
};

TEST_F(UserPlacesOnDisk, WatchesTheHomeAndTheUsersOwnFoldersOnly) {
  writeUserDirs(
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"  // inside the home: covered by it
      "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"   // a link to a folder of the user's elsewhere
      "XDG_MUSIC_DIR=\"$HOME\"\n"               // the home again
      "XDG_DESKTOP_DIR=\"$HOME/root-link\"\n"   // a link to /
      "XDG_VIDEOS_DIR=\"" +
      (base_ / "theirs").string() +
      "\"\n"  // another user's folder
      "XDG_PUBLICSHARE_DIR=\"$HOME/missing\"\n");
  std::vector<std::string> expected = {place("home"), place("elsewhere")};
  for (const auto& shared : sharedPlaces()) expected.push_back(shared);
  EXPECT_EQ(watchedPlacesOf(kUser, home_), expected);
}

TEST_F(UserPlacesOnDisk, IgnoresAUserDirsFileThatIsNotTheUsersOwn) {
  std::vector<std::string> homeOnly = {place("home")};
  for (const auto& shared : sharedPlaces()) homeOnly.push_back(shared);
  writeUserDirs("XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", 0);
  EXPECT_EQ(watchedPlacesOf(kUser, home_), homeOnly);

  // A link in its place, to a file the user could not write.
  const auto file = base_ / "home/.config/user-dirs.dirs";
  fs::remove(file);
  std::ofstream(base_ / "theirs/dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  fs::create_symlink(base_ / "theirs/dirs", file);
  EXPECT_EQ(watchedPlacesOf(kUser, home_), homeOnly);
}

TEST_F(UserPlacesOnDisk, AHomeThatIsNotTheUsersWatchesTheSharedPlacesOnly) {
  EXPECT_EQ(watchedPlacesOf(kUser, (base_ / "theirs").string()), sharedPlaces());
  EXPECT_EQ(watchedPlacesOf(kUser, "/"), sharedPlaces());
  EXPECT_EQ(watchedPlacesOf(kUser, ""), sharedPlaces());
  EXPECT_EQ(ownedPlace("/", 0), "");
  EXPECT_EQ(ownedPlace("relative", kUser), "");
}

TEST(UserPlaces, RootsHomeIsRootsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's home is root's own only as root";
  std::error_code e;
  if (!fs::is_directory("/root", e)) GTEST_SKIP() << "this machine has no /root";
  const auto places = watchedPlacesOf(0);
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places.front(), fs::canonical("/root").string() + "/");
}

}  // namespace
}  // namespace nolt_platform
