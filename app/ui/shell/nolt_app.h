#pragma once

// What the running application does around its one window: it settles the
// interface language from "appLanguage" and follows each change of that
// setting, and refreshes the view model every minute on the main executor.
// Main thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/executor.h"
#include "app/model/ui_language.h"
#include "app/ui/shell/main_window.h"
#include "platform/defaults/user_defaults.h"

namespace nolt_app::ui {

class NoltApp {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{60};
  static constexpr std::string_view kLanguageKey = "appLanguage";

  NoltApp(DashboardViewModel& viewModel, DashboardWindow& window, std::shared_ptr<nolt_platform::UserDefaults> defaults,
          std::shared_ptr<Executor> main, std::vector<std::string> preferredLanguages);
  ~NoltApp();
  NoltApp(const NoltApp&) = delete;
  NoltApp& operator=(const NoltApp&) = delete;

  // The interface language the setting and the system's languages choose.
  static UILanguage languageFrom(const nolt_platform::UserDefaults& defaults,
                                 const std::vector<std::string>& preferredLanguages);

  // The first snapshot, collection when appropriate, and the refreshes.
  void start(bool forceMonitoring);

 private:
  void settleLanguage();
  void scheduleRefresh();

  QPointer<DashboardViewModel> viewModel_;
  QPointer<DashboardWindow> window_;
  std::shared_ptr<nolt_platform::UserDefaults> defaults_;
  std::shared_ptr<Executor> main_;
  std::vector<std::string> preferredLanguages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Executor::TimerId refresh_ = 0;
};

}  // namespace nolt_app::ui
