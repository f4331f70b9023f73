/*
 * Checks the place lists against a real folder tree in the temporary directory, where folders are
 * handed to a made-up user id or left with root. The fixture builds the tree anew for each test
 * and removes it afterwards; changing owners needs root, so without it the tests are skipped.
 * Homes and the proc root are passed in, which keeps the user database and the real /proc out of
 * it, save in the last test, which looks up root's own home.
 */
#include "platform/file_events/user_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

// home, elsewhere and the other folders in SetUp's second list belong to kUser, while theirs stays
// root's and plays another user's folder.
class UserPlacesOnDisk : public ::testing::Test {
 protected:
  // A bare number is enough: chown takes an id without an account behind it.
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
    // Pictures and root-link are not listed: chown follows links and would change what they lead
    // to.
    for (const char* owned : {"home", "home/Downloads", "home/.config", "home/Music", "elsewhere"})
      ASSERT_EQ(::chown((base_ / owned).c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when base_ is still empty.
    if (!base_.empty()) fs::remove_all(base_);
  }
  void writeUserDirs(const std::string& text, std::uint32_t owner = kUser) {
    const auto file = base_ / "home/.config/user-dirs.dirs";
    // The stream is a temporary, closed and flushed before the owner changes.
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
  // Only Pictures adds a place, listed as the folder it leads to; home comes first and the shared
  // places last.
  std::vector<std::string> expected = {place("home"), place("elsewhere")};
  for (const auto& shared : sharedPlaces()) expected.push_back(shared);
  EXPECT_EQ(watchedPlacesOf(kUser, home_), expected);
}

TEST_F(UserPlacesOnDisk, IgnoresAUserDirsFileThatIsNotTheUsersOwn) {
  std::vector<std::string> homeOnly = {place("home")};
  for (const auto& shared : sharedPlaces()) homeOnly.push_back(shared);
  // Root owns the file here, so the owner check drops a line that would otherwise add elsewhere.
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
  // Root does own "/", so only the explicit test for it gives the empty answer here.
  EXPECT_EQ(ownedPlace("/", 0), "");
  EXPECT_EQ(ownedPlace("relative", kUser), "");
}

TEST_F(UserPlacesOnDisk, OwnDataIsLeftOutOnlyWhereItIsTheUsersOwnFolderAsNamed) {
  const fs::path share = base_ / "home/.local/share";
  const fs::path data = share / "Nolt";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool leftOut;
  };
  const Case cases[] = {
      {"the user's own folder", [&] { fs::create_directories(data); }, true},
      {"missing", [] {}, false},
      {"another user's", [&] { fs::create_directories(data); }, false},
      {"a link to a folder of the user's",
       [&] {
         fs::create_directories(share);
         fs::create_directory_symlink(base_ / "elsewhere", data);
       },
       false},
      {"inside a linked share folder",
       [&] {
         fs::create_directories(base_ / "home/.local");
         fs::create_directories(base_ / "elsewhere/Nolt");
         fs::create_directory_symlink(base_ / "elsewhere", share);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target in place, so elsewhere/Nolt is cleared by itself.
    fs::remove_all(base_ / "home/.local");
    fs::remove_all(base_ / "elsewhere/Nolt");
    c.arrange();
    const bool theirs = std::string_view(c.name) == "another user's";
    for (const auto& dir : {base_ / "home/.local", share, data, base_ / "elsewhere/Nolt"}) {
      std::error_code e;
      // Links are passed over, since chown would act on their target. In the last case the folder
      // reached through the linked share is the user's own, so what refuses it is the difference
      // between its name and its resolved path.
      if (fs::is_directory(fs::symlink_status(dir, e))) {
        ASSERT_EQ(::chown(dir.c_str(), theirs ? 0 : kUser, 0), 0);
      }
    }
    const std::vector<std::string> expected =
        c.leftOut ? std::vector<std::string>{data.string() + "/"} : std::vector<std::string>{};
    // Process id 0 stands for no window, so only the default folder under the home is looked at.
    EXPECT_EQ(ownDataPlacesOf(kUser, 0, home_, "/nonexistent"), expected);
  }
}

TEST_F(UserPlacesOnDisk, TheFolderOfTheStoreTheWindowHoldsIsLeftOutWhenItIsTheUsersOwn) {
  // A proc root of the test's own: the window 77's descriptors are links.
  const fs::path proc = base_ / "proc";
  const fs::path fd = proc / "77/fd";
  fs::create_directories(fd);
  fs::create_directories(base_ / "elsewhere/Nolt");
  fs::create_directories(base_ / "theirs/Nolt");
  fs::create_directories(base_ / "elsewhere/other");
  fs::create_directory_symlink(base_ / "elsewhere/Nolt", base_ / "elsewhere/linked");
  ASSERT_EQ(::chown((base_ / "elsewhere/Nolt").c_str(), kUser, kUser), 0);
  // The targets of the descriptors need not exist as files: readlink reads the text, and only the
  // folder is resolved.
  const auto link = [&](const char* name, const fs::path& target) { fs::create_symlink(target, fd / name); };
  link("3", base_ / "elsewhere/Nolt/nolt-core.sqlite3");
  link("4", base_ / "elsewhere/Nolt/nolt-core.sqlite3-wal");     // not the store itself
  link("5", base_ / "theirs/Nolt/nolt-core.sqlite3");            // another user's folder
  link("6", base_ / "elsewhere/other/nolt-core.sqlite3");        // not in a store folder
  link("7", base_ / "elsewhere/linked/Nolt/nolt-core.sqlite3");  // through a link
  link("8", "socket:[1234]");
  const std::vector<std::string> store = {place("elsewhere/Nolt")};

  ASSERT_EQ(::chown((proc / "77").c_str(), kUser, kUser), 0);
  // The empty home adds no default folder, so the one place comes from descriptor 3.
  EXPECT_EQ(ownDataPlacesOf(kUser, 77, "", proc.string()), store);
  EXPECT_EQ(ownDataPlacesOf(kUser, 78, "", proc.string()), std::vector<std::string>{});  // no such process
  // Another user's process: its descriptors say nothing of this user's store.
  ASSERT_EQ(::chown((proc / "77").c_str(), 0, 0), 0);
  EXPECT_EQ(ownDataPlacesOf(kUser, 77, "", proc.string()), std::vector<std::string>{});
}

TEST(UserPlaces, RootsHomeIsRootsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's home is root's own only as root";
  std::error_code e;
  if (!fs::is_directory("/root", e)) GTEST_SKIP() << "this machine has no /root";
  const auto places = watchedPlacesOf(0);
  ASSERT_FALSE(places.empty());
  // The canonical path is compared because a place is listed with its links resolved.
  EXPECT_EQ(places.front(), fs::canonical("/root").string() + "/");
}

}  // namespace
}  // namespace nolt_platform
