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
  vm.reset();
  main->runPending();
}

TEST(DashboardFactory, ARealCoreInAFreshDataFolder) {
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
    vm.reset();
  }
  // The core queue answers on the main executor; let it drain.
  for (int i = 0; i < 200 && main->pendingCount() == 0; ++i) usleep(5'000);
  main->runPending();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nolt_app
