/*
 * Checks the signature, launch item, path and trusted-team helpers through tables of cases. Each
 * loop names its row with SCOPED_TRACE and uses EXPECT, so a failing row is identified and the
 * remaining rows still run. The path tables also pin near misses, such as a prefix without its
 * slash or a folder one level too deep, because the helpers work on text alone. Signatures and
 * executables come from the shared test support.
 */
#include "core/risk/host_helpers.h"

#include <gtest/gtest.h>

#include "core/risk/host_rule_engine.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::LaunchItem;

// The label has two independent parts, and the rows vary them separately: the status word, then
// ":" and the team whenever there is one. "invalid:T" and "unknown:T" show that the team is added
// even when the status is not trusted, and "platform:T" that the platform flag outranks the team
// in choosing the word.
TEST(SignerLabel, NamesStatusAndTeam) {
  struct Case {
    const char* name;
    CodeSignature signature;
    const char* label;
  };
  const Case cases[] = {
      {"platform, no team", signature(SigningStatus::trusted, std::nullopt, true), "platform"},
      {"platform with team", signature(SigningStatus::trusted, "T", true), "platform:T"},
      {"developer team", trusted("T"), "team_signed:T"},
      {"trusted without team", trusted(std::nullopt), "ad_hoc"},
      {"unsigned", unsigned_signature(), "unsigned"},
      {"invalid with team", signature(SigningStatus::invalid, "T"), "invalid:T"},
      {"unknown with team", signature(SigningStatus::unknown, "T"), "unknown:T"},
      {"unknown", signature(SigningStatus::unknown), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signer_label(c.signature), c.label);
  }
}

TEST(ProgramChanged, OnlyPathAndTeamCount) {
  // Each item gets the same identifier, so the rows differ only in the program they pass in.
  auto item = [](std::optional<ExecutableFacts> program) {
    LaunchItem l;
    l.identifier = "x";
    l.program = std::move(program);
    return l;
  };
  // Same path and team as the item it is compared with, while label, run_at_load and interval
  // differ; program_changed has to ignore all three.
  LaunchItem relabelled = item(executable("/a", trusted("T")));
  relabelled.label = "other";
  relabelled.run_at_load = true;
  relabelled.start_interval_seconds = 5;
  struct Case {
    const char* name;
    LaunchItem before;
    LaunchItem after;
    bool changed;
  };
  // The rows follow the order of the checks: presence of a program, then path, then team.
  // "signature lost with its team" counts as a change because the team goes from T to none,
  // whereas a status going from trusted to invalid with team T kept does not.
  const Case cases[] = {
      {"both without program", item(std::nullopt), item(std::nullopt), false},
      {"program appears", item(std::nullopt), item(executable("/a")), true},
      {"program goes", item(executable("/a")), item(std::nullopt), true},
      {"path differs", item(executable("/a")), item(executable("/b")), true},
      {"same path, no signatures", item(executable("/a")), item(executable("/a")), false},
      {"team to team", item(executable("/a", trusted("T"))), item(executable("/a", trusted("U"))), true},
      {"team lost", item(executable("/a", trusted("T"))), item(executable("/a", trusted(std::nullopt))), true},
      {"team gained", item(executable("/a", unsigned_signature())), item(executable("/a", trusted("T"))), true},
      {"signature lost with its team", item(executable("/a", trusted("T"))), item(executable("/a")), true},
      {"status changes, team stays", item(executable("/a", trusted("T"))),
       item(executable("/a", signature(SigningStatus::invalid, "T"))), false},
      {"label, flags and schedule only", item(executable("/a", trusted("T"))), relabelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_changed(c.before, c.after), c.changed);
  }
}

