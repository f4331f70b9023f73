/*
 * Builds view models through the factory, once with a core that cannot start and once with a real
 * one in a temporary folder. Main-executor work runs only when a test calls runPending, so each
 * test drains the queue itself after destroying the view model.
 */
#include "app/viewmodel/dashboard_view_model_factory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

TEST(DashboardFactory, AFailedCoreLeavesItsDescriptionAsTheInitializationError) {
  auto main = std::make_shared<ManualExecutor>("main");
  DashboardEnvironment environment;
  environment.main = main;
  environment.activity = std::make_shared<testing::FakeActivity>();
  // Having no data folder makes client creation fail, which leads the factory into its error
  // branch.
  environment.dataLocation = [] { return std::optional<std::string>(); };
  environment.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
  auto vm = makeDashboardViewModel(std::move(environment));
  ASSERT_FALSE(vm->coreClient());
  ASSERT_TRUE(vm->coreInitializationError().has_value());
  EXPECT_NE(vm->coreInitializationError()->find("app.no_application_support"), std::string::npos);
  vm->refresh();
  EXPECT_EQ(vm->monitoringStatus(), MonitoringStatus::unavailable(*vm->coreInitializationError()));
  EXPECT_EQ(vm->locationDatabase().kind, LocationDatabaseState::Kind::missing);
  vm->startMonitoring();
  EXPECT_EQ(vm->monitoringStatus().kind(), MonitoringStatus::Kind::unavailable);
  // Work still queued runs after the view model is gone, when its guarded callbacks must do
  // nothing.
  vm.reset();
  main->runPending();
}

TEST(DashboardFactory, ARealCoreInAFreshDataFolder) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("nolt-vm-factory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto main = std::make_shared<ManualExecutor>("main");
  {
    DashboardEnvironment environment;
    environment.main = main;
    environment.activity = std::make_shared<testing::FakeActivity>();
    environment.dataLocation = [folder] { return std::optional<std::string>(folder.string()); };
    environment.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
    auto vm = makeDashboardViewModel(std::move(environment));
    ASSERT_TRUE(vm->coreClient());
    EXPECT_FALSE(vm->coreInitializationError().has_value());
    vm->startMonitoring();
    EXPECT_EQ(vm->monitoringStatus().kind(), MonitoringStatus::Kind::unavailable)
        << "no extension client in this build";
    // Weak, so that watching the client does not keep it alive; the wait below gives it about two
    // seconds (400 passes of 5 ms).
    const std::weak_ptr<CoreClientApi> client = vm->coreClient();
    vm.reset();
    // The client goes once its queued work has answered on the main
    // executor; its core queue is then released there, never on itself.
    for (int i = 0; i < 400 && !client.expired(); ++i) {
      main->runPending();
      usleep(5'000);
    }
    EXPECT_TRUE(client.expired());
    // Ends only after a run of idle passes, about 100 ms. A pass that ran work sets the count back
    // to 0, so 19 more idle passes must follow it.
    for (int quiet = 0; quiet < 20; ++quiet) {
      if (main->runPending() > 0) quiet = 0;
      usleep(5'000);
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nolt_app
