/*
 * Checks the parser on literal texts and the file functions on real files in temporary folders.
 * Parser failures are compared as whole messages, which also pins the line number and which of two
 * errors wins. The ownership test needs root and is skipped otherwise. The FIFO test loads its
 * files in a forked child, so that a blocked read ends the child and not the test run.
 */
#include "shared/daemon_config/daemon_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nolt_extension {
namespace {

// The text mixes a comment, a blank line, a padded line and a last line without a newline, so the
// line splitting is tested along with the keys.
TEST(DaemonConfig, ReadsItsKeys) {
  auto config = parseDaemonConfig(
      "# filter settings\n"
      "socket_path = /run/nolt/filter.sock\n"
      "\n"
      "  socket_user=0  \n"
      "state_dir = /var/lib/nolt-network-filter\n"
      "package_db = /srv/dpkg\n"
      "queue = 65533\n"
      "filter = off\n"
      "filter_netns = /run/netns/filter");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->socketPath, "/run/nolt/filter.sock");
  EXPECT_EQ(config->socketUser, 0u);
  EXPECT_EQ(config->stateDir, "/var/lib/nolt-network-filter");
  EXPECT_EQ(config->packageDb, "/srv/dpkg");
  EXPECT_EQ(config->queue, 65533);
  EXPECT_FALSE(config->filter);
  EXPECT_EQ(config->filterNetns, "/run/netns/filter");

  // Empty text never enters the parser's loop, so this pins the defaults of DaemonConfig.
  auto minimal = parseDaemonConfig("");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->socketPath, "/run/nolt/network-filter.sock");
  EXPECT_EQ(minimal->stateDir, "/var/lib/nolt-network-filter");
  EXPECT_FALSE(minimal->socketUser);
  EXPECT_EQ(minimal->packageDb, "/var/lib/dpkg");
  EXPECT_EQ(minimal->queue, 7406);
  EXPECT_TRUE(minimal->filter);
  EXPECT_EQ(minimal->filterNetns, "");
  EXPECT_EQ(parseDaemonConfig("filter_netns =\n")->filterNetns, "");
  // "root" goes through the user database, while the "0" above was read as a number; both must
  // give uid 0.
  EXPECT_EQ(parseDaemonConfig("socket_user = root\nstate_dir = /s\n")->socketUser, 0u);
}

