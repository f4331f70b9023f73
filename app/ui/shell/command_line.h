#pragma once

// The window program's command line, read before anything is opened: a
// request for help or the version is answered on standard output without a
// display, an unknown option is refused with the usage. The options Qt reads
// itself (a session manager restarts programs with -session) pass through.

#include <string>
#include <vector>

namespace nolt_app::ui {

struct CommandLine {
  enum class Action { run, help, version, error };
  Action action = Action::run;
  bool startMonitoring = false;
  // For error: what was wrong, in English like the rest of the output.
  std::string error;
};

inline constexpr const char* kStartMonitoringArgument = "--start-monitoring";

// Reads the arguments after the program's name; the first help or version
// request wins over the rest, an unknown option fails at once.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// What --help prints, and what a bad option prints after its error.
std::string usageText();
// What --version prints.
std::string versionText();

}  // namespace nolt_app::ui
