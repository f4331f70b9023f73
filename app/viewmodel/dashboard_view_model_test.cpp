#include "app/viewmodel/dashboard_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/model/ui_language.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using namespace testing;

TEST(ViewModelConstruction, FreshInstallationDefaults) {
  ViewModelHarness h;
  auto& vm = h.make();
  EXPECT_FALSE(vm.fileMonitoringEnabled());
  EXPECT_FALSE(vm.askFirstConnection());
  EXPECT_TRUE(vm.locationAutoUpdate());
  EXPECT_FALSE(vm.locationLastChecked().has_value());
  EXPECT_EQ(vm.storageLimit(), 50);
  EXPECT_EQ(vm.monitoringStatus().kind(), MonitoringStatus::Kind::stopped);
  EXPECT_TRUE(h.core->limits.empty());
  EXPECT_EQ(h.provider->fileMonitoring, std::vector<bool>{false});
  h.pump();
  EXPECT_EQ(h.alerts->refreshes, 1);
}

}  // namespace
}  // namespace nolt_app
