// The terminal command that shows the network filter service, by what the
// machine has.

#include "platform/workspace/service_view.h"

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

using Argv = std::vector<std::string>;

// Only strings and flags go in, so the paths need not exist where the test runs.
TEST(ServiceView, TheCommandFollowsWhatTheMachineHas) {
  const std::string unit = "nolt-network-filter.service";
  const std::string log = "/var/log/nolt-network-filter.log";
  // The starting point of the rows: every tool is there, but the user cannot read the log.
  ServiceViewFacts all;
  all.terminal = "/usr/bin/x-terminal-emulator";
  all.systemdRuns = true;
  all.systemctl = "/usr/bin/systemctl";
  all.tail = "/usr/bin/tail";
  all.sudo = "/usr/bin/sudo";
  all.logReadable = false;
  struct Case {
    const char* name;
    ServiceViewFacts facts;
    std::string logPath;
    std::optional<Argv> argv;
  };
  // Copies all, then applies one row's change to the copy, so no row affects another.
  auto with = [&](auto change) {
    ServiceViewFacts f = all;
    change(f);
    return f;
  };
  // systemctl wins over the log, as the first row shows; clearing either systemdRuns or systemctl
  // leads to tail. A path that is not absolute counts as missing, so the relative terminal name
  // gives nullopt.
  const Case cases[] = {
      {"systemd runs", all, log, Argv{"/usr/bin/x-terminal-emulator", "-e", "/usr/bin/systemctl", "status", unit}},
      {"no terminal", with([](auto& f) { f.terminal.clear(); }), log, std::nullopt},
      {"a terminal by a relative name", with([](auto& f) { f.terminal = "x-terminal-emulator"; }), log, std::nullopt},
      {"no systemd, root's log", with([](auto& f) { f.systemdRuns = false; }), log,
       Argv{"/usr/bin/x-terminal-emulator", "-e", "/usr/bin/sudo", "/usr/bin/tail", "-n", "100", "-F", log}},
      {"no systemd, a readable log", with([](auto& f) {
         f.systemdRuns = false;
         // A readable log drops sudo from the arguments and changes nothing else.
         f.logReadable = true;
       }),
       log, Argv{"/usr/bin/x-terminal-emulator", "-e", "/usr/bin/tail", "-n", "100", "-F", log}},
      {"systemd runs but no systemctl", with([](auto& f) { f.systemctl.clear(); }), log,
       Argv{"/usr/bin/x-terminal-emulator", "-e", "/usr/bin/sudo", "/usr/bin/tail", "-n", "100", "-F", log}},
      {"no systemd, no sudo for root's log", with([](auto& f) {
         f.systemdRuns = false;
         // Without sudo there is no way to read root's log, so no command is offered.
         f.sudo.clear();
       }),
       log, std::nullopt},
      {"no systemd, no tail", with([](auto& f) {
         f.systemdRuns = false;
         f.tail.clear();
       }),
       log, std::nullopt},
      {"no systemd, no log path", with([](auto& f) { f.systemdRuns = false; }), "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceViewCommand(c.facts, unit, c.logPath), c.argv) << c.name;
}

}  // namespace
}  // namespace nolt_platform
