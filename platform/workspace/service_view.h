#pragma once

// Showing a system service's state to the user in a terminal: Debian's
// x-terminal-emulator running `systemctl status` where systemd runs, else
// following the service's log file. Fixed arguments, no shell; nothing from
// outside the program goes into them. Main thread.

#include <optional>
#include <string>
#include <vector>

namespace nolt_platform {

// What decides the command; `tools` are absolute paths, empty when missing.
struct ServiceViewFacts {
  std::string terminal;  // x-terminal-emulator
  bool systemdRuns = false;
  std::string systemctl;
  std::string tail;
  std::string sudo;
  bool logReadable = false;  // the user may read the log file itself
};

// The argv that opens the terminal, or nothing when this machine cannot show
// the service (no terminal, or no tool to show it with).
std::optional<std::vector<std::string>> serviceViewCommand(const ServiceViewFacts& facts, const std::string& unit,
                                                           const std::string& logPath);

// This machine's facts: tools looked up on PATH, systemd by its run folder.
ServiceViewFacts localServiceViewFacts(const std::string& logPath);

// Whether showService would open a terminal here.
bool canShowService(const std::string& unit, const std::string& logPath);
// Opens the terminal, detached; returns whether it started.
bool showService(const std::string& unit, const std::string& logPath);

}  // namespace nolt_platform
