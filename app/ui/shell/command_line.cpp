/*
 * Turns the argument list into one CommandLine value and supplies the help and version texts,
 * printing nothing itself. Arguments are read left to right until a help request, a version
 * request or a bad argument ends the reading. Qt's options are recognised just far enough to step
 * over them and their values.
 */
#include "app/ui/shell/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nolt_app::ui {

namespace {

// Qt's own options that take a value, and those that stand alone.
constexpr std::array<std::string_view, 9> kQtValueOptions{
    "-platform",   "-platformpluginpath", "-platformtheme", "-display", "-style",
    "-stylesheet", "-qwindowgeometry",    "-qwindowtitle",  "-session"};
constexpr std::array<std::string_view, 3> kQtFlags{"-reverse", "-nograb", "-sync"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine out;
  // Starts from a fresh CommandLine, so an error has startMonitoring false even when
  // --start-monitoring came before it.
  const auto fail = [](std::string why) {
    CommandLine bad;
    bad.action = CommandLine::Action::error;
    bad.error = std::move(why);
    return bad;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    if (a == "-h" || a == "--help") {
      out.action = CommandLine::Action::help;
      return out;
    }
    if (a == "--version") {
      out.action = CommandLine::Action::version;
      return out;
    }
    if (a == kStartMonitoringArgument) {
      out.startMonitoring = true;
      continue;
    }
    // Qt accepts its options with one dash or two, and a value after "=".
    const std::string_view bare = a.starts_with("--") ? a.substr(1) : a;
    const std::string_view name = bare.substr(0, bare.find('='));
    // Compared with the whole argument, so -reverse=1 is not a flag and ends as an unknown option.
    if (among(kQtFlags, bare)) continue;
    if (among(kQtValueOptions, name)) {
      // For -platform=offscreen, name has 9 characters and bare 19: the value is already inside,
      // so the next argument is still read.
      if (name.size() != bare.size()) continue;
      if (i + 1 >= arguments.size()) return fail("nolt: option " + std::string(a) + " needs a value");
      // Steps over the value unread, so the id after -session is not an unexpected argument; even
      // --help counts as a value here.
      ++i;
      continue;
    }
    if (a.starts_with("-")) return fail("nolt: unknown option: " + std::string(a));
    return fail("nolt: unexpected argument: " + std::string(a));
  }
  return out;
}

std::string usageText() {
  return "Usage: nolt [--start-monitoring]\n"
         "Opens the Nolt window, or brings the one already open to the front.\n"
         "\n"
         "  --start-monitoring  start collection even when it was paused\n"
         "  -h, --help          show this help and exit\n"
         "  --version           show the version and exit\n";
}

std::string versionText() { return std::string("Nolt ") + NOLT_APP_VERSION + "\n"; }

}  // namespace nolt_app::ui
