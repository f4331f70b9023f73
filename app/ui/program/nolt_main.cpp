// The desktop application: the core through its client, the view model and
// the window. Collaborators whose desktop clients are not joined to the view
// model yet are stand-ins that report collection as unavailable and do
// nothing else, so the window runs and shows why collection cannot start.

#include <QApplication>
#include <QLocale>
#include <memory>

#include "app/bridge/executor.h"
#include "app/bridge/nolt_core_client.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/shell/main_window.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "platform/appearance/appearance_watcher.h"
#include "platform/defaults/user_defaults.h"

using namespace nolt_app;

namespace {
class StandInProvider final : public NetworkFlowProviding {
 public:
  void setCallbacks(Callbacks) override {}
  void setBlockList(std::optional<std::vector<BlockedProgram>>) override {}
  void setAskFirst(bool) override {}
  void startMonitoring(std::function<void(NetworkFlow)>, FileBatchHandler,
                       std::function<void(MonitoringStatus)> onStatus) override {
    onStatus(MonitoringStatus::unavailable(localizedText("网络扩展未连接")));
  }
  void stopMonitoring() override {}
  void setFileMonitoring(bool) override {}
  void sendEnforcementPolicy() override {}
  void sendEnforcementControl(const nolt::macos::v1::EnforcementControl&, std::function<void(bool)> done) override {
    done(false);
  }
};

class StandInAlerts final : public FindingAlerting {
 public:
  void setOnOpen(std::function<void(std::string)>) override {}
  void setOnAuthorizationChange(std::function<void(NotificationAuthorization)>) override {}
  std::vector<SecurityFinding> newFindings(const std::vector<SecurityFinding>&) override { return {}; }
  void deliver(const std::vector<SecurityFinding>&) override {}
  RiskLevel minimumLevel() const override { return RiskLevel::medium; }
  void refreshAuthorization() override {}
};

class StandInInventory final : public HostInventoryScheduling {
 public:
  void start(Sink) override {}
  void stop() override {}
};

class StandInAi final : public AiCoordinating {
 public:
  std::uint64_t configurationGeneration() const override { return generation_; }
  std::uint64_t suspendNetworking() override { return ++generation_; }
  void resumeNetworking() override {}
  void setError(std::optional<std::string>) override {}
  void clearRetirementMessage() override {}
  void refresh() override {}

 private:
  std::uint64_t generation_ = 0;
};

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
  const auto stored = defaults->stringValue("appLanguage");
  setCurrentUILanguage(resolvedUILanguage(appLanguageFromStored(stored), preferredLanguages()));
  const auto follow = [](nolt_platform::ColorScheme scheme) {
    ui::setCurrentAppearance(scheme == nolt_platform::ColorScheme::dark ? ui::Appearance::dark : ui::Appearance::light);
    ui::applyDesignPalette(ui::currentAppearance());
  };
  nolt_platform::AppearanceWatcher appearance(follow);
  follow(appearance.current());

  auto main = std::make_shared<QtMainExecutor>();
  DashboardCollaborators c;
  c.main = main;
  c.defaults = defaults;
  c.provider = std::make_shared<StandInProvider>();
  NoltCoreClient::Environment environment;
  environment.main = main;
  auto core = NoltCoreClient::create(environment);
  if (core) {
    c.coreClient = core.value();
    c.geolocationService = core.value();
  } else {
    c.coreInitializationError = errorDetail(core.error());
  }
  c.alertCenter = std::make_shared<StandInAlerts>();
  c.hostInventory = std::make_shared<StandInInventory>();
  c.ai = std::make_shared<StandInAi>();
  auto activity = std::make_shared<ui::WindowActivity>();
  c.activity = activity;
  c.applicationPath = QApplication::applicationFilePath().toStdString();

  DashboardViewModel viewModel(std::move(c));
  ui::DashboardWindow window(viewModel);
  activity->setWindow(&window);
  window.show();
  viewModel.refresh();
  viewModel.startIfAppropriate(false);
  return QApplication::exec();
}