TEST(DaemonConfig, RefusesWhatItCannotTrust) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 65533 is the highest queue accepted, so 65534 is the first one refused at the top. "port = 4"
  // is wrong in two ways, and the unknown key must be the one reported. The text with the stray
  // byte has no line number in its message, because the encoding is checked before the lines are
  // split.
  const Case cases[] = {
      {"queue = 0\n", "line 1: queue must be a number from 1 to 65533"},
      {"queue = 65534\n", "line 1: queue must be a number from 1 to 65533"},
      {"queue = 12x\n", "line 1: queue must be a number from 1 to 65533"},
      {"filter = yes\n", "line 1: filter must be \"on\" or \"off\""},
      {"filter_netns = netns/x\n", "line 1: \"netns/x\" is not an absolute path"},
      {"state_dir = /s\nsocket_path\n", "line 2: expected key = value"},
      {"state_dir = /s\nsocket_path = \n", "line 2: \"socket_path\" has no value"},
      {"state_dir = /s\nstate_dir = /t\n", "line 2: \"state_dir\" is repeated"},
      {"state_dir = /s\nport = 4\n", "line 2: unknown key \"port\""},
      {"state_dir = relative/dir\n", "line 1: \"relative/dir\" is not an absolute path"},
      {"state_dir = /s\nsocket_user = no-such-user-here\n", "line 2: unknown user \"no-such-user-here\""},
      {"state_dir = /s\xff\n", "the configuration is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parseDaemonConfig(c.text);
    // Stops the test on an unexpected success, since error() is meaningful only after a failure.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(DaemonConfig, TheFilterSettingIsSavedWholeAndReadBack) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const std::string dir = ::testing::TempDir() + "filter-setting-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  EXPECT_EQ(loadFilterSetting(dir), std::nullopt);
  ASSERT_TRUE(saveFilterSetting(dir, false));
  EXPECT_EQ(loadFilterSetting(dir), false);
  ASSERT_TRUE(saveFilterSetting(dir, true));
  EXPECT_EQ(loadFilterSetting(dir), true);
  // The rename moved the temporary file onto the final name, so nothing may be left under the old
  // one.
  EXPECT_FALSE(std::filesystem::exists(dir + "/filter-enabled.new"));
  // A file that is not one of ours counts as nothing saved.
  std::ofstream(dir + "/filter-enabled") << "maybe\n";
  // "maybe" with its newline is 6 bytes, under the limit of 8, so it is the content and not the
  // size that is refused.
  EXPECT_EQ(loadFilterSetting(dir), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(DaemonConfig, OneLockHolderPerStateFolder) {
  const std::string dir = ::testing::TempDir() + "state-lock-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  {
    auto first = StateLock::acquire(dir);
    ASSERT_TRUE(first) << first.error();
    // Each acquire opens the file anew, and flock treats the two descriptors as separate holders
    // even within one process.
    auto second = StateLock::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another nolt-network-filter already uses " + dir);
  }
  // The lock file is still there; closing the first descriptor at the end of the block was enough
  // to free the lock.
  EXPECT_TRUE(StateLock::acquire(dir));
  std::filesystem::remove_all(dir);
}

TEST(DaemonConfig, TheFileMustBeRootsAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a literal.
  char name[] = "/tmp/nolt-config-XXXXXX";
  const std::string dir = ::mkdtemp(name);
  const std::string file = dir + "/filter.conf";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // it is loaded.
  std::ofstream(file) << "state_dir = /s\n";
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* error;  // nullptr: read
  };
  // Others may read the file but not write it. 0664 and 0646 each add one write bit, for the group
  // and for others, and the last case has a good mode with a wrong owner.
  const Case cases[] = {
      {0644, 0, nullptr},
      {0664, 0, "writable by group or others"},
      {0646, 0, "writable by group or others"},
      {0644, 1234, "not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::chmod(file.c_str(), c.mode);
    ::chown(file.c_str(), c.owner, 0);
    auto config = loadDaemonConfig(file);
    if (!c.error) {
      EXPECT_TRUE(config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), file + ": " + c.error);
    }
  }
  // Owner and mode are put back to values that pass, so only the link itself can be the cause of
  // the refusal.
  const std::string link = dir + "/link.conf";
  ::chown(file.c_str(), 0, 0);
  ::chmod(file.c_str(), 0644);
  std::filesystem::create_symlink(file, link);
  EXPECT_FALSE(loadDaemonConfig(link));

  const std::string state = dir + "/state";
  EXPECT_TRUE(prepareStateDir(state));
  struct stat st {};
  ::stat(state.c_str(), &st);
  // The mask also covers the set-id and sticky bits, so the mode must be 0700 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod(state.c_str(), 0755);
  // The folder exists by now, so this shows that a mode that is too open is refused and not
  // repaired.
  EXPECT_FALSE(prepareStateDir(state));
  std::filesystem::remove_all(dir);
}

// A FIFO in the configuration's or a state file's place is refused at once,
// not waited on for a writer that never comes.
TEST(DaemonConfig, AFifoInPlaceOfAFileIsRefusedAtOnce) {
  char name[] = "/tmp/nolt-config-XXXXXX";
  const std::string dir = ::mkdtemp(name);
  const std::string config = dir + "/filter.conf";
  // No root is needed here: the file type is refused during the read, before the owner is looked
  // at.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/filter-enabled").c_str(), 0600), 0);
  // Run in a child with an alarm: a blocking open would hang the test itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(5);
    // If the open blocks, the alarm signal kills the child after 5 seconds, and the parent then
    // sees an end that is not a normal exit.
    auto loaded = loadDaemonConfig(config);
    const bool refused = !loaded && loaded.error() == config + ": not a regular file";
    ::_exit(refused && !loadFilterSetting(dir) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the read hung";
  // The exit status has a meaning only after a normal exit, so -1 stands in for the other case and
  // fails the comparison.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt_extension
