/*
 * Checks isBlockableExecutablePath against a table of paths covering the system folders, the
 * /usr/local/ exception and malformed paths.
 */
#include "shared/policy/blockable_path.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

TEST(BlockableExecutablePath, RefusesSystemProgramsRelativeAndTranslocatedPaths) {
  struct Case {
    const char* path;
    bool blockable;
  };
  // The system prefixes end in a slash, so /usr/sbin/sshd matches one and /usr/sbin does not. The
  // empty, relative and drive-letter paths fail for want of a leading slash.
  const Case cases[] = {
      {"/usr/bin/curl", true},
      {"/usr/lib/firefox-esr/firefox-esr", true},
      {"/usr/local/bin/x", true},
      {"/usr/local/sbin/x", true},
      {"/home/user/.local/bin/tool", true},
      {"/opt/app/bin/app", true},
      {"/usr/sbin/sshd", false},
      {"/sbin/init", false},
      {"/usr/lib/systemd/systemd-resolved", false},
      {"/lib/systemd/systemd-journald", false},
      {"/usr/libexec/polkit-agent-helper-1", false},
      {"/usr/sbin", true},  // the folder itself is no program inside it
      {"relative/x", false},
      {"", false},
      {"/a/../b", false},
      {"/tmp/AppTranslocation/x", false},
      {"C:\\Tools\\x.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isBlockableExecutablePath(c.path), c.blockable);
  }
}

}  // namespace
}  // namespace nolt_shared
