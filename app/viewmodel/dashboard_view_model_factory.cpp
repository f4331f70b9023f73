/*
 * Fills a collaborator set and builds the view model from it. A core client that cannot be created
 * does not stop construction: its error text goes along instead. The location updater and device
 * stay unset, so there is no updater and the view model makes its own device record.
 */
#include "app/viewmodel/dashboard_view_model_factory.h"

#include <string_view>

#include "app/bridge/nolt_core_client.h"
#include "app/viewmodel/stand_in_collaborators.h"

namespace nolt_app {

std::optional<std::string> buildClientVersion() {
  constexpr std::string_view kVersion = NOLT_CLIENT_VERSION;
  if (kVersion.empty()) return std::nullopt;
  return std::string(kVersion);
}

std::unique_ptr<DashboardViewModel> makeDashboardViewModel(DashboardEnvironment environment) {
  DashboardCollaborators c;
  // Copied, not moved, because the core client below takes the same executor.
  c.main = environment.main;
  c.defaults = environment.defaults ? std::move(environment.defaults)
                                    : std::make_shared<nolt_platform::QSettingsUserDefaults>();
  NoltCoreClient::Environment core;
  core.main = environment.main;
  core.dataLocation = std::move(environment.dataLocation);
  auto client = NoltCoreClient::create(std::move(core));
  if (client) {
    // One client object fills both roles, so after a failure both pointers stay null.
    c.coreClient = *client;
    c.geolocationService = *client;
  } else {
    c.coreInitializationError = errorDescription(client.error());
  }
  c.provider = std::make_shared<UnavailableProvider>();
  c.alertCenter = std::make_shared<SilentAlerts>();
  c.hostInventory = std::make_shared<NoInventory>();
  c.ai = std::make_shared<NoAi>();
  c.activity = std::move(environment.activity);
  c.applicationPath = std::move(environment.applicationPath);
  c.clientVersion = buildClientVersion();
  return std::make_unique<DashboardViewModel>(std::move(c));
}

}  // namespace nolt_app