// Runs both location tests on the same paths, since they are independent: /usr/bin/.x is a system
// location and user-writable too, and /opt/x-like paths are neither.
TEST(PathLocations, SystemAndUserWritable) {
  struct Case {
    const char* path;
    bool system;
    bool user_writable;
  };
  // Case matters to one test and not to the other: /library/apple/x is no system location although
  // /Library/Apple/x is, while /TMP/x is user-writable just as /tmp/x is. /var/folders fails
  // because the prefix ends in a slash, but /Users/Shared passes because it is matched as a
  // component.
  const Case cases[] = {
      {"/usr/local/bin/x", false, false},
      {"/usr/bin/x", true, false},
      {"/usr", false, false},
      {"/Library/Apple/x", true, false},
      {"/library/apple/x", false, false},
      {"/System/Library/x", true, false},
      {"/sbin/x", true, false},
      {"/tmp/x", false, true},
      {"/TMP/x", false, true},
      {"/private/tmp/x", false, true},
      {"/private/var/folders/ab/x", false, true},
      {"/var/folders", false, false},
      {"/Users/Shared/x", false, true},
      {"/Users/Shared", false, true},
      {"/Users/SharedStuff/x", false, false},
      {"/Users/ann/Library", false, true},
      {"/Users/ann/Library/LaunchAgents/x", false, true},
      {"/Users/ann/Downloads/x", false, true},
      {"/Users/ann/Documents/x", false, false},
      {"/Users/ann/x/Library", false, false},
      {"/Applications/.hidden/x", false, true},
      {"/usr/bin/.x", true, true},
      {"/opt/../x", false, false},
      {"/opt/./x", false, false},
      {"/opt//x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(in_system_location(c.path), c.system);
    EXPECT_EQ(in_user_writable_location(c.path), c.user_writable);
  }
}

TEST(PathLocations, LinuxHomesAndTemporaryFolders) {
  struct Case {
    const char* path;
    bool user_writable;
  };
  // The folder has to stand directly below the user's name. In /home/Downloads/x the name itself
  // is "Downloads" and the component after it is "x", so the path does not match. /home/Shared/x
  // is false because the shared folder is looked for only below /Users/. The .cache and .local
  // rows match through their hidden component, not through the folder table.
  const Case cases[] = {
      {"/home/u/Downloads/x", true},
      {"/home/u/Downloads", true},
      {"/home/u/下载/x", true},
      {"/home/u/Téléchargements/x", true},
      {"/home/u/Загрузки/x", true},
      {"/home/u/Library/x", true},
      {"/home/u/bin/x", false},
      {"/home/u/Documents/x", false},
      {"/home/u/x/Downloads/y", false},
      {"/home/Downloads/x", false},
      {"/home/u/.cache/x", true},
      {"/home/u/.local/bin/x", true},
      {"/var/tmp/x", true},
      {"/var/tmp", false},
      {"/dev/shm/x", true},
      {"/usr/bin/x", false},
      {"/root/Downloads/x", true},
      {"/root/下载/x", true},
      {"/root/bin/x", false},
      {"/home/Shared/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(in_user_writable_location(c.path), c.user_writable);
  }
  // System locations on Linux include both library folders, so the systemd binary is recognised
  // under either path, while programs installed in /opt are not.
  EXPECT_TRUE(in_system_location("/lib/systemd/systemd"));
  EXPECT_TRUE(in_system_location("/usr/lib/systemd/systemd"));
  EXPECT_FALSE(in_system_location("/opt/google/chrome/chrome"));
}

TEST(PathLocations, TheDownloadFolderTheUserNamed) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> folder;
  };
  // Expected folders are lower-cased and end in one slash, whether or not the text had one:
  // "/data/Incoming/" gives "/data/incoming/". The "a step up" row expands to /home/u/../x and is
  // refused for its "/.", and "$HOME/" is refused because it equals the home once its slash is
  // dropped.
  const Case cases[] = {
      {"below the home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Eingang\"\n", "/home/u/eingang/"},
      {"localised", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"", "/home/u/下载/"},
      {"elsewhere", "XDG_DOWNLOAD_DIR=\"/data/Incoming/\"\n", "/data/incoming/"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", "/home/u/b/"},
      {"turned off: the home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"a step up", "XDG_DOWNLOAD_DIR=\"$HOME/../x\"", std::nullopt},
      {"an escape", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"", std::nullopt},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/a", std::nullopt},
      {"a comment", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"", std::nullopt},
      {"none", "", std::nullopt},
  };
  // The home is passed in as text, so the result does not depend on the environment or files of
  // the machine that runs the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_download_folder(c.text, "/home/u"), c.folder);
  }
}

TEST(ExecutableConcern, ByCase) {
  const TrustedTeams teams{kOurTeam};
  const std::optional<ExecutableConcern> none;
  // The members are set in declaration order, user_writable first and weak_signature second.
  const ExecutableConcern writable{true, false};
  const ExecutableConcern weak{false, true};
  const ExecutableConcern both{true, true};
  struct Case {
    const char* name;
    std::optional<CodeSignature> signature;
    std::optional<ExecutableConcern> in_writable;
    std::optional<ExecutableConcern> elsewhere;
  };
  // The two result columns are for the same signature in /tmp/ and in /opt/, so a row shows what
  // the place adds. An invalid signature naming the trusted team still raises both concerns: the
  // team counts only together with a trusted status. Unknown and missing signatures are never
  // weak, so they give nothing in /opt/.
  const Case cases[] = {
      {"trusted team", trusted(kOurTeam), none, none},
      {"another team", trusted("OTHER"), writable, none},
      {"trusted, no team, not platform", trusted(std::nullopt), both, weak},
      {"trusted, no team, platform", signature(SigningStatus::trusted, std::nullopt, true), writable, none},
      {"unsigned", unsigned_signature(), both, weak},
      {"invalid", signature(SigningStatus::invalid, "OTHER"), both, weak},
      {"invalid of the trusted team", signature(SigningStatus::invalid, kOurTeam), both, weak},
      {"unknown", signature(SigningStatus::unknown), writable, none},
      {"no signature", std::nullopt, writable, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executable_concern(executable("/tmp/x", c.signature), teams), c.in_writable);
    EXPECT_EQ(executable_concern(executable("/opt/x", c.signature), teams), c.elsewhere);
  }
}

// The expected set depends on how the test is built, so both outcomes are covered. The last check
// uses a signature whose team text is empty: it must match no trusted team, and the /tmp/ path
// then raises the concern.
TEST(TrustedTeams, HoldTheBuildSettingAndNeverAnEmptyTeam) {
  const std::string_view setting = NOLT_TRUSTED_TEAM_ID;
  const TrustedTeams teams = build_trusted_teams();
  if (setting.empty()) {
    EXPECT_TRUE(teams.empty());
  } else {
    EXPECT_EQ(teams, TrustedTeams{std::string(setting)});
  }
  // A signature with an empty team text is not the product's own.
  EXPECT_TRUE(executable_concern(executable("/tmp/x", trusted("")), teams).has_value());
}

}  // namespace
}  // namespace nolt_risk::host
