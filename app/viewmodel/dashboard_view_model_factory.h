#pragma once

// Builds the application's view model from the real collaborators: the core
// client in the user's data folder (its failure kept as the initialization
// error), the user defaults file and this computer's record. Collaborators
// whose real implementation is not part of this build are stand-ins that
// do nothing and report collection as unavailable. Main thread only.

#include <memory>

#include "app/bridge/executor.h"
#include "app/viewmodel/app_activity.h"
#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

struct DashboardEnvironment {
  std::shared_ptr<Executor> main;
  std::shared_ptr<AppActivity> activity;
  // The running program (QCoreApplication::applicationFilePath()).
  std::string applicationPath;
  // Null: the user's data folder (XDG data home).
  std::function<std::optional<std::string>()> dataLocation;
  // Null: the user's settings file.
  std::shared_ptr<nolt_platform::UserDefaults> defaults;
};

std::unique_ptr<DashboardViewModel> makeDashboardViewModel(DashboardEnvironment environment);

// The build's version, or nothing when the build has none.
std::optional<std::string> buildClientVersion();

}  // namespace nolt_app
