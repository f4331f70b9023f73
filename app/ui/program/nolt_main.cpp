// The desktop application: the view model built from the real clients, the
// window, and the application around it: the interface language, the first
// snapshot, collection when appropriate and the refresh every minute.

#include <QApplication>
#include <QLocale>
#include <QStringList>
#include <memory>

#include "app/bridge/executor.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/nolt_app.h"
#include "app/viewmodel/dashboard_view_model_factory.h"
#include "platform/appearance/appearance_watcher.h"
#include "platform/defaults/user_defaults.h"

using namespace nolt_app;

namespace {
constexpr const char* kStartMonitoringArgument = "--start-monitoring";

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  for (const QString& name : QLocale::system().uiLanguages()) out.push_back(name.toStdString());
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  QApplication::setApplicationName("Nolt");

  auto defaults = std::make_shared<nolt_platform::QSettingsUserDefaults>();
  setCurrentUILanguage(ui::NoltApp::languageFrom(*defaults, preferredLanguages()));
  const auto follow = [](nolt_platform::ColorScheme scheme) {
    ui::setCurrentAppearance(scheme == nolt_platform::ColorScheme::dark ? ui::Appearance::dark : ui::Appearance::light);
    ui::applyDesignPalette(ui::currentAppearance());
  };
  nolt_platform::AppearanceWatcher appearance(follow);
  follow(appearance.current());

  DashboardEnvironment environment;
  const auto main = std::make_shared<QtMainExecutor>();
  environment.main = main;
  auto activity = std::make_shared<ui::WindowActivity>();
  environment.activity = activity;
  environment.applicationPath = QApplication::applicationFilePath().toStdString();
  environment.defaults = defaults;
  const auto viewModel = makeDashboardViewModel(std::move(environment));

  ui::DashboardWindow window(*viewModel);
  activity->setWindow(&window);
  ui::NoltApp noltApp(*viewModel, window, defaults, main, preferredLanguages());
  window.show();

  // Compared as a whole argument, at any position.
  const bool force = QApplication::arguments().contains(QString::fromLatin1(kStartMonitoringArgument));
  noltApp.start(force);
  return QApplication::exec();
}
