// The desktop application: the view model built from the real clients, the
// window, and the application around it: the interface language, the first
// snapshot, collection when appropriate and the refresh every minute.

#include <QApplication>
#include <QLocale>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/executor.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/nolt_app.h"
#include "app/ui/shell/command_line.h"
#include "app/ui/shell/single_instance.h"
#include "app/ui/program/dashboard_view_model_factory.h"
#include "platform/appearance/appearance_watcher.h"
#include "platform/defaults/user_defaults.h"

using namespace nolt_app;

namespace {

// Keeps the system's order of preference, the most wanted language first.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  for (const QString& name : QLocale::system().uiLanguages()) out.push_back(name.toStdString());
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  // Read before the display is opened, so help and version need none.
  const ui::CommandLine command = ui::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Help and version go to standard output with exit code 0; a bad command line goes to standard
  // error with the usage text and exit code 2.
  switch (command.action) {
    case ui::CommandLine::Action::help: std::fputs(ui::usageText().c_str(), stdout); return 0;
    case ui::CommandLine::Action::version: std::fputs(ui::versionText().c_str(), stdout); return 0;
    case ui::CommandLine::Action::error:
      std::fprintf(stderr, "%s\n%s", command.error.c_str(), ui::usageText().c_str());
      return 2;
    case ui::CommandLine::Action::run: break;
  }

  QApplication app(argc, argv);
  // Fusion draws with the application palette, so the palette applied below shows on any desktop.
  QApplication::setStyle("Fusion");
  QApplication::setApplicationName("Nolt");
  // The desktop entry's name without its suffix, by which the desktop matches the window to its
  // entry and icon.
  QApplication::setDesktopFileName("nolt");

  ui::SingleInstance instance(ui::defaultInstanceDirectory(), ui::sessionName());
  // Claimed before settings, clients or window are made, so a second start ends here. It passes on
  // its wish to start monitoring, which arrives in onActivate below.
  switch (instance.claim(command.startMonitoring)) {
    case ui::SingleInstance::Outcome::handedOver: return 0;
    case ui::SingleInstance::Outcome::failed:
      std::fputs("nolt: a Nolt window is open for you but did not answer; close it and try again.\n", stderr);
      return 1;
    case ui::SingleInstance::Outcome::first: break;
  }

  auto defaults = std::make_shared<nolt_platform::QSettingsUserDefaults>();
  // Set before the view model and the window are built, since widgets look up their texts as they
  // are constructed.
  setCurrentUILanguage(ui::NoltApp::languageFrom(*defaults, preferredLanguages()));
  const auto follow = [](nolt_platform::ColorScheme scheme) {
    ui::setCurrentAppearance(scheme == nolt_platform::ColorScheme::dark ? ui::Appearance::dark : ui::Appearance::light);
    ui::applyDesignPalette(ui::currentAppearance());
  };
  nolt_platform::AppearanceWatcher appearance(follow);
  // The watcher was handed the same function for later changes; this call applies the present
  // scheme before any window reads its colours.
  follow(appearance.current());

  DashboardEnvironment environment;
  const auto main = std::make_shared<QtMainExecutor>();
  environment.main = main;
  auto activity = std::make_shared<ui::WindowActivity>();
  // The view model needs the activity and the window needs the view model, so the activity goes in
  // without a window and gets it once one exists.
  environment.activity = activity;
  environment.applicationPath = QApplication::applicationFilePath().toStdString();
  environment.defaults = defaults;
  const auto viewModel = makeDashboardViewModel(std::move(environment));

  ui::DashboardWindow window(*viewModel);
  activity->setWindow(&window);
  ui::NoltApp noltApp(*viewModel, window, defaults, main, preferredLanguages());
  // Captures the view model object itself, not the pointer that owns it.
  instance.onActivate = [&window, &viewModel = *viewModel](bool startMonitoring) {
    // Clears the minimized state alone, so a maximized window comes back maximized; show() by
    // itself would leave it minimized.
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
    // As the run command's second start asks: collection starts unless it runs.
    if (startMonitoring) viewModel.startIfAppropriate(true);
  };
  window.show();

  // Called before the event loop runs; work posted to that loop waits for exec(), whose result
  // becomes the exit code.
  noltApp.start(command.startMonitoring);
  return QApplication::exec();
}
